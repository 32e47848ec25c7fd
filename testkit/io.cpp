/*
 * Gives descriptors a single owner and puts steady-clock deadlines on writing, waiting and
 * connecting. Those operations share waitFor, which polls in short slices and looks at the clock
 * between them, so an interrupted or capped poll simply goes round again. Waiting for an arbitrary
 * condition sleeps between checks instead.
 */
#include "testkit/io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kit {

ownedFd& ownedFd::operator=(ownedFd&& o) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &o) {
        reset();
        n_ = o.release();
    }
    return *this;
}

int ownedFd::release() {
    int n = n_;
    n_ = -1;
    return n;
}

void ownedFd::reset() {
    if (n_ >= 0) ::close(n_);
    n_ = -1;
}

namespace {

// Milliseconds for one poll towards the deadline: at least 0, at most a second
// (so a far deadline never overflows), rounded up so no wait ends early.
int pollSlice(timePoint deadline) {
    // The cast cuts fractions off, hence the + 1: 0.4 ms left becomes 1 rather than a busy 0. A
    // deadline 5 ms past gives -4, clamped to 0, and an hour left gives 1000.
    auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    return int(std::clamp<long long>(left.count() + 1, 0, 1000));
}

// Polls fd for events until one comes (true) or the deadline passes (false).
bool waitFor(int fd, short events, timePoint deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, pollSlice(deadline));
        // poll also reports errors and hang-ups here, so true means that the next call on fd has
        // something to tell, not that it will succeed.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace

bool writeAll(int fd, std::string_view bytes, timePoint deadline) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Only a non-blocking descriptor gets here; on a blocking one write itself waits, and the
        // deadline is not looked at.
        if (n < 0 && errno == EAGAIN) {
            if (std::chrono::steady_clock::now() >= deadline) {
                errno = ETIMEDOUT;
                return false;
            }
            // The result is not needed, because the next write and the deadline check above
            // decide.
            waitFor(fd, POLLOUT, deadline);
            continue;
        }
        return false;
    }
    return true;
}

bool waitReadable(int fd, timePoint deadline) {
    return waitFor(fd, POLLIN, deadline);
}

ownedFd connectTcp(int port, timePoint deadline) {
    // Non-blocking so that the deadline can bound the connect; the flag is cleared again before
    // the descriptor is returned.
    ownedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return fd;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // A connect in progress turns writable when it is finished, whether it succeeded or
        // failed, so SO_ERROR has to be read to tell which.
        if (errno != EINPROGRESS || !waitFor(fd.get(), POLLOUT, deadline)) return ownedFd();
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return ownedFd();
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool eventually(const std::function<bool()>& cond, ms timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so cond runs at least once even with a zero timeout, and again
        // after the last sleep.
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(ms(20));
    }
}

}  // namespace kit
