#include "testkit/child.h"

#include <fcntl.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kit {

namespace {

// Strings as a null-terminated array of C strings, built before fork so that
// the child only makes async-signal-safe calls.
struct cArgs {
    std::vector<std::string> strings;
    std::vector<char*> ptrs;
    // The pointers lead into the strings held here, so strings must not change afterwards, and a
    // copy of the struct would still point into the original.
    explicit cArgs(std::vector<std::string> s) : strings(std::move(s)) {
        for (auto& x : strings)
            ptrs.push_back(x.data());
        ptrs.push_back(nullptr);
    }
};

[[noreturn]] void failedStart(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::string hostBin() {
    return OSTREL_HOST_BIN;
}

std::string selfPath() {
    char buf[4096];
    // readlink adds no terminating null, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

pipedChild startPiped(const std::vector<std::string>& argv, const childSetup& how) {
    cArgs args(argv);
    cArgs env(how.env);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) failedStart("pipe");
    ownedFd inR(in[0]), inW(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) failedStart("pipe");
    ownedFd outR(out[0]), outW(out[1]);
    ownedFd null;
    if (how.quietErrors) {
        null = ownedFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (null.get() < 0) failedStart("open /dev/null");
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) failedStart("fork");
    if (pid == 0) {
#if defined(__linux__)
        // A parent that ended before the prctl took effect sends nothing.
        if (how.diesWithUs && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent))
            ::_exit(127);
#endif
        if (how.ownGroup) {
            ::setpgid(0, 0);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
                ::sigaction(s, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
        }
        ::dup2(inR.get(), 0);
        ::dup2(outW.get(), 1);
        if (how.quietErrors) ::dup2(null.get(), 2);
        if (how.env.empty())
            ::execv(args.ptrs[0], args.ptrs.data());
        else
            ::execve(args.ptrs[0], args.ptrs.data(), env.ptrs.data());
        ::_exit(127);
    }
    if (how.ownGroup) ::setpgid(pid, pid);
    pipedChild c;
    c.pid = pid;
    c.in = std::move(inW);
    c.out = std::move(outR);
    return c;
}

std::string inPath(const std::string& name) {
    const char* p = std::getenv("PATH");
    std::string dirs = p ? p : "/usr/bin:/bin";
    for (size_t at = 0; at < dirs.size();) {
        size_t end = std::min(dirs.find(':', at), dirs.size());
        std::string full = dirs.substr(at, end - at) + "/" + name;
        if (end > at && ::access(full.c_str(), X_OK) == 0) return full;
        at = end + 1;
    }
    return "";
}

std::vector<std::string> environmentWithout(const std::vector<std::string>& names) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string_view v(*e);
        bool drop = false;
        // Requiring '=' right after the name keeps "HOME" from also dropping "HOMEPAGE=x".
        for (auto& name : names)
            if (v.size() > name.size() && v.starts_with(name) && v[name.size()] == '=') drop = true;
        if (!drop) env.emplace_back(v);
    }
    return env;
}

bool reapBy(pid_t pid, timePoint deadline, int* status) {
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status) *status = r == pid ? st : 0;
            return true;
        }
        // Checked after waitpid, so a deadline already past still gives one look at the child.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void endChild(pid_t pid) {
    // The default pid of -1 must stop here: negated it would signal process 1, and as it stands
    // every process we may signal.
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace kit
