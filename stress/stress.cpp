/*
 * Gives the stress programs their common ground: setup and cleanup of the process, a violation log
 * that decides the exit status, a repeatable byte stream, and wrappers for child processes and
 * connections. setup belongs before other threads start, because they inherit the signal mask it
 * sets. A producer writes bytes that follow from seed and offset alone and publishes its progress
 * in a mapped file, so a checker can recompute the stream from any position. Endpoints exchange
 * tab-separated lines over TCP or a child's pipes. finish kills what is left and turns the
 * violation count into the exit status.
 */
#include "stress.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace st {

namespace {

// Keeps output lines from different threads whole. The violation count is atomic and needs no
// lock.
std::mutex logMu;
std::atomic<int> violations{0};
clk::time_point started = clk::now();

// Pids of the children this program waits for itself; reapStrays leaves them.
std::mutex managedMu;
std::set<pid_t> managed;

// Stateless, so equal inputs give equal words wherever they are computed. Each step can be undone
// in 64-bit wraparound arithmetic, so different inputs give different words.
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
        // k is the absolute stream offset: k >> 3 picks the word and k & 7 the byte in it. From
        // pos 13 the output starts at byte 5 of word 1 and goes on with byte 0 of word 2, so the
        // content does not depend on how a stream is cut into pieces.
        int64_t k = pos + int64_t(i);
        uint64_t w = mix(base + uint64_t(k >> 3));
        // Bytes are mapped to 0x21 through 0x7E, printable and without spaces or line ends. A raw
        // 0xff is 255, 255 % 94 is 67, and 0x21 + 67 gives 'd'.
        for (int b = int(k & 7); b < 8 && i < n; b++, i++)
            out[i] = char(0x21 + ((w >> (b * 8)) & 0xff) % 94);
    }
}

void writeAllFd(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // _exit ends the producer at once; the status 120 marks a failed write.
        if (w <= 0) ::_exit(120);
        p += w;
        n -= size_t(w);
    }
}

}  // namespace

// The order matters: the mount tree is made private inside the new namespace, so later mounts
// don't spread to the one left behind. unshare needs the privilege for it, and without that the
// result is false. It acts on the calling thread, so call this before starting others.
bool privateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

options setup(int argc, char** argv) {
    options o;
    // Differs from run to run; setup prints it so that a run can be repeated with --seed.
    o.seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    o.host = kit::hostBin();
    // Later sources win: the default from kit, then a non-empty environment value, then --host.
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
    // sigwait needs these signals blocked in every thread. Blocking them before the first thread
    // starts lets later threads inherit the mask.
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Captures set by value because the detached thread outlives this call. Processes are killed
    // before the directories they may be using are removed, and _exit skips destructors while
    // other threads still run.
    std::thread([set] {
        int sig = 0;
        sigwait(&set, &sig);
        std::fprintf(stderr, "interrupted (signal %d): cleaning up\n", sig);
        killDescendants();
        kit::removeTempDirs();
        ::_exit(130);
    }).detach();
    // Whatever ends the program, nothing it started stays behind.
    std::set_terminate([] {
        std::fprintf(stderr, "terminating: cleaning up\n");
        killDescendants();
        kit::removeTempDirs();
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

// Does not stop the run; finish reports the count later. The flush matters because an interrupt
// ends the program with _exit, which drops buffered output.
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

// Call it after the last child status has been collected, since it kills and reaps everything that
// is left.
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

// Returns an offset in the stream, not an index into data, or -1 if all bytes match or data is
// empty. With pos = 1000 and a wrong byte at index 5000, the second block (i = 4096) differs at j
// = 904 and the result is 6000.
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

// Producer and front end both build the name here, so they agree on it: counter file "c" and slot
// 2 give "c.2.ready".
std::string echoReadyPath(const std::string& counterFile, int slot) {
    return counterFile + "." + std::to_string(slot) + ".ready";
}

bool producerMode(int argc, char** argv) {
    return argc >= 2 && std::string_view(argv[1]) == "--produce";
}

// The order is the contract with produce, which reads argv[2] to argv[7] by position and wants
// eight entries.
std::vector<std::string> producerArgv(uint64_t seed, int64_t length, int64_t rate, int code,
                                      const std::string& counterFile, int slot) {
    return {
        kit::selfPath(),      "--produce",          std::to_string(seed), std::to_string(length),
        std::to_string(rate), std::to_string(code), counterFile,          std::to_string(slot)};
}

// The rate selects the mode: negative echoes standard input, 0 writes at full speed, positive is
// bytes per second. The wanted exit code is returned once length bytes are done.
int produce(int argc, char** argv) {
    if (argc < 8) return 125;
    uint64_t seed = std::stoull(argv[2]);
    int64_t length = std::stoll(argv[3]);
    int64_t rate = std::stoll(argv[4]);
    int code = std::stoi(argv[5]);
    int slot = std::stoi(argv[7]);
    // Stays null if the file cannot be opened or mapped; the producer then runs without reporting
    // progress.
    std::atomic<int64_t>* counter = nullptr;
    int cf = ::open(argv[6], O_RDWR | O_CLOEXEC);
    if (cf >= 0) {
        // Maps from the start of the file up to and including this slot, 24 bytes for slot 2,
        // because a mapping offset must be page-aligned.
        void* p = ::mmap(nullptr, size_t(slot + 1) * 8, PROT_READ | PROT_WRITE, MAP_SHARED, cf, 0);
        if (p != MAP_FAILED) counter = static_cast<std::atomic<int64_t>*>(p) + slot;
    }
    // Raw mode: the terminal passes every byte unchanged (no CR before LF, no echo).
    termios t{};
    // Fails when standard output is no terminal, such as a pipe, and then there is nothing to
    // change.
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
            // Stored after the write, so the count does not run ahead of the bytes handed over.
            // The release pairs with the acquire in counters::get.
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
            // Limits a piece to about a tenth of a second of data. The + 1 keeps slow rates from
            // yielding 0 and looping forever: rate 5 gives 1 byte, rate 1000 gives 101.
            n = std::min<size_t>(n, size_t(std::min<int64_t>(4096, rate / 10 + 1)));
            // Reckoned from t0 and the total position, so late wake-ups don't add up. At rate
            // 1000, position 101 is due 101 ms after the start.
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
    // Must happen before producers start, as they open the file without creating it. Truncating
    // and extending it fills it with zeros, so all slots start at 0.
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
    // Registered before reapStrays can see it exit.
    std::lock_guard l(managedMu);
    c_ = kit::startPiped(argv, {.env = env, .ownGroup = true});
    managed.insert(c_.pid);
}

child::~child() {
    // Ends the child before it leaves managed; the other way round, reapStrays could take its
    // status first.
    if (!reaped_) kit::endChild(c_.pid);
    std::lock_guard l(managedMu);
    managed.erase(c_.pid);
}

void child::closeIn() {
    c_.in.reset();
}

// Returns -1 while the child is still running at the timeout. The status is kept once reaped, so
// later calls repeat the same answer. Death by SIGKILL gives 128 + 9 = 137.
int child::wait(ms timeout) {
    if (!reaped_ && !kit::reapBy(c_.pid, clk::now() + timeout, &status_)) return -1;
    reaped_ = true;
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return 128 + WTERMSIG(status_);
}

// Reaps the child if it has ended; its status stays available through wait.
bool child::running() {
    return wait(0ms) == -1;
}

void child::signal(int sig) {
    // After reaping, the pid may belong to another process, so no signal is sent.
    if (!reaped_) ::kill(c_.pid, sig);
}

// Holding the lock throughout keeps a child that is just being started from being seen before it
// is in managed.
void reapStrays() {
    std::lock_guard l(managedMu);
    for (pid_t c : kit::childrenOf(::getpid())) {
        if (managed.count(c)) continue;
        if (kit::zombie(c)) ::waitpid(c, nullptr, WNOHANG);
    }
}

void killDescendants() {
    // Repeats because a process may fork before the kill reaches it. The pauses add up to about 1
    // s, which bounds the wait if something refuses to go.
    for (int round = 0; round < 20; round++) {
        auto d = kit::descendantsOf(::getpid());
        bool any = false;
        for (pid_t p : d) {
            auto s = kit::statOf(p);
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

std::unique_ptr<child> startService(const std::string& host, const std::string& dir) {
    auto c = std::make_unique<child>(std::vector<std::string>{host, "--daemon", dir});
    auto end = clk::now() + 5s;
    while (clk::now() < end) {
        auto d = readDiscovery(dir);
        // Comparing pids rules out discovery data left in dir by an earlier service.
        if (d && d->pid == c->pid()) return c;
        // An early exit is reported at once instead of after the full 5 s.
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
    kit::ownedFd fd = kit::connectTcp(port, clk::now() + timeout);
    if (fd.get() < 0) return nullptr;
    std::unique_ptr<endpoint> l(new endpoint);
    // One socket serves both directions. The endpoint owns it from here on, so its destructor
    // closes it when the handshake below fails.
    l->wr_ = l->rd_ = fd.release();
    l->in_ = kit::lineReader(l->rd_);
    if (!l->send("hello\t" + token + "\t2")) return nullptr;
    auto ans = l->line(timeout);
    if (!ans || ans->rfind("hello\t", 0) != 0) return nullptr;
    return l;
}

// No handshake is made here, so a non-null result does not show that the child has reached a
// service.
std::unique_ptr<endpoint> endpoint::relay(const std::string& host, const std::string& dir) {
    std::unique_ptr<endpoint> l(new endpoint);
    l->proc_ = std::make_unique<child>(std::vector<std::string>{host, "--data", dir});
    l->wr_ = l->proc_->in();
    l->rd_ = l->proc_->out();
    l->in_ = kit::lineReader(l->rd_);
    return l;
}

std::unique_ptr<endpoint> endpoint::local(const std::string& host) {
    std::unique_ptr<endpoint> l(new endpoint);
    l->proc_ = std::make_unique<child>(std::vector<std::string>{host});
    l->wr_ = l->proc_->in();
    l->rd_ = l->proc_->out();
    l->in_ = kit::lineReader(l->rd_);
    return l;
}

endpoint::~endpoint() {
    // With a child process the descriptors belong to proc_, so the endpoint closes just its own
    // socket.
    if (!proc_ && rd_ >= 0) ::close(rd_);
}

bool endpoint::send(std::string_view line) {
    std::string s(line);
    s += '\n';
    return sendRaw(s);
}

bool endpoint::sendRaw(std::string_view bytes) {
    return wr_ >= 0 && kit::writeAll(wr_, bytes);
}

std::optional<std::string> endpoint::line(ms timeout) {
    // After a socket hang-up the descriptor number may already be in use elsewhere, so it must not
    // be read again.
    if (hungUp_) return std::nullopt;
    auto l = in_.next(clk::now() + timeout);
    if (!l) return std::nullopt;
    return std::string(*l);
}

// The timeout covers the whole search, not each line. An empty id matches any line of that name;
// lines that don't match go to other, or are dropped without one.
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
    // A fresh tag per call (L1, L2, ...) keeps a late reply to a timed-out list from being taken
    // for this one.
    std::string id = "L" + std::to_string(++seq_);
    if (!send("list\t" + id)) return std::nullopt;
    auto l = expect("reply", id, timeout, other);
    if (!l) return std::nullopt;
    auto f = split(*l);
    // A reply without a body gives an empty string, so nullopt is kept for a failed send or a
    // missing reply.
    return f.size() > 2 ? b64decode(f[2]) : std::optional<std::string>("");
}

// For a child, closing its input signals the end, and its remaining output can still be read. For
// a socket, the lines read while waiting are discarded.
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
        while (!in_.ended() && clk::now() < end)
            line(200ms);
        ::close(rd_);
        rd_ = -1;
        hungUp_ = true;
    }
}

// --- figures ------------------------------------------------------------------

std::string show(const procStats& s) {
    if (!s.ok) return "(gone)";
    return "fds " + std::to_string(s.fds) + ", threads " + std::to_string(s.threads) +
           ", children " + std::to_string(s.children) + ", zombies " + std::to_string(s.zombies) +
           ", RSS " + std::to_string(s.rssKb) + " KiB";
}

std::string fmt(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

}  // namespace st
