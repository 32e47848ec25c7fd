// The service's state as it crosses an upgrade: the records one program
// writes before it replaces itself and the next reads back, and their one
// binary format. The format has its own number; a program reads every format
// up to its own and refuses anything else, so it never serves on a guess.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ring.h"

// The format this program writes. Format 1 is the first; format 2 adds
// each session's screen; format 3 its followers; format 4 the service's Unix
// socket; format 5 rings in memory files, handed over by descriptor, and the
// service's keeper; format 6 the same fields, with ring memory files that may
// keep their screen past the buffer (a larger file, which a program that
// reads at most format 5 would not take, losing the ring).
inline constexpr uint32_t stateFormat = 6;

// One piece of queued output: a whole line, or the bytes [from, to) of the
// ring of session id still to be written as "data" lines.
struct savedItem {
    bool range = false;
    std::string line;
    std::string id;
    int64_t from = 0, to = 0;
};

// A front end's connection, its unread commands and its queued output.
struct savedConn {
    int sock = -1;
    int64_t features = 0;  // what it asked for beyond the base protocol
    std::string unread;
    std::vector<savedItem> out;
};

// Input waiting for a session's terminal and the connection that sent it
// (an index into the connections, -1 when none).
struct savedInput {
    std::string bytes;
    int32_t from = -1;
};

struct savedSession {
    std::string id, gen;
    int64_t pid = -1;
    int pty = -1;  // -1 once closed
    int32_t owner = -1;
    std::shared_ptr<ring> out = std::make_shared<ring>();  // the ring as it stands
    bool hasExit = false;  // ended while unowned; the code waits for an attach
    int64_t exitCode = 0;
    bool outputEnded = false;
    std::vector<savedInput> input;  // oldest first, nothing already written
    std::vector<std::string> argv;
    std::string folder;
    int64_t createdMs = 0;
    int64_t cols = 0, rows = 0;
    int64_t exitSignal = 0;
    // The screen model's last checkpoint: its snapshot and the stream
    // offset it stands for (-1: none, the model starts from the ring).
    struct screenState {
        bool kept = false;
        int64_t cols = 0, rows = 0;
        int64_t offset = -1;
        std::string bytes;
    } screen;
    std::vector<int32_t> followers;  // connections following it, by index
    // The ring's memory file, handed over as it is (then out holds only its
    // total); -1: the ring's bytes are in the state.
    int ringFd = -1;
    // The child is the keeper's, taken over after a service ended: its end
    // and wait status come from the keeper (status, once hasStatus).
    bool adopted = false;
    bool hasStatus = false;
    int64_t status = 0;
};

// A hung-up session's child whose hard kill is still due.
struct savedKill {
    int64_t pid = -1;
    int64_t msLeft = 0;
};

// A connection that asked for the upgrade, and its request id.
struct savedAsker {
    int32_t conn = -1;
    std::string id;
};

struct hostState {
    std::string dataDir;
    int listenFd = -1;
    int lockFd = -1;
    int localFd = -1;   // the Unix socket the service listens on too; -1: none
    int keeperFd = -1;  // the socket to the service's keeper; -1: none
    int64_t port = 0;
    std::string token;
    int64_t idleChecks = 0;
    std::vector<savedConn> conns;
    std::vector<savedSession> sessions;
    std::vector<savedKill> kills;
    std::vector<savedAsker> askers;
};

// Writes the state through out, in pieces: small ones gathered, each ring's
// bytes as one piece of its own, so they are copied only where they go.
void encodeState(const hostState& s, const std::function<void(std::string_view)>& out);
std::string encodeState(const hostState& s);
// The state, or none when the text is not a whole state of a format this
// program reads; why says what was wrong.
std::optional<hostState> decodeState(std::string_view text, std::string& why);
// Whether this program reads states of the given format.
bool readsStateFormat(uint32_t format);

// What the keeper holds for the service and hands back, unread, to the
// service that takes over after one ended: the service's data folder, port
// and token, and per session what a take-over needs beyond its terminal,
// ring and child (id, generation tag, child, command, folder, start time,
// size), in the same encoding. Arguments beyond a total of 48 KiB are not
// kept. Decoding gives none for anything else.
std::string encodeKeptService(const hostState& s);
bool decodeKeptService(std::string_view text, hostState& s);
std::string encodeKeptSession(const savedSession& x);
std::optional<savedSession> decodeKeptSession(std::string_view text);
