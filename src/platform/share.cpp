/*
 * Creates memory-backed files and carries byte messages with attached descriptors over local
 * sockets. A descriptor from memoryFile can travel through sendPacket over a packetPair socket,
 * and recvPacket rebuilds the message at the other end. Both directions size their control buffers
 * from one descriptor limit. Where the system can pass credentials, wantSender must be called on
 * the receiving socket before recvPacket can fill in the sender's process id.
 */
#include "share.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "system.h"

result<fd> memoryFile(size_t size, const char* name) {
#if OSTREL_HAS_MEMFD
    fd f(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!f.valid()) return lastErr("memfd_create");
    if (::fchmod(f.get(), 0600) != 0) return lastErr("fchmod");
    // The size must be set before the seals go on: F_SEAL_GROW and F_SEAL_SHRINK would make this
    // call fail.
    if (::ftruncate(f.get(), off_t(size)) != 0) return lastErr("ftruncate");
    // Nobody who holds it can make it shorter under another's mapping.
    (void)::fcntl(f.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    return f;
#else
    // A shared memory object lives outside the file system; its name exists
    // only between these two calls, and O_EXCL makes it ours alone. macOS
    // takes names of up to 31 characters.
    std::string shmName = "/" + std::string(name).substr(0, 12) + "." + hexOf(randomBytes(8));
    // The prefix is cut to 12 characters so the whole fits: 1 + 12 + 1 + 16 hex digits = 30.
    fd f(::shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!f.valid()) return lastErr("shm_open");
    ::shm_unlink(shmName.c_str());
    ::fcntl(f.get(), F_SETFD, FD_CLOEXEC);
    if (::ftruncate(f.get(), off_t(size)) != 0) return lastErr("ftruncate");
    return f;
#endif
}

// Both socket types keep message boundaries, so one send is matched by one receive and no length
// framing is needed.
result<std::pair<fd, fd>> packetPair() {
    int sv[2];
#if OSTREL_HAS_SEQPACKET
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return lastErr("socketpair");
#else
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return lastErr("socketpair");
    ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(sv[1], F_SETFD, FD_CLOEXEC);
#endif
    return std::pair{fd(sv[0]), fd(sv[1])};
}

void wantSender(int sock) {
#if OSTREL_HAS_PASSCRED
    int on = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
#else
    (void)sock;
#endif
}

namespace {
constexpr size_t maxFds = 8;
}

bool sendPacket(int sock, std::string_view bytes, const std::vector<int>& fds) {
    if (fds.size() > maxFds) return false;
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxFds)];
    if (!fds.empty()) {
        std::memset(control, 0, sizeof control);
        m.msg_control = control;
        // CMSG_SPACE counts the padding after the data, while cmsg_len below must leave it out,
        // since the receiver derives the number of descriptors from it.
        m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
#if defined(MSG_NOSIGNAL)
        ssize_t n = ::sendmsg(sock, &m, MSG_NOSIGNAL);
#else
        ssize_t n = ::sendmsg(sock, &m, 0);
#endif
        if (n < 0 && errno == EINTR) continue;
        // A partial send counts as failure, and errno is then not set by it.
        return n == ssize_t(bytes.size());
    }
}

packet recvPacket(int sock, void* buf, size_t cap) {
    packet p;
    iovec iov{buf, cap};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // The extra 64 bytes leave room for a credentials record beside a full set of descriptors; too
    // small a buffer would set MSG_CTRUNC and lose the packet.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxFds) + 64];
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    int flags = 0;
#if OSTREL_HAS_ATOMIC_CLOEXEC
    flags |= MSG_CMSG_CLOEXEC;
#endif
    do
        p.size = ::recvmsg(sock, &m, flags);
    while (p.size < 0 && errno == EINTR);
    if (p.size < 0) return p;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            // The header's length is taken off first: two 4-byte descriptors leave 8 bytes, so n
            // is 2.
            size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < n; i++) {
                int f;
                std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
#if !OSTREL_HAS_ATOMIC_CLOEXEC
                ::fcntl(f, F_SETFD, FD_CLOEXEC);
#endif
                p.fds.emplace_back(f);
            }
        }
#if OSTREL_HAS_PASSCRED
        if (c->cmsg_type == SCM_CREDENTIALS) {
            ucred cr;
            std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
            p.sender = cr.pid;
        }
#endif
    }
    // A message cut short, or with its descriptors cut short, is not taken.
    if (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        // Ends like a failed receive, so a caller that checks size never acts on part of a
        // message.
        p.fds.clear();
        p.size = -1;
        errno = EMSGSIZE;
    }
    return p;
}
