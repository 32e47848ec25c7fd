// Pseudo-terminals: starting a child on a new pair, and the controller handle
// shared by the reader, writers, size changes and the one close.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// Input bytes a session may have waiting for its child; a writer waits beyond this.
inline constexpr size_t inputBound = 1u << 20;

// The controller side, used from several tasks at once. Every operation holds a
// use while it touches the descriptor; close() makes new operations fail at
// once and wakes waiting ones, and the descriptor goes back to the system only
// when the last use has ended, so no operation can reach a file that later gets
// the same number.
//
// One task, the session's own, calls pump: it reads output and writes the
// input that could not be written at once. Any task may call write, resize and
// close.
class ptyHandle {
  public:
    // Fails when the wake pipe cannot be made: without it close could not wake
    // the session's task.
    static result<std::unique_ptr<ptyHandle>> open(fd controller);
    ~ptyHandle();
    ptyHandle(const ptyHandle&) = delete;
    ptyHandle& operator=(const ptyHandle&) = delete;

    enum class event { output, eof, closed, child, timeout };
    // Waits for output (when readOutput), for childFd to become readable (when
    // it is not -1), for close, or timeoutMs (-1: no limit), meanwhile writing
    // waiting input whenever the terminal takes it. output: n bytes are in buf.
    // eof: the terminal has no more output (end or EIO).
    event pump(char* buf, size_t cap, size_t& n, bool readOutput, int childFd, int timeoutMs);
    // Writes bytes at once as far as the terminal takes them; the rest waits,
    // whole and in order, for the session's task. While more than inputBound
    // bytes wait, the caller waits too, until the child takes input, the
    // terminal closes, or abandon() (asked every 100 ms) gives up.
    void write(std::string_view bytes, const std::function<bool()>& abandon);
    // TIOCSWINSZ with rows, cols, 0, 0; fails quietly after close.
    void resize(uint16_t rows, uint16_t cols);
    // The first call closes and drops waiting input; the descriptor itself
    // goes back to the system when the last use under way ends.
    void close();
    bool isClosed();

  private:
    explicit ptyHandle(fd controller, fd wakeRead, fd wakeWrite);
    bool acquire();
    void releaseUse();
    // Tells the session's task to look at its waiting input again.
    void nudge();
    // Writes waiting input as far as the terminal takes it; called with wmu_ held.
    void writePending();
    // Reads output into buf (n bytes) and, after a large read, reads on while
    // each read is large and room is left, so a flood goes on in fewer, larger
    // pieces. Returns the first read's result, errno intact when it failed.
    ssize_t readChunk(char* buf, size_t cap, size_t& n);

    std::mutex mu_;  // guards users_, closed_, nudged_ and the life of fd_
    fd fd_;
    fd wakeRead_, wakeWrite_;  // readable once closed or nudged
    int users_ = 0;
    bool closed_ = false;
    bool nudged_ = false;
    // Reads made without polling since the last poll, and whether the last
    // read was large enough to suggest that more output waits; only the
    // session's task touches them.
    static constexpr int quickReadsMax = 64;
    static constexpr size_t streamingRead = 1024;
    int quickReads_ = 0;
    bool streaming_ = false;

    std::mutex wmu_;  // guards pending_, pendingFrom_, pendingBytes_; taken before mu_
    std::condition_variable room_;
    std::deque<std::string> pending_;
    size_t pendingFrom_ = 0;  // bytes of pending_.front() already written
    size_t pendingBytes_ = 0;
};
