#include "keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system.h"
#if OSTREL_HAS_SUBREAPER
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "proc.h"
#include "program.h"
#include "share.h"

extern char** environ;

namespace {

struct header {
    uint32_t kind;
    int32_t pid;
    int32_t status;
    uint32_t flags;
};
// A record is at most a few KiB (arguments beyond 48 KiB are not kept).
constexpr size_t maxMessage = 64 << 10;

// A take-over whose service ends before it has taken over is tried again
// this many times in a row, then the keeper gives up.
constexpr int failureLimit = 3;

// What the keeper holds of one session.
struct held {
    std::string record;
    fd ring, pty;
    fd proc;             // its process descriptor, where the service sent one
    bool ended = false;  // its child is this process's and ended: kept unreaped
    int status = 0;
    bool killed = false;  // its hard kill is due
};
using heldMap = std::map<pid_t, held>;

struct keeper {
    std::string dir;
    std::string argv0;
    std::string path;  // the program to start while no service has sent its own
    std::string serviceRecord;
    fd lock, listen, program, local;
    heldMap sessions;
    // A new copy being sent (between relink and relinked): it replaces
    // sessions once whole.
    std::optional<heldMap> incoming;
    pid_t service = -1;
    fd sock;
    bool bye = false;        // the service said it ends on purpose
    bool confirmed = false;  // the running service has sent its record
    int failures = 0;
    std::optional<lifeMap> life;
    uint64_t beatsSeen = 0;
    bool beating = false;  // the running service has counted a beat
    std::chrono::steady_clock::time_point lastBeat;
    bool hungKilled = false;
    bool lookAgain = false;  // a new copy came: its children are looked at
};

int childPipe = -1;

void onChild(int) {
    int e = errno;
    (void)!::write(childPipe, "x", 1);
    errno = e;
}

struct serviceLaunch {
    int program;  // -1: path
    const char* path;
    char* const* argv;
    int pass;
};

childFailure serviceBody(const void* ctx, int&) {
    auto& l = *static_cast<const serviceLaunch*>(ctx);
    // The one descriptor the service inherits on purpose.
    ::fcntl(l.pass, F_SETFD, 0);
    if (l.program >= 0) execProgramFd(l.program, l.argv);
    ::execve(l.path, l.argv, environ);
    return {1, errno};
}

// Forgets a session. Its child, once it is this process's and ended, is
// collected now: nothing can signal its group any more.
void forget(pid_t pid, held& h) {
    if (h.ended) reapEnded(pid);
    h = held();
}

void forgetAll(heldMap& m) {
    for (auto& [pid, h] : m)
        forget(pid, h);
    m.clear();
}

// Whether the session's child is this process's. Once a service died, each
// child of its sessions that still exists came here; one that did not was
// collected by that service, and its number may be anyone's by now.
bool stillTheirs(pid_t pid, held& h) {
    if (h.ended) return true;
    auto now = childByHandle(h.proc, pid);
#if OSTREL_HAS_SUBREAPER
    if (now.state == childNow::notMine) return false;
#endif
    if (now.state == childNow::ended) h.ended = true, h.status = now.status;
    return true;
}

// Starts a service and hands it what is held: nothing for the first one.
bool startService(keeper& k, bool handOver) {
    auto pair = packetPair();
    if (!pair) return false;
    auto& [mine, theirs] = *pair;
    wantSender(mine.get());
    std::vector<std::string> args{k.argv0, "--daemon", k.dir};
    auto av = cstrings(args);
    // The keeper runs one thread: the variable is set around the fork only.
    std::string number = std::to_string(theirs.get());
    ::setenv(keeperVariable, number.c_str(), 1);
    serviceLaunch l{k.program.valid() ? k.program.get() : -1, k.path.c_str(), av.data(),
                    theirs.get()};
    auto child = forkChild(serviceBody, &l);
    ::unsetenv(keeperVariable);
    if (!child) return false;
    theirs.reset();
    if (readFailure(child->second)) {
        while (::waitpid(child->first, nullptr, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    k.service = child->first;
    k.sock = std::move(mine);
    k.confirmed = false;
    k.bye = false;
    k.beating = false;
    k.hungKilled = false;
    if (k.life) k.life->page->bye.store(0);
    int s = k.sock.get();
    if (handOver) {
        for (auto it = k.sessions.begin(); it != k.sessions.end();) {
            auto& [pid, h] = *it;
            // A killed session whose child ended is done with; one whose
            // child is no longer there is a ghost of a copy the service
            // could not bring up to date: never handed on, never signalled.
            if ((h.killed && h.ended) || !stillTheirs(pid, h)) {
                forget(pid, h);
                it = k.sessions.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<int> fds{k.lock.get(), k.listen.get(), k.program.get()};
        if (k.local.valid()) fds.push_back(k.local.get());
        keptSend(s, keptKind::service, 0, k.serviceRecord, fds, k.local.valid() ? keptLocal : 0);
        for (auto& [pid, h] : k.sessions) {
            std::vector<int> fds;
            uint32_t flags = 0;
            if (h.ring.valid()) fds.push_back(h.ring.get()), flags |= keptRing;
            if (h.pty.valid()) fds.push_back(h.pty.get()), flags |= keptPty;
            if (h.ended) flags |= keptEnded;
            if (h.killed) flags |= keptKilled;
            keptSend(s, keptKind::hold, pid, h.record, fds, flags, h.status);
        }
    }
    keptSend(s, keptKind::done, 0);
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    return true;
}

// Looks at the children: the service, and every session's child that is
// this process's, which ends here but is collected only once its session is
// forgotten (so its group cannot be anyone else's while a service may still
// signal it); any other child that ended is collected at once. True when the
// service has ended.
bool lookAtChildren(keeper& k) {
    bool serviceEnded = false;
    if (k.service > 0) {
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(k.service, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        serviceEnded = r == k.service;
    }
    auto look = [&](heldMap& m) {
        for (auto& [pid, h] : m) {
            if (h.ended) continue;
            auto now = childByHandle(h.proc, pid);
            if (now.state != childNow::ended) continue;
            h.ended = true;
            h.status = now.status;
            if (!serviceEnded && k.sock.valid())
                keptSend(k.sock.get(), keptKind::ended, pid, {}, {}, 0, now.status);
        }
    };
    // A copy on its way learns of its children's ends once it replaces this
    // one, so that dropping it can never collect a child still held.
    look(k.sessions);
    auto isHeld = [&](pid_t pid) {
        return k.sessions.count(pid) || (k.incoming && k.incoming->count(pid));
    };
    if (auto kids = ownChildren()) {
        for (pid_t pid : *kids)
            if (pid != k.service && !isHeld(pid)) reapEnded(pid);
    } else {
        // The children cannot be listed: those that ended are collected in
        // turn up to the first that a session still holds.
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
                info.si_pid == k.service || isHeld(info.si_pid))
                break;
            reapEnded(info.si_pid);
        }
    }
    return serviceEnded;
}

// Takes in what the service sent; anything not from the service's own
// process is refused unread.
void readService(keeper& k) {
    for (;;) {
        pid_t sender = -1;
        bool wouldBlock = false;
        auto m = keptReceive(k.sock.get(), &sender, &wouldBlock);
        if (!m) {
            if (!wouldBlock) k.sock.reset();
            return;
        }
#if OSTREL_HAS_PASSCRED
        if (sender != k.service) continue;
#endif
        heldMap& to = k.incoming ? *k.incoming : k.sessions;
        switch (m->kind) {
            case keptKind::service:
                if (m->fds.size() < 3 || m->fds.size() > 4) break;
                k.serviceRecord = std::move(m->record);
                k.lock = std::move(m->fds[0]);
                k.listen = std::move(m->fds[1]);
                k.program = std::move(m->fds[2]);
                k.local = m->fds.size() > 3 ? std::move(m->fds[3]) : fd();
                k.confirmed = true;
                k.failures = 0;
                // A service that announces itself (a new one, or the program
                // an upgrade put in place) gets the life page, and its time.
                if (k.life) {
                    k.beatsSeen = k.life->page->beats.load();
                    k.beating = false;
                    keptSend(k.sock.get(), keptKind::beat, 0, {}, {k.life->file.get()});
                }
                break;
            case keptKind::hold: {
                held h;
                h.record = std::move(m->record);
                size_t i = 0;
                if ((m->flags & keptRing) && i < m->fds.size()) h.ring = std::move(m->fds[i++]);
                if ((m->flags & keptPty) && i < m->fds.size()) h.pty = std::move(m->fds[i++]);
                if ((m->flags & keptProc) && i < m->fds.size()) h.proc = std::move(m->fds[i++]);
                auto& slot = to[m->pid];
                // A child of this process already seen to end stays so.
                h.ended = slot.ended;
                h.status = slot.status;
                slot = std::move(h);
                break;
            }
            case keptKind::update:
                if (auto it = to.find(m->pid); it != to.end())
                    it->second.record = std::move(m->record);
                break;
            case keptKind::closed:
                if (auto it = to.find(m->pid); it != to.end()) it->second.pty.reset();
                break;
            case keptKind::killed:
                if (auto it = to.find(m->pid); it != to.end()) it->second.killed = true;
                break;
            case keptKind::gone:
                if (auto it = to.find(m->pid); it != to.end()) {
                    forget(it->first, it->second);
                    to.erase(it);
                }
                break;
            case keptKind::relink:
                // A copy cut short by the service is started again whole.
                if (k.incoming) forgetAll(*k.incoming);
                k.incoming.emplace();
                break;
            case keptKind::relinked:
                if (!k.incoming) break;
                // What the old copy held that the new one does not is gone;
                // a child both name keeps what was seen of its end.
                for (auto& [pid, h] : k.sessions) {
                    auto it = k.incoming->find(pid);
                    if (it != k.incoming->end() && h.ended)
                        it->second.ended = true, it->second.status = h.status, h.ended = false;
                }
                forgetAll(k.sessions);
                k.sessions = std::move(*k.incoming);
                k.incoming.reset();
                k.lookAgain = true;
                break;
            case keptKind::bye:
                k.bye = true;
                break;
            default:
                break;
        }
    }
}

// Ends the keeper, or starts the next service, once the service ended.
void serviceEnded(keeper& k) {
    // What the service sent before it ended still counts.
    if (k.sock.valid()) readService(k);
    k.sock.reset();
    k.service = -1;
    if (k.life && k.life->page->bye.load()) k.bye = true;
    // On purpose, or before there was anything to hand over: the keeper ends
    // with it, and what it held closes with it.
    if (k.bye || k.serviceRecord.empty()) ::_exit(0);
    // A copy the service was still sending when it ended: its sessions are
    // taken as far as they came, the rest from the copy before.
    if (k.incoming) {
        for (auto& [pid, h] : *k.incoming) {
            auto& slot = k.sessions[pid];
            if (slot.ended) h.ended = true, h.status = slot.status, slot.ended = false;
            forget(pid, slot);
            slot = std::move(h);
        }
        k.incoming.reset();
    }
    if (!k.confirmed && ++k.failures > failureLimit) ::_exit(1);
    if (!startService(k, true)) ::_exit(1);
}

// A service that has counted beats and then counts none for hungLimit has
// hung (a deadlock, a stop, a program that hangs after an upgrade): it is
// ended, and its end is taken over as any fault's.
void watchBeats(keeper& k) {
    if (!k.life || k.service <= 0 || !k.confirmed || k.hungKilled) return;
    auto now = std::chrono::steady_clock::now();
    uint64_t beats = k.life->page->beats.load();
    if (beats != k.beatsSeen || !k.beating) {
        if (beats != k.beatsSeen) k.beating = true;
        k.beatsSeen = beats;
        k.lastBeat = now;
        return;
    }
    if (now - k.lastBeat < hungLimit) return;
    k.hungKilled = true;
    ::kill(k.service, SIGKILL);
}

}  // namespace

void runKeeper(const char* argv0, const std::string& dir) {
    keeper k;
    k.dir = dir;
    k.argv0 = argv0 ? argv0 : "ostrel-host";
    k.path = exePath().value_or(ownProgram());
#if OSTREL_HAS_SUBREAPER
    // The children of a service that died come to this process, not to init.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    // The keeper outlives the terminal it was started from, as its service does.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGHUP, &ign, nullptr);
    ::sigaction(SIGPIPE, &ign, nullptr);
    auto p = makePipe();
    if (!p) ::_exit(1);
    childPipe = p->second.get();
    ::fcntl(childPipe, F_SETFL, O_NONBLOCK);
    ::fcntl(p->first.get(), F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onChild;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);
    k.life = lifePageMake();
    if (!startService(k, false)) ::_exit(1);
    for (;;) {
        pollfd w[2] = {{p->first.get(), POLLIN, 0},
                       {k.sock.valid() ? k.sock.get() : -1, POLLIN, 0}};
        int n = ::poll(w, 2, 1000);
        watchBeats(k);
        if (n <= 0 && !k.lookAgain) continue;
        if (w[1].revents) readService(k);
        if (w[0].revents || std::exchange(k.lookAgain, false)) {
            char buf[64];
            while (::read(p->first.get(), buf, sizeof buf) > 0) {
            }
            if (lookAtChildren(k)) serviceEnded(k);
        }
    }
}

lifeMap& lifeMap::operator=(lifeMap&& o) noexcept {
    if (this != &o) {
        if (page) ::munmap(page, sizeof(lifePage));
        file = std::move(o.file);
        page = std::exchange(o.page, nullptr);
    }
    return *this;
}

lifeMap::~lifeMap() {
    if (page) ::munmap(page, sizeof(lifePage));
}

namespace {
std::optional<lifeMap> lifeMapOf(fd file) {
    void* map =
        ::mmap(nullptr, sizeof(lifePage), PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (map == MAP_FAILED) return std::nullopt;
    lifeMap m;
    m.file = std::move(file);
    m.page = static_cast<lifePage*>(map);
    return m;
}
}  // namespace

std::optional<lifeMap> lifePageMake() {
    auto f = memoryFile(4096, "ostrel-life");
    if (!f) return std::nullopt;
    return lifeMapOf(std::move(*f));
}

std::optional<lifeMap> lifePageAttach(fd file) {
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != 4096)
        return std::nullopt;
    return lifeMapOf(std::move(file));
}

int keptDescriptor() {
    const char* v = ::getenv(keeperVariable);
    std::string text = v ? v : "";
    ::unsetenv(keeperVariable);
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int n = std::atoi(text.c_str());
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(n, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
#if OSTREL_HAS_SEQPACKET
    if (type != SOCK_SEQPACKET) return -1;
#else
    if (type != SOCK_DGRAM) return -1;
#endif
    ::fcntl(n, F_SETFD, FD_CLOEXEC);
    return n;
}

bool keptSend(int sock, keptKind kind, pid_t pid, std::string_view record,
              const std::vector<int>& fds, uint32_t flags, int32_t status) {
    static_assert(keptRecordLimit == maxMessage - sizeof(header));
    if (sock < 0 || record.size() > keptRecordLimit) return false;
    std::string msg(sizeof(header), '\0');
    header h{uint32_t(kind), int32_t(pid), status, flags};
    std::memcpy(msg.data(), &h, sizeof h);
    msg.append(record);
    return sendPacket(sock, msg, fds);
}

std::optional<keptItem> keptReceive(int sock, pid_t* sender, bool* wouldBlock) {
    static thread_local std::string buf(maxMessage, '\0');
    auto p = recvPacket(sock, buf.data(), buf.size());
    int e = errno;
    if (sender) *sender = p.sender;
    if (p.size < ssize_t(sizeof(header))) {
        // A message too short or too long is dropped; only the end or an
        // error stop the reader.
        bool ended =
            p.size == 0 || (p.size < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EMSGSIZE);
        if (wouldBlock) *wouldBlock = !ended;
        return std::nullopt;
    }
    header h;
    std::memcpy(&h, buf.data(), sizeof h);
    keptItem m;
    m.kind = keptKind(h.kind);
    m.pid = h.pid;
    m.status = h.status;
    m.flags = h.flags;
    m.record.assign(buf.data() + sizeof h, size_t(p.size) - sizeof h);
    m.fds = std::move(p.fds);
    return m;
}

std::optional<std::vector<keptItem>> keptHandOver(int sock, std::chrono::milliseconds bound) {
    std::vector<keptItem> out;
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd w{sock, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&w, 1, int(left.count())) <= 0) return std::nullopt;
        bool wouldBlock = false;
        auto m = keptReceive(sock, nullptr, &wouldBlock);
        if (!m) {
            if (wouldBlock) continue;
            return std::nullopt;
        }
        if (m->kind == keptKind::done) return out;
        out.push_back(std::move(*m));
    }
}
