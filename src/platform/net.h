// Loopback TCP: listening on a port the system picks, accepting, dialing with
// a time-out, reading against a deadline and writing without SIGPIPE.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "fd.h"

// A listening socket and the port the system chose for it.
struct listener {
    fd sock;
    int port = 0;
};

// Listens on 127.0.0.1 with a port chosen by the system.
result<listener> listenLoopback();
// Accepts one connection; the new descriptor is non-blocking and close-on-exec
// from the start where the system allows it, otherwise from the very next call.
result<fd> acceptConn(int listenFd);
// Connects to 127.0.0.1:port, giving up after timeoutMs.
result<fd> dialLoopback(int port, int timeoutMs);
// A Unix socket listening at path (a stale socket there is replaced), mode
// 0600, non-blocking; an error where the path is too long or taken.
result<fd> listenLocal(const std::string& path);
// Connects to the Unix socket at path.
result<fd> dialLocal(const std::string& path);

// Reads up to n bytes, giving up with ETIMEDOUT once deadline has passed; 0 is
// the end of the stream.
ssize_t readBefore(int f, void* buf, size_t n, std::chrono::steady_clock::time_point deadline);
// Writes all of data to a socket; a vanished peer gives false, never SIGPIPE.
bool sendAll(int f, std::string_view data);
// Whether the other end of a connection or pipe that f reads from has gone:
// hung up, or (where the system tells) shut down its side of a socket.
bool inputGone(int f);
// Bytes written to the connected socket f that have not reached its peer yet
// (sent and not acknowledged, or not sent); -1 where the system cannot tell.
ssize_t bytesNotTaken(int f);
// Asks the system to hold at most about bytes of f's output on its way, or
// of its input not yet read.
void limitSendBuffer(int f, int bytes);
void limitReceiveBuffer(int f, int bytes);
