#include "pty.h"

#include "proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>

namespace {

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define OSTREL_SPAWN_PTY 1

// Starts the child with a vfork-style spawn, whose cost does not grow with the
// host's threads and mappings. The spawned child is a session leader without
// a controlling terminal when it opens the replica, which makes the replica
// its controlling terminal. Failures of chdir and exec come back as posix_spawn's
// result; a folder that cannot be entered tells the two apart.
result<pid_t> spawnOnReplica(const char* replica, const childLaunch& launch, char* const* argv,
                             char* const* env) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, replica, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    posix_spawn_file_actions_addchdir_np(&fa, launch.dir.c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t at;
    spawnAttrClean(at, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, launch.path.c_str(), &fa, &at, argv, env);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc == 0) return pid;
    if (::access(launch.dir.c_str(), X_OK) != 0) return sysErr{"chdir " + launch.dir, rc};
    return sysErr{"exec " + launch.path, rc};
}
#else

// Closes every descriptor from lo upwards (limit: the highest possible + 1);
// async-signal-safe.
void closeFrom(int lo, int limit) {
#if defined(__linux__) && defined(SYS_close_range)
    if (::syscall(SYS_close_range, unsigned(lo), ~0u, 0) == 0) return;
#endif
    for (int f = lo; f < limit; f++)
        ::close(f);
}

struct ptyLaunch {
    const char* path;
    char* const* argv;
    char* const* env;
    const char* dir;
    int replica;
    int limit;
};

// The session child: a new process session with the replica as controlling
// terminal and standard streams, then the program.
childFailure ptyBody(const void* ctx, int& errFd) {
    auto& l = *static_cast<const ptyLaunch*>(ctx);
    if (::setsid() < 0) return {0, errno};
    if (::ioctl(l.replica, TIOCSCTTY, 0) < 0) return {1, errno};
    ::dup2(l.replica, 0);
    ::dup2(l.replica, 1);
    ::dup2(l.replica, 2);
    if (::chdir(l.dir) != 0) return {2, errno};
    // A second guard behind close-on-exec: nothing of the host's but the
    // error pipe (moved to 3, closed at exec) survives.
    if (errFd != 3) {
        ::dup2(errFd, 3);
        errFd = 3;
    }
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    closeFrom(4, l.limit);
    ::execve(l.path, l.argv, l.env);
    return {3, errno};
}
#endif

}  // namespace

result<ptyChild> startPty(const childLaunch& launch) {
    // Everything is prepared before fork: the child only makes
    // async-signal-safe calls.
    fd master;
    {
#if defined(__linux__)
        int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
#else
        int m = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m >= 0) ::fcntl(m, F_SETFD, FD_CLOEXEC);
#endif
        if (m < 0) return lastErr("posix_openpt");
        master = fd(m);
    }
    if (::grantpt(master.get()) != 0) return lastErr("grantpt");
    if (::unlockpt(master.get()) != 0) return lastErr("unlockpt");
    char name[128];
#if defined(__linux__)
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return lastErr("ptsname");
#else
    if (::ioctl(master.get(), TIOCPTYGNAME, name) != 0) return lastErr("ptsname");
#endif
    auto replica = openFile(name, O_RDWR | O_NOCTTY);
    if (!replica) return replica.error();
    winsize ws{launch.rows, launch.cols, 0, 0};
    if (::ioctl(replica->get(), TIOCSWINSZ, &ws) != 0) return lastErr("set window size");

    std::vector<std::string> argv = launch.argv, env = launch.env;
    auto av = cstrings(argv), ev = cstrings(env);
#if defined(OSTREL_SPAWN_PTY)
    auto pid = spawnOnReplica(name, launch, av.data(), ev.data());
    replica->reset();
    if (!pid) return pid.error();
    return ptyChild{*pid, std::move(master)};
#else
    rlimit rl{};
    int limit =
        ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? int(rl.rlim_cur) : 65536;
    ptyLaunch l{launch.path.c_str(), av.data(),      ev.data(),
                launch.dir.c_str(),  replica->get(), limit};
    auto child = forkChild(ptyBody, &l);
    if (!child) return child.error();
    auto [pid, report] = std::move(*child);
    replica->reset();

    auto f = readFailure(report);
    if (!f) return ptyChild{pid, std::move(master)};
    // The child did not reach the program: collect it and report why.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    switch (f->step) {
        case 0:
            return sysErr{"setsid", f->code};
        case 1:
            return sysErr{"set controlling terminal", f->code};
        case 2:
            return sysErr{"chdir " + launch.dir, f->code};
        case 3:
            return sysErr{"exec " + launch.path, f->code};
        default:
            return sysErr{"start: child failed", 0};
    }
#endif
}

namespace {

void setNonBlocking(int f) {
    int fl = ::fcntl(f, F_GETFL);
    if (fl >= 0) ::fcntl(f, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

result<std::unique_ptr<ptyHandle>> ptyHandle::open(fd controller) {
    auto p = makePipe();
    if (!p) return p.error();
    setNonBlocking(controller.get());
    setNonBlocking(p->first.get());
    setNonBlocking(p->second.get());
    return std::unique_ptr<ptyHandle>(
        new ptyHandle(std::move(controller), std::move(p->first), std::move(p->second)));
}

ptyHandle::ptyHandle(fd controller, fd wakeRead, fd wakeWrite)
    : fd_(std::move(controller)),
      wakeRead_(std::move(wakeRead)),
      wakeWrite_(std::move(wakeWrite)) {}

ptyHandle::~ptyHandle() = default;

bool ptyHandle::acquire() {
    std::lock_guard g(mu_);
    if (closed_) return false;
    users_++;
    return true;
}

void ptyHandle::releaseUse() {
    std::lock_guard g(mu_);
    if (--users_ == 0 && closed_) fd_.reset();
}

bool ptyHandle::isClosed() {
    std::lock_guard g(mu_);
    return closed_;
}

void ptyHandle::close() {
    {
        std::lock_guard g(mu_);
        if (closed_) return;
        closed_ = true;
        // Wakes the session's task. The descriptor goes now, or with the last
        // use under way; close does not wait for that, so ending many
        // sessions costs no hand-over per session.
        (void)!::write(wakeWrite_.get(), "x", 1);
        if (users_ == 0) fd_.reset();
    }
    std::lock_guard w(wmu_);
    pending_.clear();
    pendingFrom_ = pendingBytes_ = 0;
    room_.notify_all();
}

void ptyHandle::nudge() {
    std::lock_guard g(mu_);
    if (closed_ || nudged_) return;
    nudged_ = true;
    (void)!::write(wakeWrite_.get(), "n", 1);
}

void ptyHandle::writePending() {
    while (!pending_.empty()) {
        std::string& front = pending_.front();
        ssize_t k = ::write(fd_.get(), front.data() + pendingFrom_, front.size() - pendingFrom_);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN) break;
        if (k <= 0) {
            // The terminal is gone: nothing waiting can reach the child.
            pending_.clear();
            pendingFrom_ = pendingBytes_ = 0;
            break;
        }
        pendingFrom_ += size_t(k);
        pendingBytes_ -= size_t(k);
        if (pendingFrom_ == front.size()) {
            pending_.pop_front();
            pendingFrom_ = 0;
        }
    }
    room_.notify_all();
}

ssize_t ptyHandle::readChunk(char* buf, size_t cap, size_t& n) {
    ssize_t k = ::read(fd_.get(), buf, cap);
    if (k <= 0) return k;
    n = size_t(k);
    streaming_ = n >= streamingRead;
    while (streaming_ && cap - n >= streamingRead) {
        ssize_t more = ::read(fd_.get(), buf + n, cap - n);
        if (more < 0 && errno == EINTR) continue;
        // Empty for now, or ended: the next pump polls and finds out which.
        if (more <= 0) {
            streaming_ = false;
            break;
        }
        n += size_t(more);
        streaming_ = size_t(more) >= streamingRead;
    }
    return k;
}

ptyHandle::event ptyHandle::pump(char* buf, size_t cap, size_t& n, bool readOutput, int childFd,
                                 int timeoutMs) {
    if (!acquire()) return event::closed;
    event ev = event::timeout;
    for (;;) {
        bool wantIn;
        {
            std::lock_guard w(wmu_);
            wantIn = !pending_.empty();
        }
        // While output streams and no input waits, read before polling: one
        // system call per chunk instead of two. Close and waiting input are
        // seen at every pump without a poll; every quickReadsMax chunks the
        // poll below still runs, so the child's end is seen during a flood.
        // After a short read (an echo, a prompt) the terminal is most likely
        // empty, and the read would only fail.
        if (readOutput && !wantIn && streaming_ && quickReads_ < quickReadsMax) {
            if (readChunk(buf, cap, n) > 0) {
                quickReads_++;
                ev = event::output;
                break;
            }
        }
        quickReads_ = 0;
        short ptyEvents = short((readOutput ? POLLIN : 0) | (wantIn ? POLLOUT : 0));
        pollfd p[3] = {{wakeRead_.get(), POLLIN, 0},
                       {ptyEvents ? fd_.get() : -1, ptyEvents, 0},
                       {childFd, POLLIN, 0}};
        int r = ::poll(p, 3, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ev = event::eof;
            break;
        }
        if (r == 0) break;
        if (p[0].revents) {
            std::lock_guard g(mu_);
            if (closed_) {
                ev = event::closed;
                break;
            }
            char drain[16];
            while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
            }
            nudged_ = false;
        }
        if (wantIn && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            std::lock_guard w(wmu_);
            writePending();
        }
        if (readOutput && (p[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            ssize_t k = readChunk(buf, cap, n);
            if (k > 0) {
                ev = event::output;
                break;
            }
            if (!(k < 0 && (errno == EAGAIN || errno == EINTR))) {
                // End of output, or EIO once no process holds the replica.
                ev = event::eof;
                break;
            }
        }
        if (childFd >= 0 && p[2].revents) {
            ev = event::child;
            break;
        }
    }
    releaseUse();
    return ev;
}

void ptyHandle::write(std::string_view bytes, const std::function<bool()>& abandon) {
    if (bytes.empty() || !acquire()) return;
    std::unique_lock w(wmu_);
    if (pending_.empty()) {
        // The usual case, keystrokes: the terminal takes them at once.
        while (!bytes.empty()) {
            ssize_t k = ::write(fd_.get(), bytes.data(), bytes.size());
            if (k > 0) {
                bytes.remove_prefix(size_t(k));
                continue;
            }
            if (k < 0 && errno == EINTR) continue;
            if (!(k < 0 && errno == EAGAIN)) bytes = {};  // the terminal is gone
            break;
        }
    }
    if (!bytes.empty()) {
        pending_.emplace_back(bytes);
        pendingBytes_ += bytes.size();
        nudge();
    }
    releaseUse();
    // Back-pressure: the caller waits while the child is this far behind.
    while (pendingBytes_ > inputBound) {
        if (room_.wait_for(w, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
            (isClosed() || abandon()))
            break;
    }
}

void ptyHandle::resize(uint16_t rows, uint16_t cols) {
    if (!acquire()) return;
    winsize ws{rows, cols, 0, 0};
    ::ioctl(fd_.get(), TIOCSWINSZ, &ws);
    releaseUse();
}
