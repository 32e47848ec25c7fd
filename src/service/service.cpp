#include "service.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <vector>

#include "conns.h"
#include "fallback.h"
#include "host.h"
#include "keeper.h"
#include "keeperlink.h"
#include "launch.h"
#include "loop.h"
#include "net.h"
#include "output.h"
#include "proc.h"
#include "program.h"
#include "protocol.h"
#include "session.h"
#include "state.h"
#include "steps.h"
#include "table.h"
#include "upgrade.h"
#include "viewers.h"

using namespace std::chrono_literals;

namespace {

constexpr auto watchdogPeriod = 1s;
constexpr int idleLimit = 20;
// The process id as it stands in the discovery file.
const std::regex& pidPattern() {
    static const std::regex re(R"("pid":(\d+),)");
    return re;
}

// Sets the disposition of sig to "ignore".
void ignoreSignal(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

constexpr auto quietWait = 5s;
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
    connections conns;
    fd listenSock;
    fd localSock;       // the Unix socket in the data folder, where there is one
    int lockFd = -1;    // held open, with the lock, for the life of the process
    fd selfProgram;     // the program this process runs, for going back to it
    keeperLink keeper;  // the link to the keeper, where there is one
    int port = 0;
    std::string dataDir;
    std::string hostFilePath;
    std::string token;
    bool quitting = false;
    int idleChecks = 0;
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

    // Every second: ends front ends that take nothing while output waits, gives
    // back memory after large ends, and ends the service after 20 consecutive
    // checks that found no front end connected and no session in the table.
    void watchdogCheck() {
        connsEndStalled(conns);
        // After front ends or sessions end, their memory (queues, rings, whose
        // hard kill comes 1.5 s later) goes back to the system over the next checks.
        size_t count = connsClients(conns) + h.sessions.size();
        if (connsTakeEnded(conns) || count < lastCount) trimChecks = 3;
        lastCount = count;
        if (trimChecks > 0) {
            trimChecks--;
            returnFreedMemory();
        }
        idleChecks = count != 0 ? 0 : idleChecks + 1;
        if (idleChecks >= idleLimit) quit();
        keeperLinkBeat(keeper);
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
                uiReply(*c->fe->out, a.id, upgradeAnswer(ok, text));
    }

    // The answer when the check itself could not be carried out (memory ran
    // out): handed back as a function holding only the service's address, which
    // allocates nothing.
    void checkBroke() { answerAskers(false, "the program could not be checked (out of memory)"); }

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
        st.keeperFd = keeper.sock.valid() ? keeper.sock.get() : -1;
        std::vector<const frontEnd*> carried;
        std::vector<int> keep{listenSock.get(), lockFd, selfProgram.get()};
        if (localSock.valid()) keep.push_back(localSock.get());
        if (keeper.sock.valid()) keep.push_back(keeper.sock.get());
        for (auto& c : conns.all) {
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
        saveHost(h, st, indexOf);
        for (auto& x : st.sessions) {
            if (x.pty >= 0) keep.push_back(x.pty);
            if (x.ringFd >= 0) keep.push_back(x.ringFd);
        }
        for (auto& a : askers)
            if (auto c = a.c.lock(); c && c->fe) st.askers.push_back({indexOf(c->fe.get()), a.id});

        return upgradeExec(program, file, st, std::move(keep), selfProgram.get());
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
        for (auto& c : conns.all)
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
                std::string why = upgradeCheck(program, *file);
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
        conns.listenFd = listenSock.get();
        conns.localFd = localSock.valid() ? localSock.get() : -1;
        conns.token = token;
        connsStart(conns, h);
        loop->after(watchdogPeriod, [this] { watchdogCheck(); });
    }

    void becomeService() {
        ignoreSignal(SIGHUP);
        ignoreSignal(SIGPIPE);
        h.mode = "service";
        h.hooks.broadcast = [this](const frontRef& sender, std::string_view line) {
            connsBroadcast(conns, sender, line);
        };
        h.hooks.quit = [this] { quit(); };
        h.hooks.upgrade = [this](const frontRef& u, std::string_view id, std::string program) {
            requestUpgrade(u, id, std::move(program));
        };
        keeper.h = &h;
        conns.h = &h;
        h.hooks.kept = [this](session& s, sessionChange c) { keeperLinkTell(keeper, s, c); };
        (void)buildIdentity();  // of this image, before anyone replaces its file
        // This very image, even once its file is replaced or removed.
        auto self = runningProgram();
        if (self) selfProgram = std::move(*self);
    }

    [[noreturn]] void resume(int stateFd, const std::string& failed) {
        if (fallbackArmed()) upgradeStepReached(upgradeStep::starting);
        // While the way back to the previous program is open, the state stays
        // open for it.
        std::string why;
        size_t stateBytes = 0;
        auto st = upgradeReadState(stateFd, why, stateBytes);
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
            auto c = connsAdd(conns, fd(sc.sock));
            if (!connsAdmit(conns, c)) {
                // Its sessions stay, unowned.
                connsEnd(conns, c, false);
                uis.push_back(nullptr);
            } else {
                c->fe->features = unsigned(sc.features);
                if (c->fe->features & featEvents) sessionListen(h, c->fe);
                uis.push_back(c->fe);
            }
            restoredConns.push_back(c);
        }
        restoreHost(h, *st, uis, handOver::upgrade, [&] {
            for (size_t i = 0; i < st->conns.size(); i++) {
                if (!uis[i]) continue;
                uiRestore(*uis[i]->out, st->conns[i].out, [this](std::string_view id) {
                    auto s = sessionFind(h, id);
                    return s ? s->out : nullptr;
                });
                // Input still waiting beyond the bound holds the sender's
                // commands (the restore counted it).
                sourcePreload(restoredConns[i]->in, st->conns[i].unread);
            }
        });
        // Everything is taken over and nothing has been read, written or reaped
        // yet: from here on this program is the service, and the previous one is
        // let go.
        confirmTakeover();
        upgradeStepReached(upgradeStep::taken);
        keepAcrossExec(carried, false);
        // The keeper now starts this program if the service ends by a fault.
        // Its copy is brought up to date whole: the program before may have
        // left the link behind, which the state does not tell.
        keeperAnnounce();
        keeperLinkRelink(keeper);
        removeStaleCopies(dataDir);
        // The file stays as it is unless this program speaks another protocol.
        if (auto text = readFile(hostFilePath); !text || *text != discoveryText())
            (void)writeFileReplace(hostFilePath, discoveryText(), 0600);
        for (auto& a : st->askers)
            if (a.conn >= 0 && uis[size_t(a.conn)])
                uiReply(*uis[size_t(a.conn)]->out, a.id,
                        failed.empty() ? upgradeAnswer(true, buildIdentity(), stateBytes)
                                       : upgradeAnswer(false, failed));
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
        if (st.keeperFd >= 0) keeper.sock = fd(st.keeperFd);
        becomeService();
    }

    // ---- the keeper ----

    // Hands the keeper what a new service needs to serve in this one's place,
    // and starts hearing from it.
    void keeperAnnounce() {
        if (!keeper.sock.valid()) return;
        hostState st;
        st.dataDir = dataDir;
        st.port = port;
        st.token = token;
        std::vector<int> fds{lockFd, listenSock.get(), selfProgram.get()};
        if (localSock.valid()) fds.push_back(localSock.get());
        keeperLinkStart(keeper, h, encodeKeptService(st), std::move(fds),
                        localSock.valid() ? keptLocal : 0);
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
        st.keeperFd = keeper.sock.release();
        std::vector<pid_t> unread;  // records the keeper may forget
        for (size_t i = 1; i < items.size(); i++) {
            auto& m = items[i];
            auto facts = m.kind == keptKind::hold ? decodeKeptSession(m.record) : std::nullopt;
            if (!facts || facts->pid != m.pid) {
                unread.push_back(m.pid);
                continue;
            }
            auto x = std::make_optional<savedSession>();
            static_cast<sessionFacts&>(*x) = *facts;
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
        restoreHost(h, st, {}, handOver::takeOver);
        (void)writeFileReplace(hostFilePath, discoveryText(), 0600);
        keeperAnnounce();
        for (pid_t pid : unread)
            keeperLinkForget(keeper, pid);
        startWatching();
        loop->run();
        ::_exit(0);
    }

    void run(const std::string& dir, int keeperFd) {
        if (keeperFd >= 0) {
            keeper.sock = fd(keeperFd);
            auto items = keptHandOver(keeper.sock.get(), 5s);
            if (!items) keeper.sock.reset();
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
        conns.closing = true;
        // The keeper ends with this service and starts no other.
        keeperLinkBye(keeper);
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
