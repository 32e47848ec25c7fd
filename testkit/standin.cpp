/*
 * Runs a small TCP server on a thread of its own, from the constructor to the destructor. serve()
 * handles one connection until it ends, while others wait in the listen backlog. The test's thread
 * reaches the current connection and the received bytes through mu_, and both polls time out after
 * 20 ms so that stop_ is noticed.
 */
#include "testkit/standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kit {

standIn::standIn(std::string answer) : answer_(std::move(answer)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The bind asked for port 0, so the kernel picked a free port, which getsockname has written
    // into a.
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] { serve(); });
}

standIn::~standIn() {
    stop_ = true;
    // The thread must be finished before its listening socket is closed.
    t_.join();
    ::close(lfd_);
}

std::string standIn::announcement(const std::string& token) const {
    return "{\"port\":" + std::to_string(port_) + ",\"token\":\"" + token +
           "\",\"pid\":1,\"proto\":\"2\"}";
}

std::string standIn::received() {
    std::lock_guard g(mu_);
    return got_;
}

void standIn::write(const std::string& bytes) {
    std::lock_guard g(mu_);
    if (cfd_ >= 0) (void)::send(cfd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void standIn::hangUp() {
    std::lock_guard g(mu_);
    // Only shuts the connection down: the read in serve() then ends, and serve() closes the
    // descriptor itself.
    if (cfd_ >= 0) ::shutdown(cfd_, SHUT_RDWR);
}

void standIn::serve() {
    while (!stop_) {
        pollfd p{lfd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        accepts_++;
        {
            std::lock_guard g(mu_);
            cfd_ = c;
        }
        bool answered = false;
        while (!stop_) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 20) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard g(mu_);
            got_.append(buf, size_t(n));
            // Looks for the line's end in this chunk only; a first line split over several reads
            // is answered once the chunk with its newline arrives.
            if (!answered && std::memchr(buf, '\n', size_t(n))) {
                answered = true;
                if (!answer_.empty()) (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
        }
        {
            std::lock_guard g(mu_);
            // Cleared before the close, so that write() and hangUp() cannot hit a descriptor
            // number that has been reused.
            cfd_ = -1;
        }
        ::close(c);
        closes_++;
    }
}

}  // namespace kit
