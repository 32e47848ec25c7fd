#include "keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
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
    bool ended = false;
    int status = 0;
    bool killed = false;  // its hard kill is due
};

struct keeper {
    std::string dir;
    std::string argv0;
    std::string path;  // the program to start while no service has sent its own
    std::string serviceRecord;
    fd lock, listen, program, local;
    std::map<pid_t, held> sessions;
    pid_t service = -1;
    fd sock;
    bool bye = false;        // the service said it ends on purpose
    bool confirmed = false;  // the running service has sent its record
    int failures = 0;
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
    int s = k.sock.get();
    if (handOver) {
        // A killed session whose child is collected is done with.
        std::erase_if(k.sessions, [](auto& e) { return e.second.killed && e.second.ended; });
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
#if defined(__linux__)
        if (sender != k.service) continue;
#endif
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
                break;
            case keptKind::hold: {
                held h;
                h.record = std::move(m->record);
                size_t i = 0;
                if ((m->flags & keptRing) && i < m->fds.size()) h.ring = std::move(m->fds[i++]);
                if ((m->flags & keptPty) && i < m->fds.size()) h.pty = std::move(m->fds[i++]);
                k.sessions[m->pid] = std::move(h);
                break;
            }
            case keptKind::update:
                if (auto it = k.sessions.find(m->pid); it != k.sessions.end())
                    it->second.record = std::move(m->record);
                break;
            case keptKind::closed:
                if (auto it = k.sessions.find(m->pid); it != k.sessions.end())
                    it->second.pty.reset();
                break;
            case keptKind::killed:
                if (auto it = k.sessions.find(m->pid); it != k.sessions.end())
                    it->second.killed = true;
                break;
            case keptKind::gone:
                k.sessions.erase(m->pid);
                break;
            case keptKind::bye:
                k.bye = true;
                break;
            default:
                break;
        }
    }
}

// Collects every child that ended: the service, a session's child taken
// over from a service that died (its status is kept, and told to the
// service), or any other process left to this one.
void reapChildren(keeper& k) {
    int status = 0;
    pid_t pid;
    bool serviceEnded = false;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0 || (pid < 0 && errno == EINTR)) {
        if (pid < 0) continue;
        if (pid == k.service) {
            serviceEnded = true;
            continue;
        }
        auto it = k.sessions.find(pid);
        if (it == k.sessions.end() || it->second.ended) continue;
        it->second.ended = true;
        it->second.status = status;
        if (!serviceEnded && k.sock.valid())
            keptSend(k.sock.get(), keptKind::ended, pid, {}, {}, 0, status);
    }
    if (!serviceEnded) return;
    // What the service sent before it ended still counts.
    if (k.sock.valid()) readService(k);
    k.sock.reset();
    k.service = -1;
    // On purpose, or before there was anything to hand over: the keeper ends
    // with it, and what it held closes with it.
    if (k.bye || k.serviceRecord.empty()) ::_exit(0);
    if (!k.confirmed && ++k.failures > failureLimit) ::_exit(1);
    if (!startService(k, true)) ::_exit(1);
}

}  // namespace

void runKeeper(const char* argv0, const std::string& dir) {
    keeper k;
    k.dir = dir;
    k.argv0 = argv0 ? argv0 : "ostrel-host";
    k.path = exePath().value_or(ownProgram());
#if defined(__linux__)
    // The children of a service that died come to this process, not to init.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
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
    if (!startService(k, false)) ::_exit(1);
    for (;;) {
        pollfd w[2] = {{p->first.get(), POLLIN, 0},
                       {k.sock.valid() ? k.sock.get() : -1, POLLIN, 0}};
        if (::poll(w, 2, -1) < 0) continue;
        if (w[1].revents) readService(k);
        if (w[0].revents) {
            char buf[64];
            while (::read(p->first.get(), buf, sizeof buf) > 0) {
            }
            reapChildren(k);
        }
    }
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
#if defined(__linux__)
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
