#include "stress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base64.h"
#include "json.h"

namespace st {

// Plain read(2): a process that vanishes mid-read gives an error, never an
// exception from a stream.
std::string procText(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

namespace {

std::mutex logMu;
std::atomic<int> violations{0};
clk::time_point started = clk::now();

// The temporary folders alive now, removed also when the program is interrupted.
std::mutex tempMu;
std::set<std::string> temps;

void removeTemps() {
    std::lock_guard l(tempMu);
    for (auto& t : temps) {
        std::error_code ec;
        std::filesystem::remove_all(t, ec);
    }
}

// Pids of the children this program waits for itself; reapStrays leaves them.
std::mutex managedMu;
std::set<pid_t> managed;

// State, parent and process group from /proc/PID/stat.
struct statLine {
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
};
std::optional<statLine> readStat(pid_t pid) {
    std::string s = procText("/proc/" + std::to_string(pid) + "/stat");
    auto p = s.rfind(')');
    if (p == std::string::npos) return std::nullopt;
    std::istringstream in(s.substr(p + 1));
    statLine st;
    in >> st.state >> st.ppid >> st.pgrp;
    if (!in) return std::nullopt;
    return st;
}

std::vector<pid_t> allPids() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
            out.push_back(pid_t(std::stol(name)));
    }
    return out;
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::istringstream f(procText(it->path() / "children"));
        pid_t c;
        while (f >> c)
            out.push_back(c);
    }
    return out;
}

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Fills out with the stream bytes from offset pos on.
void fillStream(uint64_t seed, int64_t pos, char* out, size_t n) {
    uint64_t base = seed * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    while (i < n) {
        int64_t k = pos + int64_t(i);
        uint64_t w = mix(base + uint64_t(k >> 3));
        for (int b = int(k & 7); b < 8 && i < n; b++, i++)
            out[i] = char(0x21 + ((w >> (b * 8)) & 0xff) % 94);
    }
}

void writeAllFd(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ::_exit(120);
        p += w;
        n -= size_t(w);
    }
}

}  // namespace

bool privateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

options setup(int argc, char** argv) {
    options o;
    o.seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
#ifdef OSTREL_HOST_BIN
    o.host = OSTREL_HOST_BIN;
#endif
    if (const char* h = std::getenv("OSTREL_HOST"); h && *h) o.host = h;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--long")
            o.full = true;
        else if (a == "--host" && i + 1 < argc)
            o.host = argv[++i];
        else if (a == "--seed" && i + 1 < argc)
            o.seed = std::stoull(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            o.only = argv[++i];
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Orphans of what we start (a killed service's children, daemons that a
    // session left behind) come to us, so the end of the run can remove them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Interrupts are taken by one thread, which cleans up and ends the program.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        sigwait(&set, &sig);
        std::fprintf(stderr, "interrupted (signal %d): cleaning up\n", sig);
        killDescendants();
        removeTemps();
        ::_exit(130);
    }).detach();
    // Whatever ends the program, nothing it started stays behind.
    std::set_terminate([] {
        std::fprintf(stderr, "terminating: cleaning up\n");
        killDescendants();
        removeTemps();
        std::abort();
    });
    started = clk::now();
    std::printf("host: %s\nseed: %llu\nrun: %s\n", o.host.c_str(), (unsigned long long)o.seed,
                o.full ? "long" : "short");
    std::fflush(stdout);
    return o;
}

double elapsed() {
    return std::chrono::duration<double, std::milli>(clk::now() - started).count();
}

void violation(const std::string& what) {
    // Past the first hundred, violations are only counted.
    if (++violations > 100) return;
    std::lock_guard l(logMu);
    std::printf("[%8.1fs] VIOLATION: %s\n", elapsed() / 1000, what.c_str());
    std::fflush(stdout);
}

int violationCount() {
    return violations.load();
}

void figure(const std::string& name, const std::string& value) {
    std::lock_guard l(logMu);
    std::printf("  %-44s %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
}

void note(const std::string& text) {
    std::lock_guard l(logMu);
    std::printf("[%8.1fs] %s\n", elapsed() / 1000, text.c_str());
    std::fflush(stdout);
}

int finish(const std::string& program) {
    killDescendants();
    int n = violations.load();
    std::printf("%s: %s (%d violation%s, %.0f s)\n", program.c_str(), n ? "FAIL" : "PASS", n,
                n == 1 ? "" : "s", elapsed() / 1000);
    std::fflush(stdout);
    return n ? 1 : 0;
}

// --- checkable output ---------------------------------------------------------

std::string streamBytes(uint64_t seed, int64_t pos, size_t n) {
    std::string s(n, '\0');
    fillStream(seed, pos, s.data(), n);
    return s;
}

uint8_t streamByte(uint64_t seed, int64_t k) {
    char c;
    fillStream(seed, k, &c, 1);
    return uint8_t(c);
}

int64_t firstMismatch(uint64_t seed, int64_t pos, std::string_view data) {
    char want[4096];
    for (size_t i = 0; i < data.size(); i += sizeof want) {
        size_t n = std::min(sizeof want, data.size() - i);
        fillStream(seed, pos + int64_t(i), want, n);
        if (std::memcmp(want, data.data() + i, n) != 0) {
            for (size_t j = 0; j < n; j++)
                if (want[j] != data[i + j]) return pos + int64_t(i + j);
        }
    }
    return -1;
}

std::string echoReadyPath(const std::string& counterFile, int slot) {
    return counterFile + "." + std::to_string(slot) + ".ready";
}

bool producerMode(int argc, char** argv) {
    return argc >= 2 && std::string_view(argv[1]) == "--produce";
}

std::vector<std::string> producerArgv(uint64_t seed, int64_t length, int64_t rate, int code,
                                      const std::string& counterFile, int slot) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    return {self,
            "--produce",
            std::to_string(seed),
            std::to_string(length),
            std::to_string(rate),
            std::to_string(code),
            counterFile,
            std::to_string(slot)};
}

int produce(int argc, char** argv) {
    if (argc < 8) return 125;
    uint64_t seed = std::stoull(argv[2]);
    int64_t length = std::stoll(argv[3]);
    int64_t rate = std::stoll(argv[4]);
    int code = std::stoi(argv[5]);
    int slot = std::stoi(argv[7]);
    std::atomic<int64_t>* counter = nullptr;
    int cf = ::open(argv[6], O_RDWR | O_CLOEXEC);
    if (cf >= 0) {
        void* p = ::mmap(nullptr, size_t(slot + 1) * 8, PROT_READ | PROT_WRITE, MAP_SHARED, cf, 0);
        if (p != MAP_FAILED) counter = static_cast<std::atomic<int64_t>*>(p) + slot;
    }
    // Raw mode: the terminal passes every byte unchanged (no CR before LF, no echo).
    termios t{};
    if (::tcgetattr(1, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(1, TCSANOW, &t);
    }
    if (rate < 0) {
        // Echo: the front end starts writing once the ready file exists,
        // since input that arrived before raw mode would have been echoed.
        int rf = ::open(echoReadyPath(argv[6], slot).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (rf >= 0) ::close(rf);
        char in[65536];
        int64_t done = 0;
        while (done < length) {
            ssize_t n = ::read(0, in, sizeof in);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 121;
            writeAllFd(1, in, size_t(n));
            done += n;
            if (counter) counter->store(done, std::memory_order_release);
        }
        return code;
    }
    auto t0 = clk::now();
    char buf[16384];
    int64_t pos = 0;
    while (pos < length) {
        size_t n = size_t(std::min<int64_t>(sizeof buf, length - pos));
        if (rate > 0) {
            n = std::min<size_t>(n, size_t(std::min<int64_t>(4096, rate / 10 + 1)));
            auto due = t0 + std::chrono::microseconds(pos * 1000000 / rate);
            std::this_thread::sleep_until(due);
        }
        fillStream(seed, pos, buf, n);
        writeAllFd(1, buf, n);
        pos += int64_t(n);
        if (counter) counter->store(pos, std::memory_order_release);
    }
    return code;
}

counters::counters(const std::string& path, int slots) : path_(path), slots_(slots) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, off_t(slots) * 8) != 0) throw std::runtime_error("counters");
    void* p = ::mmap(nullptr, size_t(slots) * 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    p_ = static_cast<std::atomic<int64_t>*>(p);
}

counters::~counters() {
    ::munmap(p_, size_t(slots_) * 8);
}

int64_t counters::get(int slot) const {
    return p_[slot].load(std::memory_order_acquire);
}

// --- processes ----------------------------------------------------------------

child::child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int inP[2], outP[2];
    if (::pipe2(inP, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(outP, O_CLOEXEC) != 0) {
        ::close(inP[0]);
        ::close(inP[1]);
        throw std::runtime_error("pipe");
    }
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a)
        av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e)
        ev.push_back(s.data());
    ev.push_back(nullptr);
    std::lock_guard l(managedMu);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(inP[0], 0);
        ::dup2(outP[1], 1);
        if (env.empty())
            ::execv(av[0], av.data());
        else
            ::execve(av[0], av.data(), ev.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    managed.insert(pid_);
    ::close(inP[0]);
    ::close(outP[1]);
    in_ = inP[1];
    out_ = outP[0];
}

child::~child() {
    if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    {
        std::lock_guard l(managedMu);
        managed.erase(pid_);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

void child::closeIn() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

int child::wait(ms timeout) {
    auto end = clk::now() + timeout;
    while (!reaped_) {
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            break;
        }
        if (clk::now() >= end) return -1;
        std::this_thread::sleep_for(5ms);
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return 128 + WTERMSIG(status_);
}

bool child::running() {
    return wait(0ms) == -1;
}

void child::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

void reapStrays() {
    std::lock_guard l(managedMu);
    for (pid_t c : childrenOf(::getpid())) {
        if (managed.count(c)) continue;
        auto s = readStat(c);
        if (s && s->state == 'Z') ::waitpid(c, nullptr, WNOHANG);
    }
}

std::vector<pid_t> descendants() {
    std::map<pid_t, std::vector<pid_t>> kids;
    for (pid_t p : allPids())
        if (auto s = readStat(p)) kids[s->ppid].push_back(p);
    std::vector<pid_t> out, stack{::getpid()};
    while (!stack.empty()) {
        pid_t p = stack.back();
        stack.pop_back();
        for (pid_t c : kids[p]) {
            out.push_back(c);
            stack.push_back(c);
        }
    }
    return out;
}

void killDescendants() {
    for (int round = 0; round < 20; round++) {
        auto d = descendants();
        bool any = false;
        for (pid_t p : d) {
            auto s = readStat(p);
            if (s && s->state != 'Z') {
                ::kill(p, SIGKILL);
                any = true;
            }
        }
        // Reap what is ours (children whose status nobody else is waiting for).
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!any) return;
        std::this_thread::sleep_for(50ms);
    }
}

// --- the service and its front ends -----------------------------------------

std::optional<discovery> readDiscovery(const std::string& dir) {
    auto j = jsonParse(procText(dir + "/host.json"));
    if (!j || !j->is_object()) return std::nullopt;
    discovery d;
    auto* port = jsonMember(*j, "port");
    auto* token = jsonMember(*j, "token");
    auto* pid = jsonMember(*j, "pid");
    if (!port || !port->is_number_integer()) return std::nullopt;
    d.port = port->get<int>();
    if (token && token->is_string()) d.token = token->get<std::string>();
    if (pid && pid->is_number_integer()) d.pid = pid->get<pid_t>();
    return d;
}

tempDir::tempDir(const std::string& tag) {
    std::string t = "/tmp/ostrel-" + tag + "-XXXXXX";
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path_ = t;
    std::lock_guard l(tempMu);
    temps.insert(path_);
}

tempDir::~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::lock_guard l(tempMu);
    temps.erase(path_);
}

std::unique_ptr<child> startService(const std::string& host, const std::string& dir) {
    auto c = std::make_unique<child>(std::vector<std::string>{host, "--daemon", dir});
    auto end = clk::now() + 5s;
    while (clk::now() < end) {
        auto d = readDiscovery(dir);
        if (d && d->pid == c->pid()) return c;
        if (!c->running()) return nullptr;
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

std::unique_ptr<endpoint> endpoint::tcp(const std::string& dir, ms timeout) {
    auto d = readDiscovery(dir);
    if (!d) return nullptr;
    return tcpTo(d->port, d->token, timeout);
}

std::unique_ptr<endpoint> endpoint::tcpTo(int port, const std::string& token, ms timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    std::unique_ptr<endpoint> l(new endpoint);
    l->wr_ = l->rd_ = fd;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) return nullptr;
        pollfd pf{fd, POLLOUT, 0};
        if (::poll(&pf, 1, int(timeout.count())) <= 0) return nullptr;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!l->send("hello\t" + token + "\t2")) return nullptr;
    auto ans = l->line(timeout);
    if (!ans || ans->rfind("hello\t", 0) != 0) return nullptr;
    return l;
}

std::unique_ptr<endpoint> endpoint::relay(const std::string& host, const std::string& dir) {
    std::unique_ptr<endpoint> l(new endpoint);
    l->proc_ = std::make_unique<child>(std::vector<std::string>{host, "--data", dir});
    l->wr_ = l->proc_->in();
    l->rd_ = l->proc_->out();
    return l;
}

std::unique_ptr<endpoint> endpoint::local(const std::string& host) {
    std::unique_ptr<endpoint> l(new endpoint);
    l->proc_ = std::make_unique<child>(std::vector<std::string>{host});
    l->wr_ = l->proc_->in();
    l->rd_ = l->proc_->out();
    return l;
}

endpoint::~endpoint() {
    if (!proc_ && rd_ >= 0) ::close(rd_);
}

bool endpoint::send(std::string_view line) {
    std::string s(line);
    s += '\n';
    return sendRaw(s);
}

bool endpoint::sendRaw(std::string_view bytes) {
    if (wr_ < 0) return false;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = proc_ ? ::write(wr_, bytes.data() + off, bytes.size() - off)
                          : ::send(wr_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

std::optional<std::string> endpoint::line(ms timeout) {
    auto end = clk::now() + timeout;
    for (;;) {
        size_t p = buf_.find('\n', start_);
        if (p != std::string::npos) {
            std::string l = buf_.substr(start_, p - start_);
            start_ = p + 1;
            if (start_ == buf_.size()) {
                buf_.clear();
                start_ = 0;
            }
            return l;
        }
        if (eof_ || rd_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<ms>(end - clk::now()).count();
        if (left < 0) left = 0;
        pollfd pf{rd_, POLLIN, 0};
        int r = ::poll(&pf, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        if (start_ > 0) {
            buf_.erase(0, start_);
            start_ = 0;
        }
        size_t old = buf_.size();
        buf_.resize(old + (1 << 18));
        ssize_t n = ::read(rd_, buf_.data() + old, 1 << 18);
        if (n < 0 && errno == EINTR) {
            buf_.resize(old);
            continue;
        }
        if (n <= 0) {
            buf_.resize(old);
            eof_ = true;
            continue;
        }
        buf_.resize(old + size_t(n));
        bytesIn_ += n;
    }
}

std::optional<std::string> endpoint::expect(const std::string& name, const std::string& id,
                                            ms timeout,
                                            const std::function<void(const std::string&)>& other) {
    auto end = clk::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<ms>(end - clk::now());
        if (left.count() < 0) return std::nullopt;
        auto l = line(left);
        if (!l) return std::nullopt;
        auto f = split(*l);
        if (f[0] == name && (id.empty() || (f.size() > 1 && f[1] == id))) return l;
        if (other) other(*l);
    }
}

std::optional<std::string> endpoint::list(ms timeout,
                                          const std::function<void(const std::string&)>& other) {
    std::string id = "L" + std::to_string(++seq_);
    if (!send("list\t" + id)) return std::nullopt;
    auto l = expect("reply", id, timeout, other);
    if (!l) return std::nullopt;
    auto f = split(*l);
    return f.size() > 2 ? unb64(f[2]) : std::optional<std::string>("");
}

void endpoint::hangUp() {
    if (proc_) {
        proc_->closeIn();
        wr_ = -1;
    } else if (rd_ >= 0) {
        // Closing a socket that still holds unread input sends a reset, and
        // the peer's system then discards the lines the service has not read
        // yet. So: end our direction, read to the service's end, then close.
        ::shutdown(rd_, SHUT_WR);
        wr_ = -1;
        auto end = clk::now() + 5s;
        while (!eof_ && clk::now() < end)
            line(200ms);
        ::close(rd_);
        rd_ = -1;
        eof_ = true;
    }
}

std::vector<std::string> split(std::string_view line, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = line.find(sep, start);
        if (p == std::string_view::npos) {
            out.emplace_back(line.substr(start));
            return out;
        }
        out.emplace_back(line.substr(start, p - start));
        start = p + 1;
    }
}

std::string b64(std::string_view bytes) {
    return b64encode(bytes);
}

std::optional<std::string> unb64(std::string_view text) {
    return b64decode(text);
}

std::string spawnLine(const std::string& id, const std::vector<std::string>& argv, int cols,
                      int rows) {
    return "spawn\t" + id + "\t" + std::to_string(cols) + "\t" + std::to_string(rows) + "\t" +
           b64(jsonStrings(argv)) + "\t\t";
}

// --- figures from /proc -------------------------------------------------------

procStats statsOf(pid_t pid) {
    procStats s;
    std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        s.fds++;
    if (ec) return s;
    std::istringstream st(procText(base + "/status"));
    std::string line;
    while (std::getline(st, line)) {
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
    }
    for (pid_t c : childrenOf(pid)) {
        s.children++;
        auto cs = readStat(c);
        if (cs && cs->state == 'Z') s.zombies++;
    }
    s.ok = true;
    return s;
}

std::string show(const procStats& s) {
    if (!s.ok) return "(gone)";
    return "fds " + std::to_string(s.fds) + ", threads " + std::to_string(s.threads) +
           ", children " + std::to_string(s.children) + ", zombies " + std::to_string(s.zombies) +
           ", RSS " + std::to_string(s.rssKb) + " KiB";
}

bool alive(pid_t pid) {
    auto s = readStat(pid);
    return s && s->state != 'Z' && s->state != 'X';
}

std::vector<pid_t> inGroups(const std::vector<pid_t>& groups) {
    std::set<pid_t> g(groups.begin(), groups.end());
    std::vector<pid_t> out;
    for (pid_t p : allPids()) {
        auto s = readStat(p);
        if (s && s->state != 'Z' && g.count(s->pgrp)) out.push_back(p);
    }
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(std::ceil(p / 100 * double(v.size())));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

std::string fmt(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

}  // namespace st
