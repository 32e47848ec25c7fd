// Pieces shared by the end-to-end benchmark: clocks and deadlines, owned
// descriptors, child processes on pipes and on pseudo-terminals, base64, a line
// reader with deadlines, readings from /proc, and statistics.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using benchClock = std::chrono::steady_clock;
using timePoint = benchClock::time_point;

// The moment 'seconds' from now.
timePoint after(double seconds);
double secondsSince(timePoint t);

// A measurement that could not be completed (time-out, early end, refusal).
struct benchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An owned descriptor: move-only, closed in the destructor, -1 when empty.
class ownedFd {
  public:
    ownedFd() = default;
    explicit ownedFd(int n) : n_(n) {}
    ownedFd(ownedFd&& o) noexcept : n_(o.release()) {}
    ownedFd& operator=(ownedFd&& o) noexcept;
    ownedFd(const ownedFd&) = delete;
    ownedFd& operator=(const ownedFd&) = delete;
    ~ownedFd() { reset(); }
    int get() const { return n_; }
    int release();
    void reset();

  private:
    int n_ = -1;
};

// Writes all of data, waiting for room up to the deadline.
void writeAll(int fd, std::string_view data, timePoint deadline);
// Waits until fd is readable; false at the deadline.
bool waitReadable(int fd, timePoint deadline);

// A child whose standard input and output are pipes to us (stderr goes to
// /dev/null). It leads a process group of its own.
struct pipedChild {
    pid_t pid = -1;
    ownedFd in;   // the child's standard input, our end (non-blocking)
    ownedFd out;  // the child's standard output, our end
};
// envUnset names variables the child does not get.
pipedChild startPiped(const std::vector<std::string>& argv,
                      const std::vector<std::string>& envUnset = {});

// A child on a new pseudo-terminal, started with posix_spawn (a vfork-style
// start): session leader with the terminal as its controlling terminal and as
// standard input, output and error. Returns once exec has succeeded (seen
// through a close-on-exec pipe).
struct ptyChild {
    pid_t pid = -1;
    ownedFd controller;
    ownedFd replica;  // kept only when asked for (to read the line settings)
};
ptyChild startOnPty(const std::vector<std::string>& argv, bool keepReplica = false);

// Runs a program to its end (output discarded); its exit status, or -1 when it
// was ended by a signal. Throws when it outlives the time-out (it is killed).
int runProgram(const std::vector<std::string>& argv, double timeout = 10);

// SIGKILL to the child's process group, then collects it.
void endChild(pid_t pid);
// Collects the child, waiting up to the deadline; false if it has not ended.
bool reapBy(pid_t pid, timePoint deadline);

// Base64 with the standard alphabet and padding.
std::string b64encode(std::string_view bytes);
// Appends the decoded bytes of valid base64 text to out.
void b64decodeAppend(std::string_view text, std::string& out);

// Lines from a descriptor, each without its line feed.
class lineReader {
  public:
    explicit lineReader(int fd) : fd_(fd), buf_(1 << 20) {}
    // The next line, valid until the next call. Throws benchError at the
    // deadline or at the end of the stream.
    std::string_view next(timePoint deadline);

  private:
    int fd_;
    std::vector<char> buf_;
    size_t start_ = 0, end_ = 0;
};

// Splits a line at tabs.
std::vector<std::string_view> splitTabs(std::string_view line);

// Readings from /proc/PID/status and /proc/PID/smaps_rollup.
struct procUsage {
    long rssKiB = 0;
    long pssKiB = 0;  // resident pages, each shared one divided among its sharers
    long threads = 0;
};
procUsage usageOf(pid_t pid);
// True when the process no longer runs: gone from /proc, or a zombie.
bool hasEnded(pid_t pid);
// Waits until every process in pids has ended; false at the deadline.
bool waitAllEnded(std::vector<pid_t> pids, timePoint deadline);
// Processes (not this one) with an argument that contains needle, or that
// equals it when whole is set.
std::vector<pid_t> processesWithArg(std::string_view needle, bool whole = false);
// Processes whose parent is one of parents.
std::vector<pid_t> childrenOf(const std::vector<pid_t>& parents);

// This executable's path.
std::string selfPath();

double median(std::vector<double> v);
// The p-th percentile (0..100), nearest rank.
double percentile(std::vector<double> v, double p);
