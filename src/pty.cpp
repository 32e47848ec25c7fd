#include "pty.h"

#include "proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <thread>

namespace {

// Closes every descriptor from lo upwards (limit: the highest possible + 1);
// async-signal-safe.
void closeFrom(int lo, int limit) {
#if defined(__linux__) && defined(SYS_close_range)
    if (::syscall(SYS_close_range, unsigned(lo), ~0u, 0) == 0) return;
#endif
    for (int f = lo; f < limit; f++)
        ::close(f);
}

// What the child reports back when it cannot start: the step and its errno.
struct childFailure {
    int step;  // 0 setsid, 1 controlling terminal, 2 chdir, 3 exec
    int code;
};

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

    auto pipe = makePipe();
    if (!pipe) return pipe.error();
    auto& [rd, wr] = pipe.value();

    std::vector<std::string> argv = launch.argv, env = launch.env;
    auto av = cstrings(argv), ev = cstrings(env);
    const char* path = launch.path.c_str();
    const char* dir = launch.dir.c_str();
    int rep = replica->get(), errFd = wr.get();
    rlimit rl{};
    int limit =
        ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? int(rl.rlim_cur) : 65536;

    // All signals stay blocked across fork so no handler runs in the child
    // before its dispositions are reset.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) {
        resetSignals();
        childFailure f{0, 0};
        if (::setsid() < 0) goto fail;
        f.step = 1;
        if (::ioctl(rep, TIOCSCTTY, 0) < 0) goto fail;
        ::dup2(rep, 0);
        ::dup2(rep, 1);
        ::dup2(rep, 2);
        f.step = 2;
        if (::chdir(dir) != 0) goto fail;
        // A second guard behind close-on-exec: nothing of the host's but the
        // error pipe (moved to 3, closed at exec) survives.
        if (errFd != 3) {
            ::dup2(errFd, 3);
            errFd = 3;
        }
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        closeFrom(4, limit);
        {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
        }
        f.step = 3;
        ::execve(path, av.data(), ev.data());
    fail:
        f.code = errno;
        (void)!::write(errFd, &f, sizeof f);
        ::_exit(127);
    }
    int forkErr = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return sysErr{"fork", forkErr};
    wr.reset();
    replica->reset();

    childFailure f{};
    ssize_t n = readSome(rd.get(), &f, sizeof f);
    if (n == 0) return ptyChild{pid, std::move(master)};
    // The child did not reach the program: collect it and report why.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (n != sizeof f) return sysErr{"start: child failed", 0};
    switch (f.step) {
        case 0:
            return sysErr{"setsid", f.code};
        case 1:
            return sysErr{"set controlling terminal", f.code};
        case 2:
            return sysErr{"chdir " + launch.dir, f.code};
        default:
            return sysErr{"exec " + launch.path, f.code};
    }
}

ptyHandle::ptyHandle(fd controller) : fd_(std::move(controller)) {
    int fl = ::fcntl(fd_.get(), F_GETFL);
    ::fcntl(fd_.get(), F_SETFL, fl | O_NONBLOCK);
    if (auto p = makePipe()) {
        wakeRead_ = std::move(p->first);
        wakeWrite_ = std::move(p->second);
    }
}

ptyHandle::~ptyHandle() = default;

bool ptyHandle::acquire() {
    std::lock_guard g(mu_);
    if (closed_) return false;
    users_++;
    return true;
}

void ptyHandle::releaseUse() {
    std::lock_guard g(mu_);
    if (--users_ == 0 && closed_) {
        fd_.reset();
        idle_.notify_all();
    }
}

void ptyHandle::close() {
    std::unique_lock g(mu_);
    if (closed_) {
        // A second caller returns once the first close is complete.
        idle_.wait(g, [&] { return !fd_.valid(); });
        return;
    }
    closed_ = true;
    // Wake every poll on the controller; the last user closes the descriptor.
    if (wakeWrite_.valid()) (void)!::write(wakeWrite_.get(), "x", 1);
    idle_.wait(g, [&] { return users_ == 0; });
    fd_.reset();
    idle_.notify_all();
}

ssize_t ptyHandle::read(char* buf, size_t n) {
    if (!acquire()) return 0;
    ssize_t got = 0;
    for (;;) {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;  // closed
        ssize_t k = ::read(fd_.get(), buf, n);
        if (k > 0) {
            got = k;
            break;
        }
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;  // end of output (0) or EIO once no process holds the replica
    }
    releaseUse();
    return got;
}

size_t ptyHandle::writeNow(const std::string& data, size_t from, bool& broken) {
    size_t off = from;
    while (off < data.size()) {
        ssize_t k = ::write(fd_.get(), data.data() + off, data.size() - off);
        if (k > 0) {
            off += size_t(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        // EAGAIN: the terminal is full for now; anything else: it is gone.
        broken = !(k < 0 && errno == EAGAIN);
        break;
    }
    return off - from;
}

void ptyHandle::write(std::string bytes) {
    if (bytes.empty() || !acquire()) return;
    {
        std::lock_guard g(wmu_);
        if (!writing_ && pending_.empty()) {
            // The usual case, keystrokes: the terminal takes them at once.
            bool broken = false;
            size_t done = writeNow(bytes, 0, broken);
            if (done == bytes.size() || broken) {
                releaseUse();
                return;
            }
            pendingFrom_ = done;
        }
        pending_.push_back(std::move(bytes));
        if (!writing_) {
            writing_ = true;
            try {
                std::thread([self = shared_from_this()] { self->writerLoop(); }).detach();
            } catch (...) {
                writing_ = false;
                pending_.clear();
                releaseUse();
                throw;
            }
        }
    }
    releaseUse();
}

void ptyHandle::writerLoop() {
    // Finishes the queued writes in order, waiting for the terminal to take
    // them, until the queue is empty or the controller closes.
    if (!acquire()) {
        std::lock_guard g(wmu_);
        pending_.clear();
        writing_ = false;
        return;
    }
    for (;;) {
        std::unique_lock g(wmu_);
        if (pending_.empty()) {
            writing_ = false;
            break;
        }
        std::string& front = pending_.front();
        size_t from = pendingFrom_;
        g.unlock();
        // Only this task touches the front entry while writing_ is set.
        bool broken = false;
        size_t done = writeNow(front, from, broken);
        g.lock();
        pendingFrom_ += done;
        if (pendingFrom_ >= pending_.front().size()) {
            pending_.pop_front();
            pendingFrom_ = 0;
            continue;
        }
        g.unlock();
        pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {wakeRead_.get(), POLLIN, 0}};
        int r = broken ? -1 : ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR && !broken) continue;
        if (r < 0 || p[1].revents || (p[0].revents & (POLLERR | POLLNVAL | POLLHUP))) {
            g.lock();
            pending_.clear();
            pendingFrom_ = 0;
            writing_ = false;
            break;
        }
    }
    releaseUse();
}

void ptyHandle::resize(uint16_t rows, uint16_t cols) {
    if (!acquire()) return;
    winsize ws{rows, cols, 0, 0};
    ::ioctl(fd_.get(), TIOCSWINSZ, &ws);
    releaseUse();
}
