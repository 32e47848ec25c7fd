// The client's line to the host: a connection to the local service, or a
// relay child (ostrel-host --data DIR when no service can be reached, or a
// user's command run by sh) on two pipes; lines to it, lines from it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "lines.h"

using deadline = std::chrono::steady_clock::time_point;

// After a lost connection, a client tries again after the first pause, then
// with doubling pauses up to the longest, for retryFor in all.
inline constexpr std::chrono::milliseconds firstRetry{250}, longestRetry{4000};
inline constexpr std::chrono::seconds retryFor{30};

// The fields of a line from the host; a field it does not have reads as empty.
struct fields {
    std::vector<std::string_view> f;
    explicit fields(const std::string& line) : f(splitTabs(line)) {}
    std::string_view operator[](size_t i) const { return i < f.size() ? f[i] : std::string_view(); }
};

// The ostrel-host to run: the one beside this executable, else the one on
// PATH; none when neither exists.
std::optional<std::string> hostProgram();

// A handshaken connection to the service, or a running relay and the two
// pipes to it (closing its input ends it); the same lines either way.
class hostLink {
  public:
    hostLink(pid_t pid, fd in, fd out) : pid_(pid), in_(std::move(in)), out_(std::move(out)) {}
    // Over a connected socket, read and written through conn alone.
    explicit hostLink(fd conn) : pid_(-1), out_(std::move(conn)) {}
    hostLink(hostLink&& o) noexcept;
    // Ends the relay held so far, then takes over o's.
    hostLink& operator=(hostLink&& o) noexcept;
    ~hostLink();

    // Sends fields joined by tabs as one line; false when the host is gone.
    bool send(std::initializer_list<std::string_view> fields);
    // Lines sent from batch() on are kept and written by flush() in one
    // write, so that the host reads them together and runs them one after
    // the other, with nothing of its own in between.
    void batch() { batched_ = true; }
    bool flush();
    // The descriptor to poll for lines from the relay.
    int pollFd() const { return out_.get(); }
    // Reads what the relay has written (call when pollFd is readable); false
    // at the end of its output.
    bool fill();
    // The next line that has fully arrived.
    std::optional<std::string> next();
    // The next line, waiting for it until the deadline; none at the end of the
    // output or at the deadline.
    std::optional<std::string> waitLine(deadline until);
    // Sends "name id"; the id its reply will carry, empty when the relay is gone.
    std::string ask(std::string_view name);
    // Sends "name id" and waits for its reply; the decoded payload, or none.
    // Lines that are not that reply are dropped.
    std::optional<std::string> request(std::string_view name, deadline until);
    // Closes both pipes and reaps the relay, killing it after timeout; the
    // wait status, or -1 when it could not be reaped. A connection ends in
    // order instead (see finishConnection), with the status a relay would
    // have ended with: exit 3 when the service had closed it, else 0.
    int finish(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Whether the host's output has ended.
    bool ended() const { return ended_; }
    // The relay's process id; -1 over a connection.
    pid_t pid() const { return pid_; }
    bool direct() const { return pid_ < 0; }

  private:
    int writeFd() const { return direct() ? out_.get() : in_.get(); }
    int finishConnection(std::chrono::milliseconds timeout);

    pid_t pid_;
    fd in_, out_;
    lineReader lines_{-1};  // fed with what the host sends
    bool ended_ = false;
    bool reaped_ = false;
    int status_ = -1;
    uint64_t nextId_ = 1;
    bool batched_ = false;
    std::string batch_;  // the lines kept while batched_
};

// The link for dataDir: relayCmd through /bin/sh -c when given; else a
// connection to the service of dataDir, started or upgraded to the
// ostrel-host beside this program as the relay would; else, when no service
// can be reached or started, the relay ostrel-host --data dataDir, which
// serves this client alone. A relay's standard error goes to errFd.
result<hostLink> startLink(const std::string& dataDir, const std::string& relayCmd, int errFd);
// Starts the link as startLink does, sends "init" and waits for its answer.
result<hostLink> openLink(const std::string& dataDir, const std::string& relayCmd, int errFd = 2);

// Collects what relays write on their standard error, so that it never lands
// on an attached screen: the write end goes to each relay, the text is shown
// once the terminal is back.
class errorPipe {
  public:
    errorPipe();
    int writeFd() const { return wr_.get(); }
    int readFd() const { return rd_.get(); }
    // Reads what has arrived, without waiting.
    void drain();
    // Everything collected (the last 16 KiB), and its last non-empty line.
    const std::string& text() const { return text_; }
    std::string lastLine() const;

  private:
    fd rd_, wr_;
    std::string text_;
};

// Why no service can run for a local data directory, made ready as the relay
// would (folders created with mode 0700, the lock file opened): the folder,
// the failing step and the system's words; empty when nothing is in the way.
std::string dataDirProblem(const std::string& dataDir);

// One session as "list" describes it.
struct sessionInfo {
    std::string gen;
    int64_t pid = 0;
    bool exited = false;  // ended while nobody was attached; the code waits for an attach
    bool owned = false;   // another client is attached
    // From a host that gives the rich list; zero or empty otherwise.
    int64_t cols = 0, rows = 0;
    int64_t createdMs = 0;  // milliseconds since 1970 UTC
    int64_t end = 0;        // the stream offset of its next byte of output
    std::vector<std::string> argv;
    std::optional<int64_t> exitCode;  // of an exited session
    int64_t signal = 0;               // that ended it, or 0
};
// The answer to "list".
struct sessionList {
    std::string mode;  // "service", or "local" when no service could be reached
    std::map<std::string, sessionInfo> sessions;
};
// Reads the JSON of a "list" reply; none when it is not one.
std::optional<sessionList> parseList(std::string_view json);
// Asks for the session list.
result<sessionList> listSessions(hostLink& l);

// Whether a service announces itself in dataDir (its discovery file exists).
// A service removes the file as it quits.
bool serviceAnnounced(const std::string& dataDir);

// The wait status as words: "exit status 3", "signal 9".
std::string statusText(int status);
// The one line saying that the relay serves this client alone, and why when
// it is known.
std::string localText(const std::string& dataDir, const std::string& relayCmd);
