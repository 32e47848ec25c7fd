/*
 * Gives the benchmark its clock arithmetic, its child processes and its waiting, with failures
 * reaching callers as benchError. Writes, piped starts and line reads are passed on to the kit,
 * while children on a pseudo-terminal are started here with openpty and posix_spawn. runProgram
 * builds on startPiped and polls for the exit; waitAllEnded polls a whole list of processes.
 * Deadlines are absolute points on a steady clock, so one deadline can be handed through several
 * calls without being stretched.
 */
#include "harness.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

timePoint after(double seconds) {
    return benchClock::now() +
           std::chrono::duration_cast<benchClock::duration>(std::chrono::duration<double>(seconds));
}

double secondsSince(timePoint t) {
    return std::chrono::duration<double>(benchClock::now() - t).count();
}

namespace {

[[noreturn]] void failedStart(const char* what) {
    throw benchError(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

void writeAll(int fd, std::string_view data, timePoint deadline) {
    if (kit::writeAll(fd, data, deadline)) return;
    // Both lines read the errno left by kit::writeAll, so no other call may come between.
    if (errno == ETIMEDOUT) throw benchError("write timed out");
    throw benchError(std::string("write: ") + std::strerror(errno));
}

pipedChild startPiped(const std::vector<std::string>& argv,
                      const std::vector<std::string>& envUnset) {
    pipedChild c;
    try {
        c = kit::startPiped(
            argv,
            {.env = kit::environmentWithout(envUnset), .ownGroup = true, .quietErrors = true});
    } catch (const std::runtime_error& e) {
        throw benchError(e.what());
    }
    ::fcntl(c.in.get(), F_SETFL, O_NONBLOCK);
    return c;
}

ptyChild startOnPty(const std::vector<std::string>& argv, bool keepReplica) {
    // posix_spawn takes char* rather than const char*, so args points into this copy, which must
    // stay unchanged until the spawn.
    std::vector<std::string> strings = argv;
    std::vector<char*> args;
    for (auto& s : strings)
        args.push_back(s.data());
    args.push_back(nullptr);
    int ctl = -1, rep = -1;
    winsize ws{24, 80, 0, 0};
    if (::openpty(&ctl, &rep, nullptr, nullptr, &ws) != 0) failedStart("openpty");
    // Owned at once, so that the throws further down close both ends.
    ownedFd controller(ctl), replica(rep);
    ::fcntl(ctl, F_SETFD, FD_CLOEXEC);
    ::fcntl(rep, F_SETFD, FD_CLOEXEC);
    char name[128];
    if (::ptsname_r(ctl, name, sizeof name) != 0) failedStart("ptsname_r");
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) failedStart("pipe");
    ownedFd execR(p[0]), execW(p[1]);

    // A new session whose first terminal (opened as standard input) becomes
    // its controlling terminal; default signal handling and an empty mask.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&files, 0, 1);
    posix_spawn_file_actions_adddup2(&files, 0, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    // Ignored signals and the mask survive exec, and main ignores SIGPIPE; without this reset the
    // child would inherit that.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = -1;
    int e = ::posix_spawn(&pid, args[0], &files, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error instead of setting errno, which failedStart reads.
    if (e != 0) {
        errno = e;
        failedStart(("exec " + argv[0]).c_str());
    }
    // The write end closes at exec: end of file means the command runs.
    execW.reset();
    // Our own write end had to be closed first, or this read would wait for ever.
    char c;
    while (::read(execR.get(), &c, 1) < 0 && errno == EINTR) {
    }
    ptyChild out;
    out.pid = pid;
    out.controller = std::move(controller);
    // Otherwise the replica closes on return, so the controller sees the hang-up once the child's
    // side is gone.
    if (keepReplica) out.replica = std::move(replica);
    return out;
}

int runProgram(const std::vector<std::string>& argv, double timeout) {
    pipedChild c = startPiped(argv);
    c.in.reset();
    c.out.reset();
    timePoint deadline = after(timeout);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        // Exit status 3 gives 3; death by a signal gives -1, as does a failed wait.
        if (r == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        // Tested after waitpid, so a program that has already ended is still reported as ended.
        if (benchClock::now() >= deadline) {
            endChild(c.pid);
            throw benchError(argv[0] + " did not end in time");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::string_view lineReader::next(timePoint deadline) {
    if (auto l = in_.next(deadline)) return *l;
    throw benchError(in_.ended() ? "the stream ended" : "timed out waiting for a line");
}

bool waitAllEnded(std::vector<pid_t> pids, timePoint deadline) {
    for (;;) {
        // pids is our own copy and shrinks as processes end; an empty list succeeds at once, even
        // past the deadline.
        std::erase_if(pids, [](pid_t p) { return !kit::alive(p); });
        if (pids.empty()) return true;
        if (benchClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}
