#include "service.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <regex>
#include <vector>

#include "commands.h"
#include "json.h"
#include "launch.h"
#include "lines.h"
#include "loop.h"
#include "net.h"
#include "output.h"
#include "proc.h"
#include "session.h"
#include "state.h"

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
int lockFd = -1;  // held open, with the lock, for the life of the process
int port = 0;
std::string dataDir;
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

// Whether the client's hello asks for the service's build identity: a
// field of the form build=... after the version.
bool asksBuild(std::string_view line) {
    auto f = splitTabs(trimCR(line));
    for (size_t i = 3; i < f.size(); i++)
        if (f[i].substr(0, 6) == "build=") return true;
    return false;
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

// Makes c a connected front end; false when its output cannot be set up.
bool admit(const connRef& c) {
    c->u = makeConnUI(*loop, c->sock.get());
    if (!c->u) return false;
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
    return true;
}

void onHello(const connRef& c, std::string_view line) {
    loop->cancel(std::exchange(c->helloTimer, 0));
    if (!acceptHello(line) || quitting || !admit(c)) {
        endConn(c, false);
        return;
    }
    if (asksBuild(line))
        uiSend(*c->u,
               {"hello", std::to_string(::getpid()), protocolVersion, "build=" + buildIdentity()});
    else
        uiSend(*c->u, {"hello", std::to_string(::getpid()), protocolVersion});
}

// Records a connection and starts reading it: its first line is the
// handshake unless it is already a front end (carried over an upgrade).
connRef addConn(fd sock) {
    auto c = std::make_shared<connection>();
    c->sock = std::move(sock);
    conns.push_back(c);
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
    return c;
}

void onAccepted(fd sock) {
    auto c = addConn(std::move(sock));
    limitUnproven();
    std::weak_ptr<connection> w = c;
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
constexpr auto quietWait = 5s;
constexpr auto checkLimit =
    10s;  // for the new program to answer its check  // for replies still being worked out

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

// Answers every front end that asked; the upgrade is over.
void answerAskers(bool ok, const std::string& text) {
    upgrading = false;
    for (auto& a : std::exchange(askers, {}))
        if (auto c = a.c.lock(); c && c->u && !c->ended) uiReply(*c->u, a.id, jsonAnswer(ok, text));
}

// Why program may not replace this one, or empty when it may: it must be a
// regular executable file of this user that nobody else may write, and
// answer the check for this state format.
std::string checkProgram(const std::string& program, struct stat& st) {
    if (program.empty() || program[0] != '/') return "the program must be an absolute path";
    if (::stat(program.c_str(), &st) != 0) return program + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return program + " is not a regular file";
    if (st.st_uid != ::geteuid()) return program + " does not belong to this user";
    if (st.st_mode & 022) return program + " may be written by others";
    if (!(st.st_mode & 0100)) return program + " is not executable";
    auto out = runTool(program, {"--check-upgrade", std::to_string(stateFormat)}, checkLimit);
    if (!out.started) return program + " could not be started";
    if (!out.ok || out.out.rfind("ostrel-host state ", 0) != 0)
        return program + " does not take over this service (state format " +
               std::to_string(stateFormat) + ")";
    return "";
}

// Sets or clears close-on-exec on each descriptor.
void setKeep(const std::vector<int>& fds, bool keep) {
    for (int f : fds) {
        int fl = ::fcntl(f, F_GETFD);
        if (fl >= 0) ::fcntl(f, F_SETFD, keep ? fl & ~FD_CLOEXEC : fl | FD_CLOEXEC);
    }
}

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

// Writes the whole state and replaces this program with program, keeping the
// process, its children, the listening socket, the lock and every front end.
// Returns only when that failed, with the reason; nothing has changed then.
std::string execProgram(const std::string& program, const struct stat& checked) {
    // The file checked must be the one started.
    struct stat now;
    if (::stat(program.c_str(), &now) != 0 || now.st_dev != checked.st_dev ||
        now.st_ino != checked.st_ino || now.st_size != checked.st_size ||
        mtimeOf(now).tv_sec != mtimeOf(checked).tv_sec ||
        mtimeOf(now).tv_nsec != mtimeOf(checked).tv_nsec)
        return program + " changed after it was checked";
    hostState st;
    st.dataDir = dataDir;
    st.listenFd = listenSock.get();
    st.lockFd = lockFd;
    st.port = port;
    st.token = token;
    st.idleChecks = idleChecks;
    std::vector<const ui*> carried;
    std::vector<int> keep{listenSock.get(), lockFd};
    for (auto& c : conns) {
        if (!c->u || c->ended || c->u->failed) continue;
        carried.push_back(c->u.get());
        keep.push_back(c->sock.get());
        savedConn sc;
        sc.sock = c->sock.get();
        sc.features = c->u->features;
        sc.unread = std::string(c->in.reader->pending());
        sc.out = uiSave(*c->u, [](const outItem& it) {
            auto s = sessionFind(it.id);
            return s && s->out == it.src;
        });
        st.conns.push_back(std::move(sc));
    }
    auto indexOf = [&](const ui* u) -> int32_t {
        for (size_t i = 0; i < carried.size(); i++)
            if (carried[i] == u) return int32_t(i);
        return -1;
    };
    st.sessions = saveSessions(indexOf);
    for (auto& x : st.sessions)
        if (x.pty >= 0) keep.push_back(x.pty);
    st.kills = saveKills();
    for (auto& a : askers)
        if (auto c = a.c.lock(); c && c->u) st.askers.push_back({indexOf(c->u.get()), a.id});

    auto file = stateFile(st);
    if (!file) return std::string("cannot write the state: ") + std::strerror(errno);
    keep.push_back(file->get());
    std::vector<std::string> argv{program, "--daemon", dataDir, "--restore",
                                  std::to_string(file->get())};
    auto av = cstrings(argv);
    setKeep(keep, true);
    ::execve(program.c_str(), av.data(), environ);
    int e = errno;
    setKeep(keep, false);
    return program + ": " + std::strerror(e);
}

// Replaces the program once no worker's reply is still on its way, since a
// worker's thread does not cross the exec.
void execWhenQuiet(const std::string& program, const struct stat& checked,
                   std::chrono::steady_clock::time_point deadline) {
    if (quitting) return answerAskers(false, "the service is ending");
    // Snapshots on their way are answered first: their askers wait for them.
    if (loop->workInFlight() > 0 || mirrorSnapshotsInFlight() > 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return answerAskers(false, "queries kept running");
        loop->after(5ms,
                    [program, checked, deadline] { execWhenQuiet(program, checked, deadline); });
        return;
    }
    answerAskers(false, execProgram(program, checked));
}

void requestUpgrade(const uiRef& u, std::string_view id, std::string program) {
    for (auto& c : conns)
        if (c->u == u) askers.push_back({c, std::string(id)});
    // A request while one runs is answered with it.
    if (upgrading) return;
    upgrading = true;
    loop->work([program = std::move(program)] {
        struct stat checked {};
        std::string why = checkProgram(program, checked);
        return std::function<void()>([program, why, checked] {
            if (!why.empty()) return answerAskers(false, why);
            execWhenQuiet(program, checked, std::chrono::steady_clock::now() + quietWait);
        });
    });
}

void startWatching() {
    loop->watch(listenSock.get(), onRead, [](unsigned) { acceptAll(); });
    loop->after(watchdogPeriod, watchdogCheck);
}

void becomeService() {
    ignoreSignal(SIGHUP);
    ignoreSignal(SIGPIPE);
    mode = "service";
    setServiceHooks({broadcast, quitService, requestUpgrade});
    (void)buildIdentity();  // of this image, before anyone replaces its file
}

}  // namespace

void resumeService(eventLoop& l, int stateFd) {
    loop = &l;
    // Read in place: the rings' bytes are copied once, into the rings.
    fd f(stateFd);
    struct stat fs {};
    size_t stateBytes = ::fstat(f.get(), &fs) == 0 ? size_t(fs.st_size) : 0;
    void* map =
        stateBytes ? ::mmap(nullptr, stateBytes, PROT_READ, MAP_PRIVATE, f.get(), 0) : MAP_FAILED;
    std::string why = "the state cannot be read";
    std::optional<hostState> st;
    if (map != MAP_FAILED) {
        st = decodeState(std::string_view(static_cast<const char*>(map), stateBytes), why);
        ::munmap(map, stateBytes);
    }
    f.reset();
    if (!st) {
        // Serving on a guess could give one front end another's sessions.
        std::fprintf(stderr, "ostrel-host: cannot take over the service: %s\n", why.c_str());
        ::_exit(1);
    }
    // Everything carried over is ours again, and closed at the next exec
    // unless that one carries it too.
    std::vector<int> carried{st->listenFd, st->lockFd};
    for (auto& c : st->conns)
        carried.push_back(c.sock);
    for (auto& x : st->sessions)
        if (x.pty >= 0) carried.push_back(x.pty);
    setKeep(carried, false);

    dataDir = st->dataDir;
    lockFd = st->lockFd;
    port = int(st->port);
    token = st->token;
    idleChecks = int(st->idleChecks);
    hostFilePath = pathJoin(dataDir, "host.json");
    listenSock = fd(st->listenFd);
    becomeService();
    removeStaleCopies(dataDir);
    // The file stays as it is unless this program speaks another protocol.
    if (auto text = readFile(hostFilePath); !text || *text != discoveryText())
        (void)writeFileReplace(hostFilePath, discoveryText(), 0600);

    std::vector<connRef> restoredConns;
    std::vector<uiRef> uis;
    for (auto& sc : st->conns) {
        auto c = addConn(fd(sc.sock));
        if (!admit(c)) {
            // Its sessions stay, unowned.
            endConn(c, false);
            uis.push_back(nullptr);
        } else {
            c->u->features = unsigned(sc.features);
            uis.push_back(c->u);
        }
        restoredConns.push_back(c);
    }
    restoreSessions(st->sessions, uis);
    for (size_t i = 0; i < st->conns.size(); i++) {
        if (!uis[i]) continue;
        uiRestore(*uis[i], st->conns[i].out, [](std::string_view id) {
            auto s = sessionFind(id);
            return s ? s->out : nullptr;
        });
        sourcePreload(restoredConns[i]->in, st->conns[i].unread);
        // Input still waiting beyond the bound holds the sender's commands.
        if (uis[i]->inputWaiting > inputBound) {
            uis[i]->inputHeld = true;
            sourceHold(restoredConns[i]->in);
        }
    }
    runRestored();
    restoreKills(st->kills);
    for (auto& a : st->askers)
        if (a.conn >= 0 && uis[size_t(a.conn)])
            uiReply(*uis[size_t(a.conn)], a.id, jsonAnswer(true, buildIdentity(), stateBytes));
    startWatching();
    loop->run();
    ::_exit(0);
}

void runService(eventLoop& l, const std::string& dir) {
    loop = &l;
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

    // A service that cannot announce itself is unreachable: it ends at once
    // and gives up the lock for the next launch.
    if (!writeFileReplace(hostFilePath, discoveryText(), 0600)) return;

    startWatching();
    loop->run();
}

void quitService() {
    if (quitting) return;
    quitting = true;
    if (upgrading) answerAskers(false, "the service is ending");
    // Front ends that asked for events learn why their connection is about to end.
    sessionEvent({"quit"});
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
