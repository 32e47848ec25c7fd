#include "service.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <regex>
#include <vector>

#include "commands.h"
#include "lines.h"
#include "loop.h"
#include "net.h"
#include "output.h"
#include "proc.h"
#include "session.h"

using namespace std::chrono_literals;

namespace {

constexpr auto helloTime = 5s;
// Bound on the first line of a connection, read before the client has proved
// anything: a valid hello is under 100 bytes.
constexpr size_t helloLimit = 1024;
// Connections that have not finished the handshake; beyond this the oldest is closed.
constexpr size_t unprovenLimit = 64;
constexpr auto watchdogPeriod = 1s;
constexpr auto quitWait = 1500ms;
constexpr int idleLimit = 20;

// One accepted connection: its reader, and once it has passed the handshake,
// its output channel. Records live in conns until the connection has ended
// and nothing of it runs any more.
struct connection {
    fd sock;
    lineSource in;
    uiRef u;  // set by the handshake
    timerId helloTimer = 0;
    bool ended = false;
};
using connRef = std::shared_ptr<connection>;

eventLoop* loop = nullptr;
std::list<connRef> conns;  // in the order they were accepted
fd listenSock;
std::string hostFilePath;
std::string token;
bool quitting = false;
int idleChecks = 0;
bool trimDue = false;  // a connection ended since the last check
size_t lastCount = 0;  // front ends and sessions at the last check
int trimChecks = 0;    // checks left that give back free memory

// The process id as it stands in the discovery file.
const std::regex& pidPattern() {
    static const std::regex re(R"("pid":(\d+),)");
    return re;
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

// Sets the disposition of sig to "ignore".
void ignoreSignal(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

// Removes executable copies in dir/host other than the running one and temporary files.
void removeStaleCopies(const std::string& dir) {
    auto exe = exePath();
    if (!exe) return;
    std::string folder = pathJoin(dir, "host");
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name.substr(0, 8) == "ostrel-p") names.emplace_back(name);
    }
    for (auto& name : names) {
        std::string path = pathJoin(folder, name);
        bool isTmp = name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
        if (path == *exe || isTmp) continue;
        (void)::remove(path.c_str());
    }
}

// Checks the first line of a connection: "hello", our token, any version.
bool acceptHello(std::string_view line) {
    auto f = splitTabs(trimCR(line));
    return f.size() >= 3 && f[0] == "hello" && sameToken(f[1], token);
}

// Ends a connection. At the end of its input (clean) what is queued for it is
// still written; otherwise, or when the front end stalled, the connection is
// reset at once. Its sessions lose their owner and keep running.
void endConn(const connRef& c, bool clean) {
    if (c->ended) return;
    c->ended = true;
    sourceStop(c->in);
    if (c->helloTimer) loop->cancel(c->helloTimer);
    auto finish = [c, clean] {
        if (c->u) uiClose(*c->u, !clean);
        c->sock.reset();
        // Erased after this round: the record may still be on the stack.
        loop->soon([c] { conns.remove(c); });
        trimDue = true;
    };
    if (!c->u) {
        finish();
        return;
    }
    orphan(c->u);
    c->u->holdInput = nullptr;
    if (clean)
        uiWhenWritten(*c->u, finish);
    else
        finish();
}

// Closes the oldest connections still owing their handshake while there are
// too many.
void limitUnproven() {
    size_t unproven = 0;
    for (auto& c : conns)
        if (!c->u && !c->ended) unproven++;
    for (auto& c : conns) {
        if (unproven < unprovenLimit) break;
        if (c->u || c->ended) continue;
        endConn(c, false);
        unproven--;
    }
}

// Sends a line that passed the handshake through the dispatcher.
void onCommand(const connRef& c, std::string_view line) {
    // Once quitting, lines are still read but no longer run.
    if (!quitting) handle(trimCR(line), c->u);
}

void onHello(const connRef& c, std::string_view line) {
    loop->cancel(std::exchange(c->helloTimer, 0));
    if (!acceptHello(line) || quitting) {
        endConn(c, false);
        return;
    }
    c->u = makeConnUI(*loop, c->sock.get());
    if (!c->u) {
        endConn(c, false);
        return;
    }
    std::weak_ptr<connection> w = c;
    c->u->onFail = [w] {
        if (auto c = w.lock()) endConn(c, false);
    };
    c->u->holdInput = [w](bool hold) {
        auto c = w.lock();
        if (!c) return;
        if (hold)
            sourceHold(c->in);
        else
            sourceResume(c->in);
    };
    c->in.reader->setLimit(lineReader::maxLine);
    uiSend(*c->u, {"hello", std::to_string(::getpid()), protocolVersion});
}

void onAccepted(fd sock) {
    auto c = std::make_shared<connection>();
    c->sock = std::move(sock);
    conns.push_back(c);
    limitUnproven();
    std::weak_ptr<connection> w = c;
    // The first line is the handshake; the lines behind it are commands.
    c->in.onLine = [w](std::string_view l) {
        auto c = w.lock();
        if (!c) return;
        if (c->u)
            onCommand(c, l);
        else
            onHello(c, l);
    };
    c->in.onEnd = [w](bool clean) {
        if (auto c = w.lock()) endConn(c, clean && c->u);
    };
    sourceStart(c->in, *loop, c->sock.get(), helloLimit);
    c->helloTimer = loop->after(helloTime, [w] {
        auto c = w.lock();
        if (!c) return;
        c->helloTimer = 0;
        if (!c->u) endConn(c, false);
    });
}

void acceptAll() {
    for (;;) {
        auto c = acceptConn(listenSock.get());
        if (c) {
            // Once quitting, a new connection is closed at once, without a reply.
            if (!quitting) onAccepted(std::move(*c));
            continue;
        }
        int e = c.error().code;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            // Out of descriptors: accepting waits a second.
            loop->want(listenSock.get(), 0);
            loop->after(1s, [] { loop->want(listenSock.get(), onRead); });
        }
        if (e != ECONNABORTED && e != EINTR) return;
    }
}

size_t clientCount() {
    size_t n = 0;
    for (auto& c : conns)
        if (c->u && !c->ended) n++;
    return n;
}

// Every second: ends front ends that take nothing while output waits, gives
// back memory after large ends, and ends the service after 20 consecutive
// checks that found no front end connected and no session in the table.
void watchdogCheck() {
    auto now = std::chrono::steady_clock::now();
    std::vector<connRef> stalled;
    for (auto& c : conns)
        if (c->u && uiStalled(*c->u, now)) stalled.push_back(c);
    // Also a connection that ended and still waits for its last output.
    for (auto& c : stalled)
        uiClose(*c->u);
    // After front ends or sessions end, their memory (queues, rings, whose
    // hard kill comes 1.5 s later) goes back to the system over the next checks.
    size_t count = clientCount() + sessionCount();
    if (std::exchange(trimDue, false) || count < lastCount) trimChecks = 3;
    lastCount = count;
    if (trimChecks > 0) {
        trimChecks--;
        returnFreedMemory();
    }
    idleChecks = count != 0 ? 0 : idleChecks + 1;
    if (idleChecks >= idleLimit) quitService();
    loop->after(watchdogPeriod, watchdogCheck);
}

}  // namespace

void runService(eventLoop& l, const std::string& dir) {
    loop = &l;
    // The lock file is never followed through a link someone else placed.
    auto lock = openFile(pathJoin(dir, "host.lock"), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!lock) return;
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return;
    // Held, with the lock, until the process ends.
    (void)lock->release();
    ignoreSignal(SIGHUP);
    ignoreSignal(SIGPIPE);
    mode = "service";
    setServiceHooks({broadcast, quitService});
    removeStaleCopies(dir);

    auto ls = listenLoopback();
    if (!ls) return;
    listenSock = std::move(ls->sock);
    ::fcntl(listenSock.get(), F_SETFL, ::fcntl(listenSock.get(), F_GETFL) | O_NONBLOCK);
    token = hexOf(randomBytes(24));
    hostFilePath = pathJoin(dir, "host.json");

    char text[256];
    std::snprintf(text, sizeof text, R"({"port":%d,"token":"%s","pid":%d,"proto":"%s"})", ls->port,
                  token.c_str(), int(::getpid()), protocolVersion);
    // A service that cannot announce itself is unreachable: it ends at once
    // and gives up the lock for the next launch.
    if (!writeFileReplace(hostFilePath, text, 0600)) return;

    loop->watch(listenSock.get(), onRead, [](unsigned) { acceptAll(); });
    loop->after(watchdogPeriod, watchdogCheck);
    loop->run();
}

void quitService() {
    if (quitting) return;
    quitting = true;
    if (auto text = readFile(hostFilePath)) {
        std::smatch m;
        if (std::regex_search(*text, m, pidPattern()) && m[1].str() == std::to_string(::getpid()))
            ::unlink(hostFilePath.c_str());
    }
    // The service stays 1.5 s, turning new connections away, while the
    // sessions end; every hard kill is sent before it exits.
    auto end = std::chrono::steady_clock::now() + quitWait;
    sessionsShutdown([end] {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        loop->after(std::max(left, 0ms), [] { ::_exit(0); });
    });
}

void broadcast(const uiRef& sender, std::string_view line) {
    auto shared = std::make_shared<const std::string>(std::string(line) + "\n");
    connRef from;
    for (auto& c : conns)
        if (c->u == sender) from = c;
    for (auto& c : conns) {
        if (!c->u || c->ended || c->u == sender) continue;
        uiSendShared(*c->u, shared);
        // The sender waits for a receiver that is this far behind, so one
        // long line after another cannot pile up in memory.
        if (from && uiFull(*c->u)) {
            sourceHold(from->in);
            std::weak_ptr<connection> w = from;
            c->u->onRoom.push_back([w] {
                if (auto f = w.lock()) sourceResume(f->in);
            });
        }
    }
}
