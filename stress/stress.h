// Shared pieces of the stress programs: options, the verdict, the producer of
// checkable output, child processes, front-end links to the real binary, and
// process figures from /proc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace st {

using clk = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

struct options {
    bool full = false;  // the long run (--long); otherwise the short one
    std::string host;   // the ostrel-host binary (--host PATH)
    uint64_t seed = 0;  // --seed N; the clock when absent
    std::string only;   // --only NAME: run one scenario of a program
};

// A private mount namespace for this process and its children, so scenarios
// can mount file systems that vanish with the program. Must run before any
// thread starts (before setup). False when the system does not allow it.
bool privateMounts();

// Reads the options; the first call of every program after producerMode.
options setup(int argc, char** argv);
// Milliseconds since setup, for log lines.
double elapsed();

// Records a broken invariant; safe from any thread.
void violation(const std::string& what);
int violationCount();
// Prints one figure of the run.
void figure(const std::string& name, const std::string& value);
// Prints a progress note.
void note(const std::string& text);
// Kills everything this program started and prints the verdict; the exit status.
int finish(const std::string& program);

// --- checkable output ---------------------------------------------------------

// The byte at stream offset k of the stream with this seed (printable ASCII, so
// a replay never moves over a continuation byte).
uint8_t streamByte(uint64_t seed, int64_t k);
// n bytes of the stream from offset pos on.
std::string streamBytes(uint64_t seed, int64_t pos, size_t n);
// The offset of the first wrong byte of data placed at pos, or -1.
int64_t firstMismatch(uint64_t seed, int64_t pos, std::string_view data);

// The producer: this program re-executed on a session's terminal. It switches
// the terminal to raw mode, writes `length` bytes of the stream at up to
// `rate` bytes per second (0: as fast as the terminal takes them), publishes
// its progress in slot `slot` of a counter file, and exits with `code`. With a
// negative rate it echoes: it creates echoReadyPath once in raw mode, copies
// its input to its output until `length` bytes went through, and exits.
bool producerMode(int argc, char** argv);
std::string echoReadyPath(const std::string& counterFile, int slot);
int produce(int argc, char** argv);
std::vector<std::string> producerArgv(uint64_t seed, int64_t length, int64_t rate, int code,
                                      const std::string& counterFile, int slot);

// Shared progress counters: one 64-bit slot per producer, in a mapped file.
class counters {
  public:
    counters(const std::string& path, int slots);
    ~counters();
    counters(const counters&) = delete;
    counters& operator=(const counters&) = delete;
    int64_t get(int slot) const;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::atomic<int64_t>* p_ = nullptr;
    int slots_;
};

// --- processes ----------------------------------------------------------------

// A child process in a process group of its own, its standard input and output
// on pipes (standard error on the null device). Killed with its group when
// destroyed.
class child {
  public:
    explicit child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~child();
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    pid_t pid() const { return pid_; }
    int in() const { return in_; }
    int out() const { return out_; }
    void closeIn();
    // Exit status (0-255), 128+signal when killed, -1 when still running at the deadline.
    int wait(ms timeout);
    bool running();
    void signal(int sig);

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Reaps exited processes that this program did not start itself (as the
// subreaper it inherits orphans).
void reapStrays();
// Every process below this one.
std::vector<pid_t> descendants();
// Sends SIGKILL to every process below this one and reaps.
void killDescendants();

// --- the service and its front ends -----------------------------------------

struct discovery {
    int port = 0;
    std::string token;
    pid_t pid = 0;
};
std::optional<discovery> readDiscovery(const std::string& dir);

// A fresh private data directory under /tmp, removed by the destructor.
class tempDir {
  public:
    explicit tempDir(const std::string& tag = "stress");
    ~tempDir();
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Runs `host --daemon dir` as a child and waits until the discovery file names it.
std::unique_ptr<child> startService(const std::string& host, const std::string& dir);

// One front end: a relay or local host on pipes, or a TCP connection after the
// handshake. Lines are read with deadlines.
class endpoint {
  public:
    static std::unique_ptr<endpoint> tcp(const std::string& dir, ms timeout = 3000ms);
    static std::unique_ptr<endpoint> tcpTo(int port, const std::string& token, ms timeout = 3000ms);
    static std::unique_ptr<endpoint> relay(const std::string& host, const std::string& dir);
    static std::unique_ptr<endpoint> local(const std::string& host);
    ~endpoint();
    endpoint(const endpoint&) = delete;
    endpoint& operator=(const endpoint&) = delete;

    bool send(std::string_view line);  // the line and a line feed
    bool sendRaw(std::string_view bytes);
    // The next line, or none at the deadline or the end of the stream.
    std::optional<std::string> line(ms timeout);
    // The next line whose first field is name (and second field id, when given);
    // other lines go to `other` when given.
    std::optional<std::string> expect(const std::string& name, const std::string& id, ms timeout,
                                      const std::function<void(const std::string&)>& other = {});
    // Sends "list" and returns the decoded reply, or none within timeout.
    std::optional<std::string> list(ms timeout,
                                    const std::function<void(const std::string&)>& other = {});
    bool ended() const { return eof_; }
    // The relay or local host process; none for TCP.
    child* proc() { return proc_.get(); }
    // Ends our side: closes standard input of a process; shuts down our
    // direction of a TCP connection and reads to its end (at most 5 s).
    void hangUp();
    int64_t bytesIn() const { return bytesIn_; }

  private:
    endpoint() = default;
    int wr_ = -1, rd_ = -1;  // the same socket for TCP
    std::unique_ptr<child> proc_;
    std::string buf_;
    size_t start_ = 0;
    bool eof_ = false;
    int64_t bytesIn_ = 0;
    int seq_ = 0;
};

std::vector<std::string> split(std::string_view line, char sep = '\t');
std::string b64(std::string_view bytes);
std::optional<std::string> unb64(std::string_view text);
// The spawn line for argv.
std::string spawnLine(const std::string& id, const std::vector<std::string>& argv, int cols = 80,
                      int rows = 24);

// --- figures from /proc -------------------------------------------------------

struct procStats {
    bool ok = false;
    int fds = 0, threads = 0, children = 0, zombies = 0;
    long rssKb = 0;
};
procStats statsOf(pid_t pid);
std::string show(const procStats& s);
bool alive(pid_t pid);  // exists and is no zombie
// The text of a /proc file (empty when it cannot be read).
std::string procText(const std::string& path);
// Processes (any parent) whose process group is one of groups.
std::vector<pid_t> inGroups(const std::vector<pid_t>& groups);

// Percentile of a sample (p in 0..100), 0 for none.
double percentile(std::vector<double> v, double p);
std::string fmt(double v, int decimals = 1);

}  // namespace st
