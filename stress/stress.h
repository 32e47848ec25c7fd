// Shared pieces of the stress programs: options, the verdict, the producer of
// checkable output, child processes, and front-end links to the real binary.
// What tests and benchmarks also use comes from the test kit (testkit/).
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

#include "testkit/base64.h"
#include "testkit/child.h"
#include "testkit/discovery.h"
#include "testkit/files.h"
#include "testkit/io.h"
#include "testkit/lines.h"
#include "testkit/procfs.h"
#include "testkit/stats.h"
#include "testkit/wire.h"

namespace st {

using kit::alive;
using kit::b64decode;
using kit::b64encode;
using kit::descendantsOf;
using kit::discovery;
using kit::eventually;
using kit::inGroups;
using kit::percentile;
using kit::procStats;
using kit::readDiscovery;
using kit::readFileText;
using kit::spawnLine;
using kit::split;
using kit::statsOf;
using kit::tempDir;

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
// on pipes (standard error is ours). Killed with its group when destroyed.
class child {
  public:
    explicit child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~child();
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    pid_t pid() const { return c_.pid; }
    int in() const { return c_.in.get(); }
    int out() const { return c_.out.get(); }
    void closeIn();
    // Exit status (0-255), 128+signal when killed, -1 when still running at the deadline.
    int wait(ms timeout);
    bool running();
    void signal(int sig);

  private:
    kit::pipedChild c_;
    bool reaped_ = false;
    int status_ = 0;
};

// Reaps exited processes that this program did not start itself (as the
// subreaper it inherits orphans).
void reapStrays();
// Sends SIGKILL to every process below this one and reaps.
void killDescendants();

// --- the service and its front ends -----------------------------------------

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
    bool ended() const { return hungUp_ || in_.ended(); }
    // The relay or local host process; none for TCP.
    child* proc() { return proc_.get(); }
    // Ends our side: closes standard input of a process; shuts down our
    // direction of a TCP connection and reads to its end (at most 5 s).
    void hangUp();
    int64_t bytesIn() const { return in_.bytesIn(); }

  private:
    endpoint() = default;
    int wr_ = -1, rd_ = -1;  // the same socket for TCP
    std::unique_ptr<child> proc_;
    kit::lineReader in_;
    bool hungUp_ = false;
    int seq_ = 0;
};

// --- figures ------------------------------------------------------------------

// A process's figures as one line of text.
std::string show(const procStats& s);
std::string fmt(double v, int decimals = 1);

}  // namespace st
