// Test harness: the th:: names the tests use, on top of the shared test kit
// (testkit/). It runs the real ostrel-host binary on pipes (or talks to a
// service over TCP) and reads its protocol lines with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/child.h"
#include "testkit/files.h"
#include "testkit/io.h"
#include "testkit/lines.h"
#include "testkit/procfs.h"

namespace th {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

using kit::hostBin;
std::string b64(std::string_view s);
// The decoded bytes, or "<bad base64>" when s is not valid base64.
std::string unb64(std::string_view s);
std::vector<std::string> split(const std::string& line, char sep = '\t');

// Reads lines from a descriptor with deadlines.
class lineIn {
  public:
    explicit lineIn(int fd) : in_(fd) {}
    // The next line without its line feed, or none at end of input or deadline.
    std::optional<std::string> line(ms timeout = 5000ms);
    // Lines until one satisfies pred (returned), or none; skipped lines are kept in skipped.
    template <typename P>
    std::optional<std::string> until(P pred, ms timeout = 5000ms) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto l = line(left);
            if (!l) return std::nullopt;
            if (pred(*l)) return l;
            skipped.push_back(*l);
        }
    }
    // First line whose first field is name (and, if given, second field is id).
    std::optional<std::string> msg(const std::string& name, const std::string& id = "\x01",
                                   ms timeout = 5000ms);
    // Collects the decoded "data" of id until pred(output) holds (other
    // lines go to skipped); the output so far, or none at the deadline.
    std::optional<std::string> dataUntil(const std::string& id,
                                         const std::function<bool(const std::string&)>& pred,
                                         ms timeout = 5000ms);
    // True if nothing arrives within timeout.
    bool quiet(ms timeout);
    // True when the stream ends (EOF) within timeout.
    bool ended(ms timeout = 5000ms);
    // Whether the stream has ended: once line() gave none, no whole line is
    // left (a cut last line never comes).
    bool atEnd() const;
    std::vector<std::string> skipped;
    int fd() const { return in_.fd(); }

  private:
    kit::lineReader in_;
};

// The binary run with its standard input and output on pipes.
class host {
  public:
    // program: another build of the host; empty for this build's.
    explicit host(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                  const std::string& program = "");
    ~host();
    host(const host&) = delete;
    host& operator=(const host&) = delete;

    void send(const std::string& line);  // writes line + "\n"
    void sendRaw(const std::string& bytes);
    void closeIn();
    // Exit status after the process ended (waits up to timeout); -1 on timeout,
    // -2 when killed by a signal.
    int wait(ms timeout = 5000ms);
    pid_t pid() const { return child_.pid; }
    lineIn out;

    // Spawns id running argv (JSON-encoded here) and returns the child's pid
    // from "spawned" (0 on failure).
    pid_t spawn(const std::string& id, const std::vector<std::string>& argv, int cols = 0,
                int rows = 0, const std::string& dir = "", const std::string& env = "");
    // The generation tag of session id, asked with "list" (empty when it is
    // not listed); data that arrives meanwhile stays in out.skipped.
    std::string genOf(const std::string& id);
    // Takes the decoded "data" of id out of out.skipped, in order.
    std::string takeSkippedData(const std::string& id);
    // Collects the decoded "data" of id until pred(output) holds; the output so far.
    std::optional<std::string> dataUntil(const std::string& id,
                                         const std::function<bool(const std::string&)>& pred,
                                         ms timeout = 5000ms);

  private:
    kit::pipedChild child_;
    int status_ = 0;
    bool reaped_ = false;
};

// A TCP connection to 127.0.0.1:port with the same line reading.
class conn {
  public:
    explicit conn(int port);
    ~conn();
    void send(const std::string& line);
    void sendRaw(const std::string& bytes);
    void close();
    bool ok() const { return fd_ >= 0; }
    lineIn out;

  private:
    int fd_ = -1;
};

// A fresh temporary folder, removed with its content at destruction.
using tempDir = kit::tempDir;

// A time bound scaled for slow builds: OSTREL_TEST_SLACK (a whole number,
// default 1) multiplies it; the sanitizer runs set it.
ms slack(ms bound);

// Whether the host under test was built with OSTREL_PORTABLE: on Linux, the
// ways of systems without epoll, process descriptors, memory files, a child
// subreaper and the rest (src/platform/system.h).
#if defined(OSTREL_PORTABLE)
inline constexpr bool portableBuild = true;
#else
inline constexpr bool portableBuild = false;
#endif
// Skips the test in the portable build, which goes without what it needs
// (what: "a child subreaper, which ..."); a GTEST_SKIP.
#define TH_NEEDS(what)        \
    if (!th::portableBuild) { \
    } else                    \
        GTEST_SKIP() << "the portable build has no " << what

// True if cond() becomes true before timeout (polled every 20 ms).
using kit::eventually;
// Whether a process exists (and is not a zombie).
using kit::alive;
// Whether a process exists as a zombie.
using kit::zombie;
// The number of open descriptors of a process (throws when it is gone).
int fdCount(pid_t pid);
// The number of threads of a process (throws when it is gone).
int threadCount(pid_t pid);
// What a program printed and how it ended.
struct ran {
    int status = -1;  // exit status; -1 when it did not end in time, -2 on a signal
    std::string out, err;
};
// Runs argv (argv[0] a path) to its end, at most timeout, with standard input
// on the null device.
ran runProgram(const std::vector<std::string>& argv, ms timeout = 10000ms);
// The build identity a host program reports, STAMP-HASH.
std::string buildOf(const std::string& program);

// Children of a process (from /proc).
using kit::childrenOf;
using kit::readFileText;
using kit::writeFileText;

// A command whose output at stream offset k is digit k % 12 of the offset of
// its 12-byte record, written zero-padded: any byte can be checked by its
// offset.
extern const std::vector<std::string> floodArgv;
// Whether bytes, starting at stream offset from, are what floodArgv writes there.
bool floodMatches(const std::string& bytes, int64_t from);

}  // namespace th
