// Descriptors and deadlines for driving the host from outside: an owned
// descriptor, whole writes, waiting for input, loopback TCP connections, and
// bounded waits for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace kit {

using ms = std::chrono::milliseconds;
using timePoint = std::chrono::steady_clock::time_point;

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
    // Gives up ownership and returns the descriptor.
    int release();
    // Closes the descriptor now.
    void reset();

  private:
    int n_ = -1;
};

// Writes all of bytes to fd, waiting for room up to the deadline when fd is
// non-blocking; false on an error or at the deadline (errno ETIMEDOUT). The
// programs of the kit ignore SIGPIPE, so a closed peer is an error here.
bool writeAll(int fd, std::string_view bytes, timePoint deadline = timePoint::max());
// Waits until fd is readable (or at its end or in error); false at the deadline.
bool waitReadable(int fd, timePoint deadline);
// A blocking TCP connection to 127.0.0.1:port, or an empty descriptor when it
// is refused or not made by the deadline.
ownedFd connectTcp(int port, timePoint deadline = timePoint::max());
// True as soon as cond() holds (polled every 20 ms), false when it still fails after timeout.
bool eventually(const std::function<bool()>& cond, ms timeout = ms(5000));

}  // namespace kit
