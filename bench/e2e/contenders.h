// The programs the end-to-end benchmark compares, each driven the way a front
// end drives it: a bare pseudo-terminal, a bare one with base64 framing, the
// host in local mode and through a relay, tmux in control mode, and dtach.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

// One command on a terminal behind a contender.
class term {
  public:
    virtual ~term() = default;
    // Sends keys to the command.
    virtual void type(std::string_view keys) = 0;
    // Appends the command's next output bytes to out; throws at the deadline.
    virtual void output(std::string& out, timePoint deadline) = 0;
};

// Idle sessions at scale, kept by one front end.
class fleet {
  public:
    virtual ~fleet() = default;
    // Starts idle session i; returns once the contender reports it started.
    virtual void spawn(int i) = 0;
    // Ends session i (not timed).
    virtual void end(int i) = 0;
    // One round trip of the contender's session listing, in seconds; NaN without one.
    virtual double listRoundTrip() { return NAN; }
    // One round trip of the cheapest command, in seconds; NaN without one.
    virtual double pingRoundTrip() { return NAN; }
    // The processes that hold the sessions (their memory and threads are the cost).
    virtual std::vector<pid_t> servers() = 0;
    // The sessions' commands.
    virtual std::vector<pid_t> children() = 0;
    // Asks every session to end, without waiting for it.
    virtual void endAll() = 0;
};

class contender {
  public:
    virtual ~contender() = default;
    // Starts argv on a new terminal of 80x24; returns once it runs.
    virtual std::unique_ptr<term> open(const std::vector<std::string>& argv) = 0;
    virtual std::unique_ptr<fleet> startFleet() { return nullptr; }
};

// The command of an idle session.
const std::vector<std::string>& idleCommand();

std::unique_ptr<contender> rawPty();
// A bare terminal whose output a second thread frames as "data" lines in
// base64 into a pipe; the reader decodes them. No fleet.
std::unique_ptr<contender> framedPty();
// The same framing done by a separate process that also copies keys to the
// terminal (self is the benchmark, run in its framing helper mode): the least
// any host in a process of its own does.
std::unique_ptr<contender> framedProcess(const std::string& self);

// A front end's line connection to ostrel-host (local mode, or a relay), or
// straight to the service as the client ostrel makes it.
class hostLink {
  public:
    explicit hostLink(const std::vector<std::string>& argv);
    // Connected to the service that the discovery file of dataDir names and
    // handshaken; throws when none answers.
    static std::unique_ptr<hostLink> toService(const std::string& dataDir);
    ~hostLink();
    hostLink(const hostLink&) = delete;
    hostLink& operator=(const hostLink&) = delete;

    // Sends one line (the line feed is added).
    void send(std::string_view line, double timeout = 10);
    // The next line from the host.
    std::string_view line(timePoint deadline) { return reader_.next(deadline); }
    // Sends spawn and waits for "spawned"; returns {pid, tag}. Throws on "error".
    std::pair<pid_t, std::string> spawn(const std::string& id, const std::vector<std::string>& argv,
                                        double timeout = 10);
    // Sends name with a fresh request id and waits for its reply; seconds.
    double roundTrip(const std::string& name, double timeout = 10);
    pid_t pid() const { return child_.pid; }
    int outFd() const { return child_.out.get(); }
    // Stops the program (or ends the connection) at once.
    void kill();

  private:
    explicit hostLink(pipedChild c) : child_(std::move(c)), reader_(child_.out.get()) {}

    pipedChild child_;
    lineReader reader_;
    long requests_ = 0;
};

// The host in local mode (bin) or as a relay of data directory dataDir; the
// front end asks for the features named (comma-separated), if any.
std::unique_ptr<contender> hostContender(const std::string& bin, const std::string& dataDir = "",
                                         const std::string& features = "");
// A front end connected to the service of dataDir itself, as ostrel is: no
// relay between them. A relay (bin) starts the service when none runs.
std::unique_ptr<contender> directContender(const std::string& bin, const std::string& dataDir);

// The host in local mode holding idleSessions idle sessions, started before
// this returns, beside the terminals opened on it; they end with it.
std::unique_ptr<contender> crowdedHostContender(const std::string& bin, int idleSessions);

// tmux in control mode, with a private server on the socket path socket and no
// configuration.
std::unique_ptr<contender> tmuxContender(const std::string& bin, const std::string& socket);

// Two control clients of a private tmux server: the first is attached to a
// session whose window runs flood and is read by a thread, or (stalled) not
// read at all; the second, in a session of its own, asks for the pane list.
class tmuxFloodPair {
  public:
    tmuxFloodPair(const std::string& bin, const std::string& socket,
                  const std::vector<std::string>& flood, bool stalled);
    ~tmuxFloodPair();
    // One list-panes round trip of the second client, in seconds; throws at the time-out.
    double listRoundTrip(double timeout);

  private:
    struct parts;
    std::unique_ptr<parts> p_;
};

// dtach: masters started with -n, sockets in dir; terminals attached with -a.
std::unique_ptr<contender> dtachContender(const std::string& bin, const std::string& dir);

// The executable named in PATH, or empty.
std::string findInPath(const std::string& name);
