// Pseudo-terminals: starting a child on a new pair, and the controller handle
// shared by the reader, writers, size changes and the one close.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fd.h"

// Everything the child needs, prepared before fork.
struct childLaunch {
    std::string path;               // program path to execute
    std::vector<std::string> argv;  // argument zero first
    std::vector<std::string> env;   // complete environment, "NAME=value"
    std::string dir;                // working folder
    uint16_t cols = 100, rows = 30;
};

struct ptyChild {
    pid_t pid = -1;
    fd controller;
};

// Opens a pair with the given size and starts the child in a new process
// session whose controlling terminal is the replica. Failures of chdir and exec
// in the child come back as the error.
result<ptyChild> startPty(const childLaunch& launch);

// The controller side (always held by shared_ptr), used from several tasks at once. Every operation
// holds a use while it touches the descriptor; close() makes new operations fail at once and wakes
// waiting ones, and the descriptor goes back to the system only when the last use has ended, so no
// operation can reach a file that later gets the same number.
class ptyHandle : public std::enable_shared_from_this<ptyHandle> {
  public:
    explicit ptyHandle(fd controller);
    ~ptyHandle();

    // Reads up to n bytes; 0 at end of output, after close, or on an error.
    ssize_t read(char* buf, size_t n);
    // Queues bytes for the child, kept whole and in order. They are written at
    // once when the terminal takes them; otherwise a writer task finishes them
    // without holding up the caller. Pending bytes are dropped at close.
    void write(std::string bytes);
    // TIOCSWINSZ with rows, cols, 0, 0; fails quietly after close.
    void resize(uint16_t rows, uint16_t cols);
    // The first call closes; later calls do nothing.
    void close();

  private:
    bool acquire();
    void releaseUse();
    void writerLoop();
    // Writes as much of data from 'from' on as the terminal takes now; the
    // count written. broken tells that the terminal failed for good.
    size_t writeNow(const std::string& data, size_t from, bool& broken);

    std::mutex mu_;
    std::condition_variable idle_;
    fd fd_;
    fd wakeRead_, wakeWrite_;  // readable once closed: wakes poll in reader and writer
    int users_ = 0;
    bool closed_ = false;

    std::mutex wmu_;  // guards pending_ and writing_
    std::deque<std::string> pending_;
    size_t pendingFrom_ = 0;  // bytes of pending_.front() already written
    bool writing_ = false;    // a writer task owns pending_
};
