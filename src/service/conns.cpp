#include "conns.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "commands.h"
#include "host.h"
#include "launch.h"
#include "lines.h"
#include "net.h"
#include "output.h"
#include "protocol.h"
#include "session.h"
#include "table.h"
#include "viewers.h"

using namespace std::chrono_literals;

namespace {

constexpr auto helloTime = 5s;
// Bound on the first line of a connection, read before the client has proved
// anything: a valid hello is under 100 bytes.
constexpr size_t helloLimit = 1024;
// Connections that have not finished the handshake; at this many, the oldest
// that have had their grace and sent no valid hello are closed, and new ones
// wait in the listening socket's backlog. Silent connections are so drained
// at this many per grace: a quarter of the descriptors the process may hold,
// between these bounds, lets a real one through a flood of thousands in well
// under a second without crowding out the descriptors sessions need.
constexpr size_t fewestUnproven = 64, mostUnproven = 1024;
// How long a new connection has to send its hello before the bound may close it.
constexpr auto helloGrace = 250ms;
// A front end with this much queued is ended rather than given another "bus"
// line.
constexpr size_t busBound = 8u << 20;

size_t unprovenLimitNow() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return mostUnproven;
    return std::clamp<size_t>(size_t(rl.rlim_cur / 4), fewestUnproven, mostUnproven);
}

// Compares without an early exit, so the time taken tells nothing about where
// a guessed token first differs.
bool sameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// Whether the client's hello asks for the service's build identity: a
// field of the form build=... after the version.
bool asksBuild(std::string_view line) {
    auto f = splitTabs(trimCR(line));
    for (size_t i = 3; i < f.size(); i++)
        if (f[i].substr(0, 6) == "build=") return true;
    return false;
}

// Checks the first line of a connection: "hello", the token, any version.
bool acceptHello(const connections& cs, std::string_view line) {
    auto f = splitTabs(trimCR(line));
    return f.size() >= 3 && f[0] == "hello" && sameToken(f[1], cs.token);
}

// Whether a valid hello has arrived on a connection still owing its
// handshake, read or not yet: such a connection is served in turn.
bool helloArrived(const connections& cs, const connection& c) {
    char buf[helloLimit];
    std::string_view held = c.in.reader ? c.in.reader->pending() : std::string_view();
    size_t n = std::min(held.size(), sizeof buf);
    std::copy_n(held.begin(), n, buf);
    ssize_t got = ::recv(c.sock.get(), buf + n, sizeof buf - n, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) n += size_t(got);
    std::string_view text(buf, n);
    auto nl = text.find('\n');
    return nl != std::string_view::npos && acceptHello(cs, text.substr(0, nl));
}

// Connections that owe their handshake.
size_t unprovenCount(const connections& cs) {
    size_t n = 0;
    for (auto& c : cs.all)
        if (!c->fe && !c->ended) n++;
    return n;
}

// Closes the oldest connections that owe their handshake, have had their
// grace and sent no valid hello, while there are too many of them. A young
// connection, and one whose hello arrived, is never closed here.
void limitUnproven(connections& cs) {
    size_t unproven = unprovenCount(cs);
    auto graceStart = std::chrono::steady_clock::now() - helloGrace;
    for (auto it = cs.all.begin(); it != cs.all.end() && unproven >= cs.unprovenLimit;) {
        auto c = *it++;
        if (c->fe || c->ended || c->accepted > graceStart || helloArrived(cs, *c)) continue;
        connsEnd(cs, c, false);
        unproven--;
    }
}

// Accepting waits for descriptors, or for the connections in their handshake
// to prove themselves or age past their grace.
void updateAccepting(connections& cs) {
    bool waits = cs.waitsForDescriptors || cs.waitsForHellos;
    cs.h->loop.want(cs.listenFd, waits ? 0 : onRead);
    if (cs.localFd >= 0) cs.h->loop.want(cs.localFd, waits ? 0 : onRead);
}

// Too many young connections owe their handshake: new ones wait in the
// listening socket's backlog, not reset, until one of these proves itself or
// has had its grace; then the check is made again.
void waitForHellos(connections& cs) {
    if (cs.waitsForHellos) return;
    cs.waitsForHellos = true;
    updateAccepting(cs);
    cs.h->loop.after(helloGrace / 5, [&cs] {
        cs.waitsForHellos = false;
        updateAccepting(cs);
    });
}

void onHello(connections& cs, const connRef& c, std::string_view line) {
    cs.h->loop.cancel(std::exchange(c->helloTimer, 0));
    if (!acceptHello(cs, line) || cs.closing || !connsAdmit(cs, c)) {
        connsEnd(cs, c, false);
        return;
    }
    // A place among the connections in their handshake is free.
    if (std::exchange(cs.waitsForHellos, false)) updateAccepting(cs);
    if (asksBuild(line))
        uiSend(*c->fe->out,
               {"hello", std::to_string(::getpid()), protocolVersion, "build=" + buildIdentity()});
    else
        uiSend(*c->fe->out, {"hello", std::to_string(::getpid()), protocolVersion});
}

void onAccepted(connections& cs, fd sock) {
    auto c = connsAdd(cs, std::move(sock));
    std::weak_ptr<connection> w = c;
    c->helloTimer = cs.h->loop.after(helloTime, [&cs, w] {
        auto c = w.lock();
        if (!c) return;
        c->helloTimer = 0;
        if (!c->fe) connsEnd(cs, c, false);
    });
}

// Accepts what waits, at most a batch per wake-up: connections that keep
// coming must not keep the loop from reading those already accepted.
void acceptAll(connections& cs, int listenFd) {
    for (int n = 0; n < 64; n++) {
        limitUnproven(cs);
        if (unprovenCount(cs) >= cs.unprovenLimit) return waitForHellos(cs);
        auto c = acceptConn(listenFd);
        if (c) {
            // Once closing, a new connection is closed at once, without a reply.
            if (!cs.closing) onAccepted(cs, std::move(*c));
            continue;
        }
        int e = c.error().code;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            // Out of descriptors: accepting waits a second.
            cs.waitsForDescriptors = true;
            updateAccepting(cs);
            cs.h->loop.after(1s, [&cs] {
                cs.waitsForDescriptors = false;
                updateAccepting(cs);
            });
        }
        if (e != ECONNABORTED && e != EINTR) return;
    }
}

}  // namespace

void connsStart(connections& cs, host& h) {
    cs.h = &h;
    cs.unprovenLimit = unprovenLimitNow();
    h.loop.watch(cs.listenFd, onRead, [&cs](unsigned) { acceptAll(cs, cs.listenFd); });
    if (cs.localFd >= 0)
        h.loop.watch(cs.localFd, onRead, [&cs](unsigned) { acceptAll(cs, cs.localFd); });
}

connRef connsAdd(connections& cs, fd sock) {
    auto c = std::make_shared<connection>();
    c->sock = std::move(sock);
    cs.all.push_back(c);
    std::weak_ptr<connection> w = c;
    // The first line is the handshake; the lines behind it are commands,
    // which once the service ends are still read but no longer run.
    c->in.onLine = [&cs, w](std::string_view l) {
        auto c = w.lock();
        if (!c) return;
        if (!c->fe)
            onHello(cs, c, l);
        else if (!cs.closing)
            handle(*cs.h, trimCR(l), c->fe);
    };
    c->in.onEnd = [&cs, w](bool clean) {
        if (auto c = w.lock()) connsEnd(cs, c, clean && c->fe);
    };
    sourceStart(c->in, cs.h->loop, c->sock.get(), helloLimit);
    return c;
}

bool connsAdmit(connections& cs, const connRef& c) {
    auto out = makeConnUI(cs.h->loop, c->sock.get());
    if (!out) return false;
    limitSendBuffer(c->sock.get(), connectionBuffer);
    c->fe = frontEndOn(std::move(out));
    std::weak_ptr<connection> w = c;
    c->fe->out->onFail = [&cs, w] {
        if (auto c = w.lock()) connsEnd(cs, c, false);
    };
    c->fe->commands = c->in.hold;
    c->in.reader->setLimit(lineReader::maxLine);
    return true;
}

void connsEnd(connections& cs, const connRef& c, bool clean) {
    if (c->ended) return;
    c->ended = true;
    sourceStop(c->in);
    host& h = *cs.h;
    if (c->helloTimer) h.loop.cancel(c->helloTimer);
    auto finish = [&cs, c, clean] {
        if (c->fe) uiClose(*c->fe->out, !clean);
        c->sock.reset();
        // Erased after this round: the record may still be on the stack.
        cs.h->loop.soon([&cs, c] { cs.all.remove(c); });
        cs.ended = true;
    };
    if (!c->fe) {
        finish();
        return;
    }
    // A front end that did not leave in order (it stalled, fell too far
    // behind or vanished) leaves its sessions running on unowned and so
    // unpaced: front ends that asked for events hear of each.
    if (!clean)
        for (auto& [id, s] : h.sessions)
            if (sessionOwner(*s) == c->fe) sessionEvent(h, {"ownerlost", id});
    orphan(h, c->fe);
    if (clean)
        uiWhenWritten(*c->fe->out, finish);
    else
        finish();
}

size_t connsClients(const connections& cs) {
    size_t n = 0;
    for (auto& c : cs.all)
        if (c->fe && !c->ended) n++;
    return n;
}

void connsEndStalled(connections& cs) {
    auto now = std::chrono::steady_clock::now();
    std::vector<connRef> stalled;
    for (auto& c : cs.all)
        if (c->fe && uiStalled(*c->fe->out, now)) stalled.push_back(c);
    // Also a connection that ended and still waits for its last output.
    for (auto& c : stalled)
        uiClose(*c->fe->out);
}

bool connsTakeEnded(connections& cs) {
    return std::exchange(cs.ended, false);
}

void connsBroadcast(connections& cs, const frontRef& sender, std::string_view line) {
    auto shared = std::make_shared<const std::string>(std::string(line) + "\n");
    // Nobody waits for a receiver that falls behind: one that already has
    // busBound queued takes no more and is ended, so lines cannot pile up in
    // memory and a stuck receiver holds up no sender.
    std::vector<connRef> behind;
    for (auto& c : cs.all) {
        if (!c->fe || c->ended || c->fe == sender) continue;
        if (uiQueued(*c->fe->out) > busBound)
            behind.push_back(c);
        else
            uiSendShared(*c->fe->out, shared);
    }
    for (auto& c : behind)
        connsEnd(cs, c, false);
}
