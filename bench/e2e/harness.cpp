#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

timePoint after(double seconds) {
    return benchClock::now() +
           std::chrono::duration_cast<benchClock::duration>(std::chrono::duration<double>(seconds));
}

double secondsSince(timePoint t) {
    return std::chrono::duration<double>(benchClock::now() - t).count();
}

ownedFd& ownedFd::operator=(ownedFd&& o) noexcept {
    if (this != &o) {
        reset();
        n_ = o.release();
    }
    return *this;
}

int ownedFd::release() {
    int n = n_;
    n_ = -1;
    return n;
}

void ownedFd::reset() {
    if (n_ >= 0) ::close(n_);
    n_ = -1;
}

namespace {

int msUntil(timePoint deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - benchClock::now());
    return int(std::clamp<long>(left.count() + 1, 0, 1000));
}

// argv and envp as C arrays, built before fork so the child only calls
// async-signal-safe functions.
struct cArgs {
    std::vector<std::string> strings;
    std::vector<char*> ptrs;
    explicit cArgs(std::vector<std::string> s) : strings(std::move(s)) {
        for (auto& x : strings)
            ptrs.push_back(x.data());
        ptrs.push_back(nullptr);
    }
};

cArgs environmentWithout(const std::vector<std::string>& unset) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string_view v(*e);
        bool drop = false;
        for (auto& name : unset)
            if (v.size() > name.size() && v.substr(0, name.size()) == name && v[name.size()] == '=')
                drop = true;
        if (!drop) env.emplace_back(v);
    }
    return cArgs(std::move(env));
}

// In a new child: default handling for the signals the benchmark ignores or
// blocks, and an empty mask. Only async-signal-safe calls.
void defaultSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void failedStart(const char* what) {
    throw benchError(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

void writeAll(int fd, std::string_view data, timePoint deadline) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (benchClock::now() >= deadline) throw benchError("write timed out");
            ::poll(&p, 1, msUntil(deadline));
            continue;
        }
        throw benchError(std::string("write: ") + std::strerror(errno));
    }
}

bool waitReadable(int fd, timePoint deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, msUntil(deadline));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (benchClock::now() >= deadline) return false;
    }
}

pipedChild startPiped(const std::vector<std::string>& argv,
                      const std::vector<std::string>& envUnset) {
    cArgs args(argv);
    cArgs env = environmentWithout(envUnset);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) failedStart("pipe");
    ownedFd inR(in[0]), inW(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) failedStart("pipe");
    ownedFd outR(out[0]), outW(out[1]);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) failedStart("open /dev/null");
    ownedFd nullFd(null);
    pid_t pid = ::fork();
    if (pid < 0) failedStart("fork");
    if (pid == 0) {
        ::setpgid(0, 0);
        defaultSignals();
        ::dup2(inR.get(), 0);
        ::dup2(outW.get(), 1);
        ::dup2(nullFd.get(), 2);
        ::execve(args.ptrs[0], args.ptrs.data(), env.ptrs.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::fcntl(inW.get(), F_SETFL, O_NONBLOCK);
    pipedChild c;
    c.pid = pid;
    c.in = std::move(inW);
    c.out = std::move(outR);
    return c;
}

ptyChild startOnPty(const std::vector<std::string>& argv, bool keepReplica) {
    cArgs args(argv);
    int ctl = -1, rep = -1;
    winsize ws{24, 80, 0, 0};
    if (::openpty(&ctl, &rep, nullptr, nullptr, &ws) != 0) failedStart("openpty");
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
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = -1;
    int e = ::posix_spawn(&pid, args.ptrs[0], &files, &attr, args.ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (e != 0) {
        errno = e;
        failedStart(("exec " + argv[0]).c_str());
    }
    // The write end closes at exec: end of file means the command runs.
    execW.reset();
    char c;
    while (::read(execR.get(), &c, 1) < 0 && errno == EINTR) {
    }
    ptyChild out;
    out.pid = pid;
    out.controller = std::move(controller);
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
        if (r == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (benchClock::now() >= deadline) {
            endChild(c.pid);
            throw benchError(argv[0] + " did not end in time");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void endChild(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool reapBy(pid_t pid, timePoint deadline) {
    for (;;) {
        pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (benchClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; i++)
        t[uint8_t(alphabet[i])] = int8_t(i);
    return t;
}
constexpr auto table = decodeTable();

}  // namespace

std::string b64encode(std::string_view in) {
    std::string out((in.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    auto p = reinterpret_cast<const uint8_t*>(in.data());
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t n = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        o[0] = alphabet[n >> 18];
        o[1] = alphabet[n >> 12 & 63];
        o[2] = alphabet[n >> 6 & 63];
        o[3] = alphabet[n & 63];
        o += 4;
    }
    if (size_t rest = in.size() - i) {
        uint32_t n = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
        o[0] = alphabet[n >> 18];
        o[1] = alphabet[n >> 12 & 63];
        if (rest == 2) o[2] = alphabet[n >> 6 & 63];
    }
    return out;
}

void b64decodeAppend(std::string_view text, std::string& out) {
    size_t groups = text.size() / 4;
    size_t at = out.size();
    out.resize(at + groups * 3);
    char* o = out.data() + at;
    auto t = reinterpret_cast<const uint8_t*>(text.data());
    size_t produced = 0;
    for (size_t g = 0; g < groups; g++, t += 4) {
        int a = table[t[0]], b = table[t[1]], c = table[t[2]], d = table[t[3]];
        if ((a | b | c | d) >= 0) {
            uint32_t n = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
            o[0] = char(n >> 16);
            o[1] = char(n >> 8);
            o[2] = char(n);
            o += 3;
            produced += 3;
            continue;
        }
        // The padded last group.
        if (a < 0 || b < 0) break;
        uint32_t n = uint32_t(a) << 18 | uint32_t(b) << 12;
        *o++ = char(n >> 16);
        produced++;
        if (c >= 0) {
            n |= uint32_t(c) << 6;
            *o++ = char(n >> 8);
            produced++;
        }
        break;
    }
    out.resize(at + produced);
}

std::string_view lineReader::next(timePoint deadline) {
    size_t scanned = start_;
    for (;;) {
        if (auto* nl =
                static_cast<char*>(std::memchr(buf_.data() + scanned, '\n', end_ - scanned))) {
            std::string_view line(buf_.data() + start_, size_t(nl - (buf_.data() + start_)));
            start_ = size_t(nl - buf_.data()) + 1;
            return line;
        }
        scanned = end_;
        if (start_ > 0 && (end_ == buf_.size() || start_ == end_)) {
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            scanned -= start_;
            start_ = 0;
        }
        if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
        if (!waitReadable(fd_, deadline)) throw benchError("timed out waiting for a line");
        ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) throw benchError("the stream ended");
        end_ += size_t(n);
    }
}

std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> f;
    for (;;) {
        size_t t = line.find('\t');
        f.push_back(line.substr(0, t));
        if (t == std::string_view::npos) return f;
        line.remove_prefix(t + 1);
    }
}

procUsage usageOf(pid_t pid) {
    procUsage u;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
    }
    std::ifstream r("/proc/" + std::to_string(pid) + "/smaps_rollup");
    while (std::getline(r, line))
        if (line.rfind("Pss:", 0) == 0) u.pssKiB = std::atol(line.c_str() + 4);
    return u;
}

namespace {

// The state letter and parent from /proc/PID/stat; state 0 when unreadable.
std::pair<char, pid_t> statOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    int f = ::open(path, O_RDONLY | O_CLOEXEC);
    if (f < 0) return {0, 0};
    char buf[512];
    ssize_t n = ::read(f, buf, sizeof buf - 1);
    ::close(f);
    if (n <= 0) return {0, 0};
    buf[n] = 0;
    const char* close = std::strrchr(buf, ')');
    if (!close || close[1] == 0) return {0, 0};
    char state = close[2];
    pid_t parent = pid_t(std::atol(close + 4));
    return {state, parent};
}

std::vector<pid_t> allProcesses() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        if (end && *end == 0 && v > 0) out.push_back(pid_t(v));
    }
    ::closedir(d);
    return out;
}

}  // namespace

bool hasEnded(pid_t pid) {
    char s = statOf(pid).first;
    return s == 0 || s == 'Z' || s == 'X';
}

bool waitAllEnded(std::vector<pid_t> pids, timePoint deadline) {
    for (;;) {
        std::erase_if(pids, hasEnded);
        if (pids.empty()) return true;
        if (benchClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

std::vector<pid_t> processesWithArg(std::string_view needle, bool whole) {
    std::vector<pid_t> out;
    for (pid_t p : allProcesses()) {
        if (p == ::getpid()) continue;
        std::ifstream f("/proc/" + std::to_string(p) + "/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(f, arg, '\0')) {
            if (whole ? arg == needle : arg.find(needle) != std::string::npos) {
                out.push_back(p);
                break;
            }
        }
    }
    return out;
}

std::vector<pid_t> childrenOf(const std::vector<pid_t>& parents) {
    std::vector<pid_t> out;
    for (pid_t p : allProcesses()) {
        auto [state, parent] = statOf(p);
        if (state != 0 && std::find(parents.begin(), parents.end(), parent) != parents.end())
            out.push_back(p);
    }
    return out;
}

std::string selfPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw benchError("cannot read /proc/self/exe");
    return std::string(buf, size_t(n));
}

double median(std::vector<double> v) {
    std::erase_if(v, [](double x) { return std::isnan(x); });
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double percentile(std::vector<double> v, double p) {
    std::erase_if(v, [](double x) { return std::isnan(x); });
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t rank = size_t(std::ceil(p / 100.0 * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}
