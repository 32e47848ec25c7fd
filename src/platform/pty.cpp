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

#include "system.h"
#if OSTREL_HAS_CLOSE_RANGE
#include <sys/syscall.h>
#endif

#include <cerrno>

namespace {

#if OSTREL_HAS_SPAWN_SESSION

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
#if OSTREL_HAS_CLOSE_RANGE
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
#if OSTREL_HAS_ATOMIC_CLOEXEC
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
#if OSTREL_HAS_SPAWN_SESSION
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

void setWindowSize(int controller, uint16_t rows, uint16_t cols) {
    winsize ws{rows, cols, 0, 0};
    ::ioctl(controller, TIOCSWINSZ, &ws);
}

pid_t foregroundGroup(int controller) {
    return ::tcgetpgrp(controller);
}
