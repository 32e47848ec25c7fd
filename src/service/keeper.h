// The keeper: a small process that a data folder's service runs under, so
// that the end of the service by a fault (a crash, the out-of-memory killer,
// a stray kill) loses no session. The service hands it, over a socket pair
// only the two of them hold, a duplicate of each session's terminal and
// ring (a memory file) and an opaque record of it; being a child subreaper,
// the keeper receives the children of a service that died. When the service
// ends without having said goodbye (quit, the idle end), the keeper starts a
// new one and hands it everything back: the listening sockets, the lock, the
// records, terminals and rings, and the wait status of each child it reaped
// meanwhile. It reads no line, no JSON and no terminal output.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd.h"

// Becomes the keeper of the service of dir and starts that service from this
// program as "argv0 --daemon DIR"; never returns. It ends with the service
// when the service ends on purpose, or cannot start.
[[noreturn]] void runKeeper(const char* argv0, const std::string& dir);

// The variable through which the keeper tells its service the descriptor of
// the service's end of their socket pair; the service removes it at once.
inline constexpr const char* keeperVariable = "OSTREL_KEEPER";
// The descriptor the variable names when it is a socket of the keeper's
// kind, else -1; the variable is removed either way.
int keptDescriptor();

// What crosses the socket pair. From the service: service (its record; the
// lock, listening socket and program, then the Unix socket when flags has
// keptLocal), hold (a session's record; its ring when flags has keptRing,
// then its terminal when flags has keptPty, then its process descriptor when
// flags has keptProc), update (a new record), closed (the terminal is
// closed), killed (the session is out of the table and its hard kill due),
// gone (its child is collected: forget it), bye (the service is ending on
// purpose), relink and relinked (around a whole new copy of every session,
// sent once the keeper reads again after the service could not send to it;
// the copy replaces the keeper's). From the keeper: the same service and
// hold messages to a service that takes over (a hold with keptEnded carries
// the child's wait status; one with keptKilled is a hard kill still due),
// then done; ended, for a child of the keeper's that ended, with its wait
// status; and beat, with the life page, in answer to every service message.
enum class keptKind : uint32_t {
    service = 1,
    hold,
    update,
    closed,
    gone,
    bye,
    done,
    ended,
    killed,
    relink,
    relinked,
    beat,
};
inline constexpr uint32_t keptLocal = 1, keptRing = 1, keptPty = 2, keptEnded = 4, keptKilled = 8,
                          keptProc = 16;

// The page the keeper shares with its service (a memory file of its own):
// the service counts a beat there every second from its event loop and
// marks an end on purpose, so that the keeper can tell a service that hangs
// and a goodbye, however much waits unread on their socket.
struct lifePage {
    std::atomic<uint64_t> beats;
    std::atomic<uint32_t> bye;
};
struct lifeMap {
    fd file;
    lifePage* page = nullptr;
    lifeMap() = default;
    lifeMap(lifeMap&& o) noexcept : file(std::move(o.file)), page(std::exchange(o.page, nullptr)) {}
    lifeMap& operator=(lifeMap&& o) noexcept;
    ~lifeMap();
};
// A new page; none when no memory file can be made.
std::optional<lifeMap> lifePageMake();
// The page in file, as the keeper made it; none when file is not one.
std::optional<lifeMap> lifePageAttach(fd file);
// A service whose beats stop for this long is ended and taken over.
inline constexpr std::chrono::seconds hungLimit{10};

// The largest record a message carries.
inline constexpr size_t keptRecordLimit = (64 << 10) - 16;

struct keptItem {
    keptKind kind{};
    int32_t pid = -1;
    int32_t status = 0;
    uint32_t flags = 0;
    std::string record;
    std::vector<fd> fds;
};

// Sends one message; false when it could not go.
bool keptSend(int sock, keptKind kind, pid_t pid, std::string_view record = {},
              const std::vector<int>& fds = {}, uint32_t flags = 0, int32_t status = 0);
// The next message on sock; none at the end of the peer, on a malformed
// message, or when nothing waits on a non-blocking socket (then wouldBlock).
// sender is the process id the system tells for it, or -1.
std::optional<keptItem> keptReceive(int sock, pid_t* sender = nullptr, bool* wouldBlock = nullptr);
// What the keeper hands a service it starts, up to done (none when the
// keeper ended or said nothing within the bound): empty for a fresh
// service, else the service message first.
std::optional<std::vector<keptItem>> keptHandOver(int sock, std::chrono::milliseconds bound);
