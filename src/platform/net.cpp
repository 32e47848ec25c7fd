#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include "system.h"
#if defined(__linux__)
#include <linux/sockios.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Where sends cannot say so themselves (no MSG_NOSIGNAL), the socket is
// told never to raise SIGPIPE.
void noSigpipe(int f) {
#if defined(SO_NOSIGPIPE)
    int one = 1;
    ::setsockopt(f, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
    (void)f;
#endif
}

// A stream socket that is close-on-exec and never raises SIGPIPE.
result<fd> streamSocket(int domain) {
#if OSTREL_HAS_ATOMIC_CLOEXEC
    fd s(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return lastErr("socket");
#else
    fd s(::socket(domain, SOCK_STREAM, 0));
    if (!s.valid()) return lastErr("socket");
    ::fcntl(s.get(), F_SETFD, FD_CLOEXEC);
#endif
    noSigpipe(s.get());
    return s;
}

// Lines go out as soon as they are written: keystrokes and their echo are
// small, and waiting to fill a segment would only add latency.
void noDelay(int f) {
    int one = 1;
    ::setsockopt(f, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Milliseconds left until deadline, rounded up, never below 0.
int msUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    // A negative timeout would make poll wait without end, so a passed deadline gives 0.
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounded up so that 0.4 ms left waits 1 ms; rounded down it would be 0 and time out early.
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

result<listener> listenLoopback() {
    auto s = streamSocket(AF_INET);
    if (!s) return s.error();
    auto a = loopback(0);
    if (::bind(s->get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return lastErr("bind");
    if (::listen(s->get(), SOMAXCONN) != 0) return lastErr("listen");
    socklen_t len = sizeof a;
    if (::getsockname(s->get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return lastErr("getsockname");
    return listener{std::move(*s), ntohs(a.sin_port)};
}

result<fd> acceptConn(int listenFd) {
    for (;;) {
#if OSTREL_HAS_ATOMIC_CLOEXEC
        int n = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
        // No accept4 here: session children close every inherited descriptor
        // above 2, which covers the gap until fcntl.
        int n = ::accept(listenFd, nullptr, nullptr);
        if (n >= 0) {
            ::fcntl(n, F_SETFD, FD_CLOEXEC);
            ::fcntl(n, F_SETFL, ::fcntl(n, F_GETFL) | O_NONBLOCK);
            noSigpipe(n);
        }
#endif
        if (n >= 0) {
            noDelay(n);
            return fd(n);
        }
        if (errno != EINTR) return lastErr("accept");
    }
}

result<fd> dialLoopback(int port, int timeoutMs) {
    auto s = streamSocket(AF_INET);
    if (!s) return s.error();
    int flags = ::fcntl(s->get(), F_GETFL);
    if (flags < 0 || ::fcntl(s->get(), F_SETFL, flags | O_NONBLOCK) != 0) return lastErr("fcntl");
    auto a = loopback(port);
    if (::connect(s->get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return lastErr("connect");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pollfd p{s->get(), POLLOUT, 0};
            int r = ::poll(&p, 1, msUntil(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return lastErr("poll");
            if (r == 0) return sysErr{"connect", ETIMEDOUT};
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s->get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return lastErr("connect");
        if (err != 0) return sysErr{"connect", err};
    }
    if (::fcntl(s->get(), F_SETFL, flags) != 0) return lastErr("fcntl");
    noDelay(s->get());
    return std::move(*s);
}

namespace {

bool localAddress(const std::string& path, sockaddr_un& a) {
    a = {};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path || path.find('\0') != std::string::npos)
        return false;
    path.copy(a.sun_path, path.size());
    return true;
}

}  // namespace

result<fd> listenLocal(const std::string& path) {
    sockaddr_un a;
    if (!localAddress(path, a)) return sysErr{"bind", ENAMETOOLONG};
    auto s = streamSocket(AF_UNIX);
    if (!s) return s.error();
    // Only a socket is replaced: anything else at the path stays.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    mode_t before = ::umask(077);
    int rc = ::bind(s->get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::umask(before);
    if (rc != 0) return lastErr("bind");
    if (::listen(s->get(), 128) != 0) return lastErr("listen");
    int flags = ::fcntl(s->get(), F_GETFL);
    if (flags < 0 || ::fcntl(s->get(), F_SETFL, flags | O_NONBLOCK) != 0) return lastErr("fcntl");
    return std::move(*s);
}

result<fd> dialLocal(const std::string& path) {
    sockaddr_un a;
    if (!localAddress(path, a)) return sysErr{"connect", ENAMETOOLONG};
    auto s = streamSocket(AF_UNIX);
    if (!s) return s.error();
    // Non-blocking, so that a full backlog refuses (EAGAIN) instead of
    // waiting; a local connect otherwise completes at once.
    int flags = ::fcntl(s->get(), F_GETFL);
    if (flags < 0 || ::fcntl(s->get(), F_SETFL, flags | O_NONBLOCK) != 0) return lastErr("fcntl");
    int rc;
    while ((rc = ::connect(s->get(), reinterpret_cast<sockaddr*>(&a), sizeof a)) != 0 &&
           errno == EINTR) {
    }
    if (rc != 0) return lastErr("connect");
    if (::fcntl(s->get(), F_SETFL, flags) != 0) return lastErr("fcntl");
    return std::move(*s);
}

ssize_t readBefore(int f, void* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{f, POLLIN, 0};
        // With the deadline already passed this still checks once without waiting, so input that
        // has arrived is read.
        int r = ::poll(&p, 1, msUntil(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) {
            // Set by hand so the caller can tell a timeout from other failures; a return of 0
            // means end of input.
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t got = ::read(f, buf, n);
        // Readiness is only a hint: a non-blocking read may still find nothing, and then waits
        // again under the same deadline.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return got;
    }
}

bool sendAll(int f, std::string_view data) {
#if defined(MSG_NOSIGNAL)
    const int flags = MSG_NOSIGNAL;
#else
    const int flags = 0;  // the socket carries SO_NOSIGPIPE instead
#endif
    while (!data.empty()) {
        ssize_t r = ::send(f, data.data(), data.size(), flags);
        if (r < 0) {
            if (errno == EINTR) continue;
            // A full non-blocking socket ends up here too, with EAGAIN, and part of the data may
            // already be sent.
            return false;
        }
        data.remove_prefix(size_t(r));
    }
    return true;
}

bool inputGone(int f) {
#if defined(POLLRDHUP)
    // POLLRDHUP reports that the peer has shut down its sending side, even while unread data
    // remains. Nothing is read from the socket.
    pollfd p{f, POLLRDHUP, 0};
#else
    // With no events requested, poll still reports errors, hang-ups and invalid descriptors.
    pollfd p{f, 0, 0};
#endif
    // The zero timeout makes this a check that never waits.
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

ssize_t bytesNotTaken(int f) {
#if defined(SIOCOUTQ)
    int n = 0;
    if (::ioctl(f, SIOCOUTQ, &n) == 0) return n;
#elif defined(SO_NWRITE)
    int n = 0;
    socklen_t len = sizeof n;
    if (::getsockopt(f, SOL_SOCKET, SO_NWRITE, &n, &len) == 0) return n;
#endif
    return -1;
}

void limitSendBuffer(int f, int bytes) {
    ::setsockopt(f, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void limitReceiveBuffer(int f, int bytes) {
    ::setsockopt(f, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}
