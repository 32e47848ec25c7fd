// Pieces of the end-to-end benchmark itself: clocks and deadlines, the error
// that ends a measurement, the kit's writes, children and line reads in forms
// that throw it, children on pseudo-terminals, and running a program to its
// end. Descriptors, base64, /proc readings and statistics come from the test
// kit (testkit/).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/base64.h"
#include "testkit/child.h"
#include "testkit/io.h"
#include "testkit/lines.h"
#include "testkit/procfs.h"
#include "testkit/stats.h"

using benchClock = std::chrono::steady_clock;
using timePoint = benchClock::time_point;

using kit::b64decodeAppend;
using kit::b64encode;
using kit::endChild;
using kit::median;
using kit::ownedFd;
using kit::percentile;
using kit::pipedChild;
using kit::processesWithArg;
using kit::reapBy;
using kit::waitReadable;

// The moment 'seconds' from now.
timePoint after(double seconds);
double secondsSince(timePoint t);

// A measurement that could not be completed (time-out, early end, refusal).
struct benchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes all of data, waiting for room up to the deadline; throws when it cannot.
void writeAll(int fd, std::string_view data, timePoint deadline);

// A child whose standard input and output are pipes to us (our end of its
// input non-blocking, its standard error on /dev/null), leading a process
// group of its own; envUnset names variables it does not get.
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

// Lines from a descriptor, each without its line feed.
class lineReader {
  public:
    explicit lineReader(int fd) : in_(fd, size_t(1) << 20) {}
    // The next line, valid until the next call. Throws benchError at the
    // deadline or at the end of the stream.
    std::string_view next(timePoint deadline);

  private:
    kit::lineReader in_;
};

// Waits until every process in pids has ended (gone, or a zombie); false at the deadline.
bool waitAllEnded(std::vector<pid_t> pids, timePoint deadline);
