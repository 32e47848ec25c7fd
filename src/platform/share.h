// What processes of one user share without a name in the file system:
// memory files, and descriptors passed over a socket pair with the sender's
// process id checked by the kernel.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "fd.h"

// A memory file of size bytes (zero-filled, pages allocated as they are
// touched), mode 0600, close-on-exec, with no name anyone else could open;
// its size can no longer change where the system allows sealing. The name
// is only what the system shows of it (Linux).
result<fd> memoryFile(size_t size, const char* name = "ostrel-ring");

// A pair of connected datagram sockets that keep message bounds (close-on-exec).
result<std::pair<fd, fd>> packetPair();
// Asks the kernel to attach the sender's credentials to every message that
// arrives on sock, for recvPacket's sender.
void wantSender(int sock);

// Sends one message of bytes with the descriptors fds; false when it could
// not go (the peer is gone, or the message is too large).
bool sendPacket(int sock, std::string_view bytes, const std::vector<int>& fds = {});
// One message: its length (0 at the end of the peer, -1 on an error, when
// nothing waits on a non-blocking socket, or with errno EMSGSIZE when the
// message or its descriptors did not fit), up to cap bytes into buf, the
// descriptors it carried (close-on-exec) and, where the system tells, the
// process id of its sender (else -1).
struct packet {
    ssize_t size = -1;
    std::vector<fd> fds;
    pid_t sender = -1;
};
packet recvPacket(int sock, void* buf, size_t cap);
