#include "testkit/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

namespace kit {

namespace {

// The temporary folders alive now.
std::mutex tempMu;
std::set<std::string> temps;

// ---- the guard ----
//
// A process that outlives this one: it is told each temporary folder made
// ("+PATH") and removed ("-PATH") on a socket, and when that ends, which is
// when this process has ended however it ended (also by SIGKILL, which no
// destructor sees), it kills every process whose arguments name a folder
// still listed (services, keepers, tmux servers and their children) and
// removes those folders. A program whose folders were all removed leaves it
// nothing to do. It is no child of this one, so a kill of this process's tree
// does not reach it.

// What the guard holds; static, since after fork in a program with threads
// it may not allocate.
constexpr size_t guardBytes = 1 << 18;
constexpr size_t guardFolders = 1024;
char guardText[guardBytes];
char* guardArgv[guardFolders + 8];

// The processes that name a folder and everything below them, found in one
// listing and killed until none is left. The guard's own shell and its
// subshells are left out by their name, ps and awk below them with them; the
// folders go to awk through its environment.
const char guardScript[] =
    "for pass in 1 2 3 4 5; do\n"
    "  pids=$(ps -ww -eo pid=,ppid=,args= | FOLDERS=\"$*\" awk '\n"
    "    BEGIN { n = split(ENVIRON[\"FOLDERS\"], d, \" \") }\n"
    "    index($0, \"ostrel-kit-guard\") { next }\n"
    "    { up[$1] = $2; for (i = 1; i <= n; i++) if (index($0, d[i])) hit[$1] = 1 }\n"
    "    END {\n"
    "      do { more = 0; for (p in up) if (!(p in hit) && (up[p] in hit)) { hit[p] = 1; more = 1 "
    "} }\n"
    "      while (more)\n"
    "      for (p in hit) print p\n"
    "    }')\n"
    "  [ -n \"$pids\" ] || break\n"
    "  kill -9 $pids 2>/dev/null\n"
    "  sleep 0.1\n"
    "done\n"
    "rm -rf \"$@\"\n";

// The guard's life after fork: only async-signal-safe calls until the exec.
[[noreturn]] void guardRun(int in) {
    size_t used = 0;
    for (;;) {
        ssize_t n = ::read(in, guardText + used, guardBytes - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += size_t(n);
    }
    // Each "+PATH" line whose "-PATH" did not follow names a folder left.
    int found = 0;
    guardArgv[found++] = const_cast<char*>("sh");
    guardArgv[found++] = const_cast<char*>("-c");
    guardArgv[found++] = const_cast<char*>(guardScript);
    guardArgv[found++] = const_cast<char*>("ostrel-kit-guard");
    int first = found;
    for (size_t at = 0; at < used;) {
        size_t end = at;
        while (end < used && guardText[end] != '\n')
            end++;
        if (end == used) break;  // a line cut short
        guardText[end] = '\0';
        char* line = guardText + at;
        at = end + 1;
        if (line[0] == '+' && found < int(guardFolders) + first) {
            guardArgv[found++] = line + 1;
        } else if (line[0] == '-') {
            for (int i = first; i < found; i++)
                if (guardArgv[i] && std::strcmp(guardArgv[i], line + 1) == 0)
                    guardArgv[i] = nullptr;
        }
    }
    int kept = first;
    for (int i = first; i < found; i++)
        if (guardArgv[i]) guardArgv[kept++] = guardArgv[i];
    guardArgv[kept] = nullptr;
    if (kept > first) ::execv("/bin/sh", guardArgv);
    ::_exit(0);
}

// Our end of the socket to the guard, started at the first use; -1 when it
// could not be started.
int guardSocket() {
    static int fd = [] {
        int p[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return -1;
        ::shutdown(p[1], SHUT_RD);
        pid_t first = ::fork();
        if (first < 0) {
            ::close(p[0]);
            ::close(p[1]);
            return -1;
        }
        if (first == 0) {
            // The guard's parent ends at once, so init (or the nearest
            // subreaper) takes the guard over.
            if (::fork() != 0) ::_exit(0);
            ::setsid();
            for (int s : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE})
                ::signal(s, SIG_IGN);
            // Nothing of this process stays open in the guard but its end of
            // the socket: not our end (the guard would never see it close),
            // not the standard streams a test runner waits on.
            ::close(p[1]);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(p[0], 3);
            for (int i = 0; i < 3; i++)
                ::dup2(null, i);
            if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
                for (int i = 4; i < 4096; i++)
                    ::close(i);
            guardRun(3);
        }
        ::close(p[0]);
        while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
        }
        return p[1];
    }();
    return fd;
}

// Called with tempMu held, so lines never interleave. A guard that is gone
// or not reading costs the line, never a signal or a wait.
void tellGuard(char what, const std::string& path) {
    int fd = guardSocket();
    if (fd < 0) return;
    std::string line = what + path + "\n";
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

std::string readFileText(const std::string& path) {
    std::string out;
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both stop here, keeping what was read so far.
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(f);
    return out;
}

void writeFileText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

tempDir::tempDir(const std::string& tag) {
    std::string t = "/tmp/ostrel-" + tag + "-XXXXXX";
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path_ = t;
    std::lock_guard l(tempMu);
    tellGuard('+', path_);
    temps.insert(path_);
}

tempDir::~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::lock_guard l(tempMu);
    tellGuard('-', path_);
    temps.erase(path_);
}

void removeTempDirs() {
    std::lock_guard l(tempMu);
    for (auto& t : temps) {
        std::error_code ec;
        std::filesystem::remove_all(t, ec);
    }
}

}  // namespace kit
