#include "proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system.h"
#if defined(__linux__)
#include <sys/auxv.h>
#endif
#if OSTREL_HAS_PIDFD
#include <sys/syscall.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace {

std::string startDir;
std::once_flag startDirOnce;

bool isExecutableFile(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<char*> cstrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

result<std::pair<pid_t, fd>> forkChild(childBody body, const void* ctx) {
    auto pipe = makePipe();
    if (!pipe) return pipe.error();
    auto& [rd, wr] = pipe.value();
    int errFd = wr.get();
    // All signals stay blocked across fork so that no handler runs in the
    // child before its dispositions are reset.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; s++)
            ::sigaction(s, &sa, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        childFailure f = body(ctx, errFd);
        (void)!::write(errFd, &f, sizeof f);
        ::_exit(127);
    }
    int forkErr = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return sysErr{"fork", forkErr};
    wr.reset();
    return std::pair{pid, std::move(rd)};
}

std::optional<childFailure> readFailure(const fd& report) {
    childFailure f;
    ssize_t n = readSome(report.get(), &f, sizeof f);
    if (n == 0) return std::nullopt;
    if (n != sizeof f) return childFailure{-1, 0};
    return f;
}

void spawnAttrClean(posix_spawnattr_t& at, short extraFlags) {
    posix_spawnattr_init(&at);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    // Signals this process ignores (SIGPIPE, SIGHUP in the service) go back to default.
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setflags(&at,
                             short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

std::optional<std::string> findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* p = ::getenv("PATH");
    return lookPath(name, p ? p : "");
}

std::optional<std::string> lookPath(const std::string& name, const std::string& path) {
    if (name.find('/') != std::string::npos) return name;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
        // An empty element means the current folder.
        std::string cand = (dir.empty() ? "." : dir) + "/" + name;
        if (isExecutableFile(cand)) return cand;
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

toolOutput runTool(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
    toolOutput res;
    auto path = findProgram(program);
    if (!path) return res;
    auto pipe = makePipe();
    if (!pipe) return res;
    auto& [rd, wr] = pipe.value();

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto av = cstrings(argv);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t at;
    short flags = 0;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    spawnAttrClean(at, flags);
    pid_t pid;
    int rc = ::posix_spawn(&pid, path->c_str(), &fa, &at, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    wr.reset();
    if (rc != 0) return res;
    res.started = true;

    char buf[65536];
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (limit.count() > 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{rd.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) {
                // Out of time: the tool is stopped and counts as failed.
                ::kill(pid, SIGKILL);
                break;
            }
        }
        ssize_t n = readSome(rd.get(), buf, sizeof buf);
        if (n <= 0) break;
        res.out.append(buf, size_t(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return res;
}

namespace {

struct detachedLaunch {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* dir;
    int nul;
};

// The middle child starts the service and ends at once, so the service is
// adopted by init and never becomes anyone's zombie.
childFailure detachedBody(const void* ctx, int&) {
    auto& l = *static_cast<const detachedLaunch*>(ctx);
    pid_t svc = ::fork();
    if (svc != 0) ::_exit(svc < 0 ? 1 : 0);
    ::setsid();
    ::dup2(l.nul, 0);
    ::dup2(l.nul, 1);
    ::dup2(l.nul, 2);
    if (::chdir(l.dir) != 0) return {0, errno};
    ::execve(l.path, l.argv, l.envp);
    return {1, errno};
}

}  // namespace

bool spawnDetached(const std::string& program, const std::vector<std::string>& args,
                   const std::string& dir, std::vector<std::string> env) {
    // Everything the children need is prepared here: after fork only
    // async-signal-safe calls.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto av = cstrings(argv);
    auto ev = cstrings(env);
    auto nul = openFile("/dev/null", O_RDWR);
    if (!nul) return false;
    detachedLaunch l{program.c_str(), av.data(), ev.data(), dir.c_str(), nul->get()};
    auto child = forkChild(detachedBody, &l);
    if (!child) return false;
    int status = 0;
    while (::waitpid(child->first, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    // The service holds the pipe until its exec: the end of the pipe without
    // a report means it started.
    return !readFailure(child->second);
}

std::vector<std::string> environmentWithout(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (char** e = environ; *e; e++) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (auto& n : names)
            drop = drop || name == n;
        if (!drop) out.emplace_back(entry);
    }
    return out;
}

void noteStartDir() {
    std::call_once(startDirOnce, [] {
        char buf[PATH_MAX];
        if (::getcwd(buf, sizeof buf)) startDir = buf;
    });
}

void keepFreedMemory() {
#if defined(__GLIBC__)
    // Output moves through large short-lived blocks: the lines of a replay,
    // a relay's batches of up to a few MiB. By default the allocator maps
    // blocks from 128 KiB on afresh and hands freed memory at the top of a
    // heap back to the system, so every replay or batch faults its pages in
    // again, which on a virtual machine costs more than the copying itself.
    // Blocks below 2 MiB come from the heap and up to 16 MiB stay free in
    // each heap for reuse; a session's full 2 MiB ring is still mapped on its
    // own and goes back to the system when the session ends.
    (void)::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    (void)::mallopt(M_MMAP_THRESHOLD, 2 << 20);
#endif
}

std::optional<std::string> exePath() {
    noteStartDir();
    std::string p;
#if defined(__linux__)
    // The file name that execve was given, as the kernel left it for us.
    if (auto fn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) p = fn;
#elif defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) == 0) p = buf.c_str();
#endif
    if (p.empty()) return std::nullopt;
    if (p[0] == '/') return p;
    if (startDir.empty()) return std::nullopt;
    if (p.size() > 2 && p.compare(0, 2, "./") == 0) p.erase(0, 2);
    return startDir + "/" + p;
}

std::string processName(pid_t pid) {
#if defined(__linux__)
    auto text = readFile("/proc/" + std::to_string(pid) + "/comm");
    if (!text) return "";
    std::string name = *text;
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
#else
    (void)pid;
    return "";
#endif
}

void returnFreedMemory() {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

result<fd> exitNotice(pid_t pid) {
#if OSTREL_HAS_PIDFD
    int pfd = int(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by definition
    if (pfd >= 0) return fd(pfd);
#endif
    // No process descriptor: a thread waits without reaping and writes to a
    // pipe, which then stays readable.
    auto p = makePipe();
    if (!p) return p.error();
    try {
        std::thread([pid, w = std::move(p->second)] {
            siginfo_t info{};
            while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            (void)!::write(w.get(), "x", 1);
        }).detach();
    } catch (const std::system_error& e) {
        return sysErr{"thread", e.code().value()};
    }
    return std::move(p->first);
}

result<fd> exitNoticeAny(pid_t pid) {
#if OSTREL_HAS_PIDFD
    int pfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) return fd(pfd);
#endif
    // Not a child: nothing to wait on but its existence, looked at ten times
    // a second.
    auto p = makePipe();
    if (!p) return p.error();
    try {
        std::thread([pid, w = std::move(p->second)] {
            while (::kill(pid, 0) == 0 || errno != ESRCH)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            (void)!::write(w.get(), "x", 1);
        }).detach();
    } catch (const std::system_error& e) {
        return sysErr{"thread", e.code().value()};
    }
    return std::move(p->first);
}

bool hasEnded(pid_t pid) {
    siginfo_t info{};
    info.si_pid = 0;
    int rc = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | WNOHANG);
    return rc != 0 || info.si_pid != 0;
}

int exitCodeOf(pid_t pid) {
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
    }
    return rc == 0 && info.si_code == CLD_EXITED ? info.si_status : -1;
}

int exitSignalOf(pid_t pid) {
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | WNOHANG)) < 0 &&
           errno == EINTR) {
    }
    bool bySignal =
        rc == 0 && info.si_pid != 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
    return bySignal ? info.si_status : 0;
}

void reapEnded(pid_t pid) {
    while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
}

std::optional<fd> processHandle(pid_t pid) {
#if OSTREL_HAS_PIDFD
    int pfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) return fd(pfd);
#else
    (void)pid;
#endif
    return std::nullopt;
}

childNow childByHandle(const fd& handle, pid_t pid) {
    siginfo_t info{};
    info.si_pid = 0;
    int rc;
    do {
#if OSTREL_HAS_PIDFD
        if (handle.valid())
            rc = ::waitid(P_PIDFD, id_t(handle.get()), &info, WEXITED | WNOWAIT | WNOHANG);
        else
#endif
            rc = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    (void)handle;
    childNow out;
    if (rc != 0) return out;
    if (info.si_pid == 0) {
        out.state = childNow::running;
        return out;
    }
    out.state = childNow::ended;
    // The wait status waitpid would give.
    if (info.si_code == CLD_EXITED)
        out.status = (info.si_status & 0xff) << 8;
    else
        out.status = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    return out;
}

std::optional<std::vector<pid_t>> ownChildren() {
#if OSTREL_HAS_PROC_CHILDREN
    // Every thread's children; the keeper, the one caller, has one thread.
    std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
    fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.valid()) return std::nullopt;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(f.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, size_t(n));
    if (n < 0) return std::nullopt;
    std::vector<pid_t> out;
    long v = 0;
    bool in = false;
    for (char c : text + " ") {
        if (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            in = true;
        } else if (in) {
            out.push_back(pid_t(v));
            v = 0;
            in = false;
        }
    }
    return out;
#else
    return std::nullopt;
#endif
}

result<pid_t> spawnWithDescriptor(const std::string& program, const std::vector<std::string>& args,
                                  int pass, int at) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto av = cstrings(argv);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pass, at);
    posix_spawnattr_t attr;
    short flags = 0;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    posix_spawn_file_actions_addinherit_np(&fa, 2);
#endif
    spawnAttrClean(attr, flags);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return sysErr{"posix_spawn " + program, rc};
    return pid;
}

std::string ownProgram() {
#if OSTREL_HAS_PROC_SELF_EXE
    return "/proc/self/exe";
#else
    return exePath().value_or("");
#endif
}
