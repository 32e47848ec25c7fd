#include "service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <regex>
#include <vector>

#include "commands.h"
#include "fallback.h"
#include "host.h"
#include "json.h"
#include "keeper.h"
#include "launch.h"
#include "lines.h"
#include "loop.h"
#include "net.h"
#include "output.h"
#include "proc.h"
#include "program.h"
#include "protocol.h"
#include "session.h"
#include "source.h"
#include "state.h"
#include "steps.h"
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

size_t unprovenLimitNow() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return mostUnproven;
    return std::clamp<size_t>(size_t(rl.rlim_cur / 4), fewestUnproven, mostUnproven);
}
// How long a new connection has to send its hello before the bound may close it.
constexpr auto helloGrace = 250ms;
constexpr auto watchdogPeriod = 1s;
constexpr int idleLimit = 20;
// A front end with this much queued is ended rather than given another "bus"
// line.
constexpr size_t busBound = 8u << 20;

// One accepted connection: its reader, and once it has passed the handshake,
// its output channel. Records live in conns until the connection has ended
// and nothing of it runs any more.
struct connection {
    fd sock;
    lineSource in;
    frontRef fe;  // set by the handshake
    timerId helloTimer = 0;
    bool ended = false;
    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
};
using connRef = std::shared_ptr<connection>;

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

// Whether the client's hello asks for the service's build identity: a
// field of the form build=... after the version.
bool asksBuild(std::string_view line) {
    auto f = splitTabs(trimCR(line));
    for (size_t i = 3; i < f.size(); i++)
        if (f[i].substr(0, 6) == "build=") return true;
    return false;
}

constexpr auto quietWait = 5s;
// For the new program to answer its check: one line, at once.
constexpr auto checkLimit = 5s;
constexpr size_t checkOutputLimit = 4096;

// The answer to an upgrade: the new build, the process id and the bytes of
// state handed over, or the reason it failed.
std::string jsonAnswer(bool ok, const std::string& text, size_t stateBytes = 0) {
    std::string out = ok ? R"({"ok":true,"build":)" : R"({"ok":false,"reason":)";
    out += jsonQuote(text);
    if (ok)
        out += ",\"pid\":" + std::to_string(::getpid()) +
               ",\"stateBytes\":" + std::to_string(stateBytes);
    return out + "}";
}

// Why program may not replace this one, or empty when it may; then file is
// the program, opened once (see openProgram), that answered the check for
// this state format from that descriptor and is the one to run.
std::string checkProgram(const std::string& program, fd& file) {
    auto opened = openProgram(program);
    if (!opened.refusal.empty()) return opened.refusal;
    auto out = runProgramFd(opened.file, program, {"--check-upgrade", std::to_string(stateFormat)},
                            checkLimit, checkOutputLimit);
    if (!out.started) return program + " could not be started";
    if (out.tooMuch)
        return program + " printed more than " + std::to_string(checkOutputLimit) +
               " bytes in its check";
    if (out.tooSlow)
        return program + " did not answer its check within " +
               std::to_string(std::chrono::seconds(checkLimit).count()) + " s";
    if (!out.ok || out.out.rfind("ostrel-host state ", 0) != 0)
        return program + " does not take over this service (state format " +
               std::to_string(stateFormat) + ")";
    file = std::move(opened.file);
    return "";
}

// Sets or clears close-on-exec on each descriptor.
void setKeep(const std::vector<int>& fds, bool keep) {
    for (int f : fds) {
        int fl = ::fcntl(f, F_GETFD);
        if (fl >= 0) ::fcntl(f, F_SETFD, keep ? fl & ~FD_CLOEXEC : fl | FD_CLOEXEC);
    }
}

// The Unix socket a service for dir listens on beside its TCP port, for
// front ends on this machine (the same handshake); none where it cannot be
// made (a path too long for a socket's address).
fd listenHere(const std::string& dir) {
    auto s = listenLocal(pathJoin(dir, "host.sock"));
    return s ? std::move(*s) : fd();
}

// The service's state: its connections, listening socket, lock, discovery
// file and token, the idle watchdog and the upgrade under way, on the loop of
// its host. One per service process.
struct service {
    explicit service(host& hostOf) : h(hostOf), loop(&hostOf.loop) {}

    host& h;
    eventLoop* loop;
    std::list<connRef> conns;  // in the order they were accepted
    fd listenSock;
    fd localSock;     // the Unix socket in the data folder, where there is one
    int lockFd = -1;  // held open, with the lock, for the life of the process
    fd selfProgram;   // the program this process runs, for going back to it
    fd keeper;        // the socket to the keeper, where there is one
    int port = 0;
    std::string dataDir;
    std::string hostFilePath;
    std::string token;
    bool quitting = false;
    int idleChecks = 0;
    const size_t unprovenLimit = unprovenLimitNow();
    bool trimDue = false;  // a connection ended since the last check
    size_t lastCount = 0;  // front ends and sessions at the last check
    int trimChecks = 0;    // checks left that give back free memory

    // Removes executable copies in dir/host other than the running one, leaving
    // temporary files. The running one is known by its file, not its name: a
    // program started from a descriptor has no name of its own.
    void removeStaleCopies(const std::string& dir) {
        struct stat self;
        if (!selfProgram.valid() || ::fstat(selfProgram.get(), &self) != 0) return;
        std::string folder = pathJoin(dir, "host");
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
        if (!d) return;
        auto startedAs = exePath();
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d.get())) {
            std::string_view name = e->d_name;
            if (name.substr(0, 8) == "ostrel-p") names.emplace_back(name);
        }
        for (auto& name : names) {
            // A launch's temporary file is left to it.
            bool isTmp = name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
            struct stat st;
            if (isTmp || ::fstatat(dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (st.st_dev == self.st_dev && st.st_ino == self.st_ino) continue;
            // The name this program was started by: another relay may have just
            // put a fresh copy there while this service started from the one before.
            if (startedAs && pathJoin(folder, name) == *startedAs) continue;
            (void)::unlinkat(dirfd(d.get()), name.c_str(), 0);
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
        auto finish = [this, c, clean] {
            if (c->fe) uiClose(*c->fe->out, !clean);
            c->sock.reset();
            // Erased after this round: the record may still be on the stack.
            loop->soon([this, c] { conns.remove(c); });
            trimDue = true;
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

    // Whether a valid hello has arrived on a connection still owing its
    // handshake, read or not yet: such a connection is served in turn.
    bool helloArrived(const connection& c) {
        char buf[helloLimit];
        std::string_view held = c.in.reader ? c.in.reader->pending() : std::string_view();
        size_t n = std::min(held.size(), sizeof buf);
        std::copy_n(held.begin(), n, buf);
        ssize_t got = ::recv(c.sock.get(), buf + n, sizeof buf - n, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) n += size_t(got);
        std::string_view text(buf, n);
        auto nl = text.find('\n');
        return nl != std::string_view::npos && acceptHello(text.substr(0, nl));
    }

    // Connections that owe their handshake.
    size_t unprovenCount() {
        size_t n = 0;
        for (auto& c : conns)
            if (!c->fe && !c->ended) n++;
        return n;
    }

    // Closes the oldest connections that owe their handshake, have had their
    // grace and sent no valid hello, while there are too many of them. A young
    // connection, and one whose hello arrived, is never closed here.
    void limitUnproven() {
        size_t unproven = unprovenCount();
        auto graceStart = std::chrono::steady_clock::now() - helloGrace;
        for (auto it = conns.begin(); it != conns.end() && unproven >= unprovenLimit;) {
            auto c = *it++;
            if (c->fe || c->ended || c->accepted > graceStart || helloArrived(*c)) continue;
            endConn(c, false);
            unproven--;
        }
    }

    // Whether accepting waits: for descriptors, or for the connections in their
    // handshake to prove themselves or age past their grace.
    bool acceptWaitsForDescriptors = false;
    bool acceptWaitsForHellos = false;

    void updateAccepting() {
        bool waits = acceptWaitsForDescriptors || acceptWaitsForHellos;
        loop->want(listenSock.get(), waits ? 0 : onRead);
        if (localSock.valid()) loop->want(localSock.get(), waits ? 0 : onRead);
    }

    // Too many young connections owe their handshake: new ones wait in the
    // listening socket's backlog, not reset, until one of these proves itself or
    // has had its grace; then the check is made again.
    void waitForHellos() {
        if (acceptWaitsForHellos) return;
        acceptWaitsForHellos = true;
        updateAccepting();
        loop->after(helloGrace / 5, [this] {
            acceptWaitsForHellos = false;
            updateAccepting();
        });
    }

    // Sends a line that passed the handshake through the dispatcher.
    void onCommand(const connRef& c, std::string_view line) {
        // Once quitting, lines are still read but no longer run.
        if (!quitting) handle(h, trimCR(line), c->fe);
    }

    // Makes c a connected front end; false when its output cannot be set up.
    bool admit(const connRef& c) {
        auto out = makeConnUI(*loop, c->sock.get());
        if (!out) return false;
        limitSendBuffer(c->sock.get(), connectionBuffer);
        c->fe = frontEndOn(std::move(out));
        std::weak_ptr<connection> w = c;
        c->fe->out->onFail = [this, w] {
            if (auto c = w.lock()) endConn(c, false);
        };
        c->fe->commands = c->in.hold;
        c->in.reader->setLimit(lineReader::maxLine);
        return true;
    }

    void onHello(const connRef& c, std::string_view line) {
        loop->cancel(std::exchange(c->helloTimer, 0));
        if (!acceptHello(line) || quitting || !admit(c)) {
            endConn(c, false);
            return;
        }
        // A place among the connections in their handshake is free.
        if (std::exchange(acceptWaitsForHellos, false)) updateAccepting();
        if (asksBuild(line))
            uiSend(*c->fe->out, {"hello", std::to_string(::getpid()), protocolVersion,
                                 "build=" + buildIdentity()});
        else
            uiSend(*c->fe->out, {"hello", std::to_string(::getpid()), protocolVersion});
    }

    // Records a connection and starts reading it: its first line is the
    // handshake unless it is already a front end (carried over an upgrade).
    connRef addConn(fd sock) {
        auto c = std::make_shared<connection>();
        c->sock = std::move(sock);
        conns.push_back(c);
        std::weak_ptr<connection> w = c;
        // The first line is the handshake; the lines behind it are commands.
        c->in.onLine = [this, w](std::string_view l) {
            auto c = w.lock();
            if (!c) return;
            if (c->fe)
                onCommand(c, l);
            else
                onHello(c, l);
        };
        c->in.onEnd = [this, w](bool clean) {
            if (auto c = w.lock()) endConn(c, clean && c->fe);
        };
        sourceStart(c->in, *loop, c->sock.get(), helloLimit);
        return c;
    }

    void onAccepted(fd sock) {
        auto c = addConn(std::move(sock));
        std::weak_ptr<connection> w = c;
        c->helloTimer = loop->after(helloTime, [this, w] {
            auto c = w.lock();
            if (!c) return;
            c->helloTimer = 0;
            if (!c->fe) endConn(c, false);
        });
    }

    // Accepts what waits, at most a batch per wake-up: connections that keep
    // coming must not keep the loop from reading those already accepted.
    void acceptAll(int listenFd) {
        for (int n = 0; n < 64; n++) {
            limitUnproven();
            if (unprovenCount() >= unprovenLimit) return waitForHellos();
            auto c = acceptConn(listenFd);
            if (c) {
                // Once quitting, a new connection is closed at once, without a reply.
                if (!quitting) onAccepted(std::move(*c));
                continue;
            }
            int e = c.error().code;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors: accepting waits a second.
                acceptWaitsForDescriptors = true;
                updateAccepting();
                loop->after(1s, [this] {
                    acceptWaitsForDescriptors = false;
                    updateAccepting();
                });
            }
            if (e != ECONNABORTED && e != EINTR) return;
        }
    }

    size_t clientCount() {
        size_t n = 0;
        for (auto& c : conns)
            if (c->fe && !c->ended) n++;
        return n;
    }

    // Every second: ends front ends that take nothing while output waits, gives
    // back memory after large ends, and ends the service after 20 consecutive
    // checks that found no front end connected and no session in the table.
    void watchdogCheck() {
        auto now = std::chrono::steady_clock::now();
        std::vector<connRef> stalled;
        for (auto& c : conns)
            if (c->fe && uiStalled(*c->fe->out, now)) stalled.push_back(c);
        // Also a connection that ended and still waits for its last output.
        for (auto& c : stalled)
            uiClose(*c->fe->out);
        // After front ends or sessions end, their memory (queues, rings, whose
        // hard kill comes 1.5 s later) goes back to the system over the next checks.
        size_t count = clientCount() + h.sessions.size();
        if (std::exchange(trimDue, false) || count < lastCount) trimChecks = 3;
        lastCount = count;
        if (trimChecks > 0) {
            trimChecks--;
            returnFreedMemory();
        }
        idleChecks = count != 0 ? 0 : idleChecks + 1;
        if (idleChecks >= idleLimit) quit();
        keeperBeat();
        loop->after(watchdogPeriod, [this] { watchdogCheck(); });
    }

    // The discovery file's text for this service.
    std::string discoveryText() {
        char text[256];
        std::snprintf(text, sizeof text, R"({"port":%d,"token":"%s","pid":%d,"proto":"%s"})", port,
                      token.c_str(), int(::getpid()), protocolVersion);
        return text;
    }

    // ---- upgrade in place ----

    // The front ends waiting for the answer to an upgrade, and whether one runs.
    struct asker {
        std::weak_ptr<connection> c;
        std::string id;
    };
    std::vector<asker> askers;
    bool upgrading = false;

    // Answers every front end that asked; the upgrade is over.
    void answerAskers(bool ok, const std::string& text) {
        upgrading = false;
        for (auto& a : std::exchange(askers, {}))
            if (auto c = a.c.lock(); c && c->fe && !c->ended)
                uiReply(*c->fe->out, a.id, jsonAnswer(ok, text));
    }

    // The answer when the check itself could not be carried out (memory ran
    // out): handed back as a function holding only the service's address, which
    // allocates nothing.
    void checkBroke() { answerAskers(false, "the program could not be checked (out of memory)"); }

    // An anonymous file holding the state, read from its start; none on failure.
    // The rings' bytes go from where they are straight into the file.
    std::optional<fd> stateFile(const hostState& st) {
#if defined(__linux__)
        fd f(::memfd_create("ostrel-state", MFD_CLOEXEC));
#else
        std::string path = pathJoin(pathJoin(dataDir, "host"), "state." + hexOf(randomBytes(6)));
        fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (f.valid()) ::unlink(path.c_str());
#endif
        if (!f.valid()) return std::nullopt;
        bool ok = true;
        encodeState(st, [&](std::string_view piece) { ok = ok && writeAll(f.get(), piece); });
        if (!ok || ::lseek(f.get(), 0, SEEK_SET) != 0) return std::nullopt;
        return f;
    }

    // Writes the whole state and replaces this program with the program open as
    // file (named program), keeping the process, its children, the listening
    // socket, the lock and every front end; the new program is handed this one's
    // own program too, to go back to if it cannot take over. Returns only when
    // the exec failed, with the reason; nothing has changed then.
    std::string execProgram(const std::string& program, const fd& file) {
        if (!selfProgram.valid()) return "this program cannot be kept to go back to";
        hostState st;
        st.dataDir = dataDir;
        st.listenFd = listenSock.get();
        st.localFd = localSock.valid() ? localSock.get() : -1;
        st.lockFd = lockFd;
        st.port = port;
        st.token = token;
        st.idleChecks = idleChecks;
        st.keeperFd = keeper.valid() ? keeper.get() : -1;
        std::vector<const frontEnd*> carried;
        std::vector<int> keep{listenSock.get(), lockFd, selfProgram.get()};
        if (localSock.valid()) keep.push_back(localSock.get());
        if (keeper.valid()) keep.push_back(keeper.get());
        for (auto& c : conns) {
            if (!c->fe || c->ended || c->fe->out->failed) continue;
            carried.push_back(c->fe.get());
            keep.push_back(c->sock.get());
            savedConn sc;
            sc.sock = c->sock.get();
            sc.features = c->fe->features;
            sc.unread = std::string(c->in.reader->pending());
            sc.out = uiSave(*c->fe->out, [this](const outItem& it) {
                auto s = sessionFind(h, it.id);
                return s && s->out == it.src;
            });
            st.conns.push_back(std::move(sc));
        }
        auto indexOf = [&](const frontEnd* u) -> int32_t {
            for (size_t i = 0; i < carried.size(); i++)
                if (carried[i] == u) return int32_t(i);
            return -1;
        };
        st.sessions = saveSessions(h, indexOf);
        for (auto& x : st.sessions) {
            if (x.pty >= 0) keep.push_back(x.pty);
            if (x.ringFd >= 0) keep.push_back(x.ringFd);
        }
        st.kills = saveKills(h);
        for (auto& a : askers)
            if (auto c = a.c.lock(); c && c->fe) st.askers.push_back({indexOf(c->fe.get()), a.id});

        auto state = stateFile(st);
        if (!state) return std::string("cannot write the state: ") + std::strerror(errno);
        keep.push_back(state->get());
        std::vector<std::string> argv{program,
                                      "--daemon",
                                      dataDir,
                                      "--restore",
                                      std::to_string(state->get()),
                                      "--fallback",
                                      std::to_string(selfProgram.get())};
        auto av = cstrings(argv);
        setKeep(keep, true);
        execProgramFd(file.get(), av.data());
        int e = errno;
        setKeep(keep, false);
        return program + ": " + std::strerror(e);
    }

    // Replaces the program once no worker's reply is still on its way, since a
    // worker's thread does not cross the exec.
    void execWhenQuiet(const std::string& program, const std::shared_ptr<fd>& file,
                       std::chrono::steady_clock::time_point deadline) {
        if (quitting) return answerAskers(false, "the service is ending");
        // Snapshots on their way are answered first: their askers wait for them.
        if (loop->workInFlight() > 0 || mirrorSnapshotsInFlight(*h.screens) > 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return answerAskers(false, "queries kept running");
            loop->after(
                5ms, [this, program, file, deadline] { execWhenQuiet(program, file, deadline); });
            return;
        }
        answerAskers(false, execProgram(program, *file));
    }

    void requestUpgrade(const frontRef& u, std::string_view id, std::string program) {
        for (auto& c : conns)
            if (c->fe == u) askers.push_back({c, std::string(id)});
        // A request while one runs is answered with it.
        if (upgrading) return;
        upgrading = true;
        // The worker only checks the program; the service is touched on the loop.
        loop->work([self = this, program = std::move(program)]() -> std::function<void()> {
            // Whatever goes wrong here is answered: the askers, and the next
            // upgrade, must not wait for ever.
            try {
                auto file = std::make_shared<fd>();
                std::string why = checkProgram(program, *file);
                return [self, program, why, file] {
                    if (!why.empty()) return self->answerAskers(false, why);
                    self->execWhenQuiet(program, file,
                                        std::chrono::steady_clock::now() + quietWait);
                };
            } catch (...) {
                return [self] { self->checkBroke(); };
            }
        });
    }

    void startWatching() {
        loop->watch(listenSock.get(), onRead, [this](unsigned) { acceptAll(listenSock.get()); });
        if (localSock.valid())
            loop->watch(localSock.get(), onRead, [this](unsigned) { acceptAll(localSock.get()); });
        loop->after(watchdogPeriod, [this] { watchdogCheck(); });
    }

    void becomeService() {
        ignoreSignal(SIGHUP);
        ignoreSignal(SIGPIPE);
        h.mode = "service";
        h.hooks.broadcast = [this](const frontRef& sender, std::string_view line) {
            broadcast(sender, line);
        };
        h.hooks.quit = [this] { quit(); };
        h.hooks.upgrade = [this](const frontRef& u, std::string_view id, std::string program) {
            requestUpgrade(u, id, std::move(program));
        };
        h.hooks.kept = [this](session& s, sessionChange c) { keeperTell(s, c); };
        (void)buildIdentity();  // of this image, before anyone replaces its file
#if defined(__linux__)
        // This very image, even once its file is replaced or removed.
        auto self = openFile("/proc/self/exe", O_RDONLY);
#else
        auto self = openFile(exePath().value_or(""), O_RDONLY);
#endif
        if (self) selfProgram = std::move(*self);
    }

    [[noreturn]] void resume(int stateFd, const std::string& failed) {
        if (fallbackArmed()) upgradeStepReached(upgradeStep::starting);
        // Read in place: the rings' bytes are copied once, into the rings. While
        // the way back to the previous program is open, the state stays open for it.
        struct stat fs {};
        size_t stateBytes = ::fstat(stateFd, &fs) == 0 ? size_t(fs.st_size) : 0;
        void* map = stateBytes ? ::mmap(nullptr, stateBytes, PROT_READ, MAP_PRIVATE, stateFd, 0)
                               : MAP_FAILED;
        std::string why = "the state cannot be read";
        std::optional<hostState> st;
        if (map != MAP_FAILED) {
            std::string_view text(static_cast<const char*>(map), stateBytes);
            if (fallbackArmed()) upgradeStepReached(upgradeStep::reading, &text);
            st = decodeState(text, why);
            ::munmap(map, stateBytes);
        }
        if (!fallbackArmed()) ::close(stateFd);
        if (!st) {
            // Serving on a guess could give one front end another's sessions.
            fallBack("the new program cannot read the state: " + why);
            std::fprintf(stderr, "ostrel-host: cannot take over the service: %s\n", why.c_str());
            ::_exit(1);
        }
        // Everything carried over is ours again, and closed at the next exec
        // unless that one carries it too (once this program has taken over: until
        // then the previous program may need it).
        std::vector<int> carried{st->listenFd, st->lockFd};
        if (st->localFd >= 0) carried.push_back(st->localFd);
        for (auto& c : st->conns)
            carried.push_back(c.sock);
        for (auto& x : st->sessions) {
            if (x.pty >= 0) carried.push_back(x.pty);
            if (x.ringFd >= 0) carried.push_back(x.ringFd);
        }
        if (st->keeperFd >= 0) carried.push_back(st->keeperFd);
        takeState(*st);

        std::vector<connRef> restoredConns;
        std::vector<frontRef> uis;
        for (auto& sc : st->conns) {
            auto c = addConn(fd(sc.sock));
            if (!admit(c)) {
                // Its sessions stay, unowned.
                endConn(c, false);
                uis.push_back(nullptr);
            } else {
                c->fe->features = unsigned(sc.features);
                if (c->fe->features & featEvents) sessionListen(h, c->fe);
                uis.push_back(c->fe);
            }
            restoredConns.push_back(c);
        }
        restoreSessions(h, st->sessions, uis);
        for (size_t i = 0; i < st->conns.size(); i++) {
            if (!uis[i]) continue;
            uiRestore(*uis[i]->out, st->conns[i].out, [this](std::string_view id) {
                auto s = sessionFind(h, id);
                return s ? s->out : nullptr;
            });
            // Input still waiting beyond the bound holds the sender's
            // commands (restoreSessions counted it).
            sourcePreload(restoredConns[i]->in, st->conns[i].unread);
        }
        runRestored(h);
        restoreKills(h, st->kills);
        // Everything is taken over and nothing has been read, written or reaped
        // yet: from here on this program is the service, and the previous one is
        // let go.
        confirmTakeover();
        upgradeStepReached(upgradeStep::taken);
        setKeep(carried, false);
        // The keeper now starts this program if the service ends by a fault.
        // Its copy is brought up to date whole: the program before may have
        // left the link behind, which the state does not tell.
        keeperAnnounce();
        if (keeper.valid()) keeperRelink();
        removeStaleCopies(dataDir);
        // The file stays as it is unless this program speaks another protocol.
        if (auto text = readFile(hostFilePath); !text || *text != discoveryText())
            (void)writeFileReplace(hostFilePath, discoveryText(), 0600);
        for (auto& a : st->askers)
            if (a.conn >= 0 && uis[size_t(a.conn)])
                uiReply(*uis[size_t(a.conn)]->out, a.id,
                        failed.empty() ? jsonAnswer(true, buildIdentity(), stateBytes)
                                       : jsonAnswer(false, failed));
        startWatching();
        loop->run();
        ::_exit(0);
    }

    // Takes the service's own fields from a state, and becomes the service.
    void takeState(const hostState& st) {
        dataDir = st.dataDir;
        lockFd = st.lockFd;
        port = int(st.port);
        token = st.token;
        idleChecks = int(st.idleChecks);
        hostFilePath = pathJoin(dataDir, "host.json");
        listenSock = fd(st.listenFd);
        // From a program that had no Unix socket: one is made now.
        localSock = st.localFd >= 0 ? fd(st.localFd) : listenHere(dataDir);
        if (st.keeperFd >= 0) keeper = fd(st.keeperFd);
        becomeService();
    }

    // ---- the keeper ----

    // A session as the keeper holds it for a take-over.
    static std::string keptRecord(const session& s) {
        savedSession x;
        x.id = s.id;
        x.gen = s.gen;
        x.pid = s.pid;
        x.argv = s.argv;
        x.folder = s.folder;
        x.createdMs = s.createdMs;
        x.cols = s.cols;
        x.rows = s.rows;
        return encodeKeptSession(x);
    }

    // The link to the keeper. A send the keeper has no room for (it reads
    // slowly, or not at all: stopped, frozen) is not lost: the link falls
    // behind, nothing more is sent, and once the keeper reads again it is
    // sent a whole new copy of every session, which replaces its own. Only a
    // keeper that ended ends the link.
    bool keeperBehind = false;
    std::optional<lifeMap> keeperLife;  // the page the keeper watches
    std::optional<fd> keeperProcess;    // the keeper itself, to end one that hangs

    // Sends one message; false when the link is behind or ended.
    bool keeperPut(keptKind kind, pid_t pid, std::string_view record = {},
                   const std::vector<int>& fds = {}, uint32_t flags = 0) {
        if (!keeper.valid() || keeperBehind) return false;
        if (keptSend(keeper.get(), kind, pid, record, fds, flags)) return true;
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == ETOOMANYREFS || e == ENOMEM) {
            keeperBehind = true;
            loop->want(keeper.get(), onRead | onWrite);
            return false;
        }
        keeperLost();
        return false;
    }

    void keeperSend(keptKind kind, pid_t pid, std::string_view record = {},
                    const std::vector<int>& fds = {}, uint32_t flags = 0) {
        (void)keeperPut(kind, pid, record, fds, flags);
    }

    // The keeper ended: this service goes on without one.
    void keeperLost() {
        loop->unwatch(keeper.get());
        keeper.reset();
        keeperBehind = false;
        keeperLife.reset();
        keeperProcess.reset();
    }

    // What the keeper holds of s: its record and descriptors.
    bool keeperHold(session& s) {
        std::string record = keptRecord(s);
        // A session whose record does not fit (an id or folder of tens of
        // KiB) is not kept; the others are.
        if (record.size() > keptRecordLimit) return true;
        std::vector<int> fds;
        uint32_t flags = 0;
        if (int r = ringDescriptor(*s.out); r >= 0) fds.push_back(r), flags |= keptRing;
        if (s.pty.valid()) fds.push_back(s.pty.get()), flags |= keptPty;
        // The child is unreaped (this process's, or the keeper's until the
        // session is gone), so its number names it here.
        auto proc = processHandle(s.pid);
        if (proc) fds.push_back(proc->get()), flags |= keptProc;
        return keeperPut(keptKind::hold, s.pid, record, fds, flags);
    }

    void keeperTell(session& s, sessionChange c) {
        switch (c) {
            case sessionChange::started:
                (void)keeperHold(s);
                return;
            case sessionChange::resized: {
                std::string record = keptRecord(s);
                if (record.size() > keptRecordLimit) return;
                return keeperSend(keptKind::update, s.pid, record);
            }
            case sessionChange::closed:
                return keeperSend(keptKind::closed, s.pid);
            case sessionChange::killed:
                return keeperSend(keptKind::killed, s.pid);
            case sessionChange::gone:
                return keeperSend(keptKind::gone, s.pid);
        }
    }

    // The keeper reads again: the whole copy, from the service's record on.
    // Cut short by a full link, it is sent again whole the next time.
    void keeperRelink() {
        keeperBehind = false;
        bool ok = keeperPut(keptKind::relink, 0) && keeperPutService();
        for (auto it = h.sessions.begin(); ok && it != h.sessions.end(); ++it)
            ok = keeperHold(*it->second);
        for (auto it = h.doomed.begin(); ok && it != h.doomed.end(); ++it)
            ok = keeperHold(*it->second) && keeperPut(keptKind::killed, it->second->pid);
        if (ok && keeperPut(keptKind::relinked, 0) && keeper.valid())
            loop->want(keeper.get(), onRead);
    }

    bool keeperPutService() {
        hostState st;
        st.dataDir = dataDir;
        st.port = port;
        st.token = token;
        std::vector<int> fds{lockFd, listenSock.get(), selfProgram.get()};
        if (localSock.valid()) fds.push_back(localSock.get());
        return keeperPut(keptKind::service, 0, encodeKeptService(st), fds,
                         localSock.valid() ? keptLocal : 0);
    }

    // Hands the keeper what a new service needs to serve in this one's place,
    // and starts hearing from it.
    void keeperAnnounce() {
        if (!keeper.valid()) return;
        // Sends never wait: a keeper that stops reading puts the link behind.
        ::fcntl(keeper.get(), F_SETFL, ::fcntl(keeper.get(), F_GETFL) | O_NONBLOCK);
        keeperProcess = keeperItself(keeper.get());
        if (!keeper.valid()) return;
        loop->watch(keeper.get(), onRead, [this](unsigned ev) {
            if (ev & onWrite) keeperRelink();
            if (keeper.valid()) keeperHeard();
        });
        (void)keeperPutService();
    }

    // The keeper's process: the creator of the socket pair, while it is
    // still this process's parent (so the descriptor names it, not a
    // process that took its number).
    static std::optional<fd> keeperItself(int sock) {
#if defined(SO_PEERCRED)
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 1)
            return std::nullopt;
        auto p = processHandle(cred.pid);
        if (p && ::getppid() == cred.pid) return p;
#else
        (void)sock;
#endif
        return std::nullopt;
    }

    // Marks a beat on the keeper's page: this service's loop still turns.
    void keeperBeat() {
        if (keeperLife) keeperLife->page->beats.fetch_add(1);
    }

    // The goodbye, which the keeper sees on the page whatever waits on the
    // socket; a keeper that has fallen behind (stopped, frozen) is ended
    // rather than left to end once it runs again.
    void keeperBye() {
        if (keeperLife) keeperLife->page->bye.store(1);
        bool told = keeperPut(keptKind::bye, 0);
        if (!told && keeper.valid() && keeperProcess) {
#if defined(__linux__) && defined(SYS_pidfd_send_signal)
            (void)::syscall(SYS_pidfd_send_signal, keeperProcess->get(), SIGKILL, nullptr, 0);
#endif
        }
    }

    // The keeper reaped a child it took over from an earlier service.
    void keeperHeard() {
        for (;;) {
            pollfd w{keeper.get(), POLLIN, 0};
            if (::poll(&w, 1, 0) <= 0) return;
            bool wouldBlock = false;
            auto m = keptReceive(keeper.get(), nullptr, &wouldBlock);
            if (!m && wouldBlock) continue;
            if (!m) {
                keeperLost();
                return;
            }
            if (m->kind == keptKind::beat && !m->fds.empty()) {
                keeperLife = lifePageAttach(std::move(m->fds[0]));
                keeperBeat();
                continue;
            }
            if (m->kind != keptKind::ended) continue;
            for (auto& [id, s] : h.sessions)
                if (s->pid == m->pid) sessionAdoptedEnded(*s, m->status);
            for (auto& [timer, s] : h.doomed)
                if (s->pid == m->pid) sessionAdoptedEnded(*s, m->status);
        }
    }

    // The service that takes over after one ended by a fault: everything
    // comes from the keeper, every child is the keeper's, and the rings are
    // as far as the service that died had published them.
    [[noreturn]] void adopt(std::vector<keptItem>& items) {
        hostState st;
        auto& first = items[0];
        if (first.kind != keptKind::service || first.fds.size() < 3 ||
            !decodeKeptService(first.record, st))
            ::_exit(1);
        st.lockFd = first.fds[0].release();
        st.listenFd = first.fds[1].release();
        st.localFd = first.fds.size() > 3 ? first.fds[3].release() : -1;
        st.keeperFd = keeper.release();
        std::vector<pid_t> unread;  // records the keeper may forget
        for (size_t i = 1; i < items.size(); i++) {
            auto& m = items[i];
            auto x = m.kind == keptKind::hold ? decodeKeptSession(m.record) : std::nullopt;
            if (!x || x->pid != m.pid) {
                unread.push_back(m.pid);
                continue;
            }
            // Killed, and its hard kill not yet sent: it is sent now.
            if (m.flags & keptKilled) {
                if (!(m.flags & keptEnded)) st.kills.push_back({x->pid, 0});
                continue;
            }
            size_t j = 0;
            if ((m.flags & keptRing) && j < m.fds.size()) x->ringFd = m.fds[j++].release();
            if ((m.flags & keptPty) && j < m.fds.size()) x->pty = m.fds[j++].release();
            x->adopted = true;
            x->hasStatus = (m.flags & keptEnded) != 0;
            x->status = m.status;
            // Its terminal was closed: it had ended, and its exit waits for
            // the next owner.
            if (x->pty < 0) {
                int stt = x->hasStatus ? int(x->status) : -1;
                x->hasExit = true;
                x->exitCode = stt >= 0 && WIFEXITED(stt) ? WEXITSTATUS(stt) : -1;
                x->exitSignal = stt >= 0 && WIFSIGNALED(stt) ? WTERMSIG(stt) : 0;
            }
            st.sessions.push_back(std::move(*x));
        }
        // What was not taken (this program opens its own program) closes now.
        items.clear();
        takeState(st);
        restoreSessions(h, st.sessions, {});
        // The service may have died in the middle of recording a read.
        for (auto& [id, s] : h.sessions)
            ringDistrust(*s->out, host::readSize);
        endKilledSessions(h);
        restoreKeptScreens(h);
        // A front end that may not have had every byte of its session finds
        // them when it comes back: the session waits for it as for a slow owner.
        sessionsAwaitOwners(h, stallLimit);
        runRestored(h);
        restoreKills(h, st.kills);
        (void)writeFileReplace(hostFilePath, discoveryText(), 0600);
        keeperAnnounce();
        for (pid_t pid : unread)
            keeperSend(keptKind::gone, pid);
        startWatching();
        loop->run();
        ::_exit(0);
    }

    void run(const std::string& dir, int keeperFd) {
        if (keeperFd >= 0) {
            keeper = fd(keeperFd);
            auto items = keptHandOver(keeper.get(), 5s);
            if (!items) keeper.reset();
            if (items && !items->empty()) adopt(*items);
        }
        // The lock file is never followed through a link someone else placed.
        auto lock = openFile(pathJoin(dir, "host.lock"), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        if (!lock) return;
        if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return;
        // Held, with the lock, until the process ends.
        lockFd = lock->release();
        dataDir = dir;
        becomeService();
        removeStaleCopies(dir);

        auto ls = listenLoopback();
        if (!ls) return;
        listenSock = std::move(ls->sock);
        port = ls->port;
        ::fcntl(listenSock.get(), F_SETFL, ::fcntl(listenSock.get(), F_GETFL) | O_NONBLOCK);
        token = hexOf(randomBytes(24));
        hostFilePath = pathJoin(dir, "host.json");
        localSock = listenHere(dir);

        // A service that cannot announce itself is unreachable: it ends at once
        // and gives up the lock for the next launch.
        if (!writeFileReplace(hostFilePath, discoveryText(), 0600)) return;

        keeperAnnounce();
        startWatching();
        loop->run();
    }

    void quit() {
        if (quitting) return;
        quitting = true;
        // The keeper ends with this service and starts no other.
        keeperBye();
        if (upgrading) answerAskers(false, "the service is ending");
        // Front ends that asked for events learn why their connection is about to end.
        sessionEvent(h, {"quit"});
        if (auto text = readFile(hostFilePath)) {
            std::smatch m;
            if (std::regex_search(*text, m, pidPattern()) &&
                m[1].str() == std::to_string(::getpid()))
                ::unlink(hostFilePath.c_str());
        }
        // The lock is still held: the socket at the path is this service's.
        if (localSock.valid()) ::unlink(pathJoin(dataDir, "host.sock").c_str());
        // The service stays 1.5 s, turning new connections away, while the
        // sessions end; every hard kill is sent before it exits.
        auto end = std::chrono::steady_clock::now() + quitWait;
        sessionsShutdown(h, [this, end] {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            loop->after(std::max(left, 0ms), [] { ::_exit(0); });
        });
    }

    void broadcast(const frontRef& sender, std::string_view line) {
        auto shared = std::make_shared<const std::string>(std::string(line) + "\n");
        // Nobody waits for a receiver that falls behind: one that already has
        // busBound queued takes no more and is ended, so lines cannot pile up
        // in memory and a stuck receiver holds up no sender.
        std::vector<connRef> behind;
        for (auto& c : conns) {
            if (!c->fe || c->ended || c->fe == sender) continue;
            if (uiQueued(*c->fe->out) > busBound)
                behind.push_back(c);
            else
                uiSendShared(*c->fe->out, shared);
        }
        for (auto& c : behind)
            endConn(c, false);
    }
};
}  // namespace

void runService(host& h, const std::string& dir, int keeperFd) {
    service sv(h);
    sv.run(dir, keeperFd);
}

void resumeService(host& h, int stateFd, const std::string& failed) {
    service sv(h);
    sv.resume(stateFd, failed);
}
