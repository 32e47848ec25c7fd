// Sessions: a host's table and the life of one hosted command, all on the
// host's event loop. With one thread owning every session there is no
// lock: a session's output is recorded in its ring and queued for its owner
// in one step, so a front end that attaches sees the replay and the live
// output continue with no gap and no repeat.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd.h"
#include "frontend.h"
#include "hold.h"
#include "loop.h"
#include "mirror.h"
#include "output.h"
#include "ring.h"
#include "state.h"

// Bytes of a write that the terminal has not taken yet, and who sent them.
struct pendingInput {
    std::string bytes;
    std::weak_ptr<frontEnd> from;
};

struct host;

struct session {
    host* h = nullptr;  // the host whose table it is in, or was
    std::string id;
    std::string gen;
    pid_t pid = -1;
    fd pty;       // the controller; closed once, when the session ends or is killed
    fd childEnd;  // readable once the child has ended; it is not reaped by that
    std::shared_ptr<ring> out = std::make_shared<ring>();
    frontRef owner;               // receives "data" and "exit"; none when empty
    std::optional<int> exitCode;  // kept when the child ended while unowned

    std::deque<pendingInput> input;  // waiting for the terminal, oldest first
    size_t inputDone = 0;            // bytes of input.front() already written

    bool outputEnded = false;  // the terminal has no more output
    bool childEnded = false;
    // Reading stops while a reader's queue is full or the screen model is
    // behind; resumeReading takes that back once there is room.
    std::unique_ptr<producerHold> reading;
    std::function<void()> resumeReading;
    bool drainOnResume = false;
    timerId drainTimer = 0;  // the end of the wait for the last output
    bool reaped = false;
    std::chrono::steady_clock::time_point killAt;  // when the hard kill is due

    // As started, for front ends that ask for more than the base list.
    std::vector<std::string> argv;
    std::string folder;     // the working folder it started in
    int64_t createdMs = 0;  // milliseconds since 1970 UTC
    uint16_t cols = 0, rows = 0;
    int exitSignal = 0;  // the signal that ended it, once ended

    mirrorRef screen;  // the host's model of its screen, when a front end asked for one
    // The owner asked for a snapshot and receives nothing until it comes;
    // attaches counts every attach, so an answer can tell it is still wanted.
    bool ownerWaits = false;
    uint64_t attaches = 0;

    // Front ends that follow the session without owning it: they receive its
    // output and its exit as the owner does, and pace it as the owner does.
    struct follower {
        std::weak_ptr<frontEnd> u;
        bool waits = false;  // for its snapshot
    };
    std::vector<follower> followers;
};
using sessionRef = std::shared_ptr<session>;

// The table of h (host.h), ordered by id.
sessionRef sessionFind(host& h, std::string_view id);
sessionRef sessionTake(host& h, std::string_view id);
// Puts s into its host's table.
void sessionStore(const sessionRef& s);
// Each session's id and its child's process id; with foreground, the leader
// of its terminal's foreground group instead where there is one.
std::vector<std::pair<std::string, pid_t>> sessionPids(host& h, bool foreground = false);
// Clears the owner of every session that u owns, and stops u following any.
void orphan(host& h, const frontRef& u);

// Sends fields as one "event" line to every front end of h that asked for events.
void sessionEvent(host& h, std::initializer_list<std::string_view> fields);
// Counts u among the front ends that receive events while it asks for them.
void sessionListen(host& h, const frontRef& u);

// Starts args on a new pseudo-terminal; the session is not in the table and
// not yet read. Every failure after the child exists ends and reaps it.
result<sessionRef> sessionStart(host& h, const std::string& id,
                                const std::vector<std::string>& args, const std::string& folder,
                                std::string_view envText, int64_t cols, int64_t rows);
// Starts reading the terminal and watching the child of a stored session.
void sessionRun(const sessionRef& s);
// Makes u the owner and queues the replay from offset (0 unless gen matches)
// behind "attached"; the previous owner gets "detached". An ended session
// then reports its exit and leaves the table.
void sessionAttach(const sessionRef& s, const frontRef& u, int64_t offset);
// sessionAttach with a repaint instead of the raw replay: once the session's
// screen model has parsed everything so far, "attached" at the offset the
// screen stands for, a "screen" line with the bytes that rebuild it (with at
// most lines lines of scrollback), and the output from that offset on. The
// session gets a screen model (built from what its ring holds) if it had none.
void sessionAttachScreen(const sessionRef& s, const frontRef& u, size_t lines);
// Gives the session a screen model, fed from now on: from the checkpoint
// when given and still backed by the ring, else built from what the ring
// holds.
void sessionKeepScreen(const sessionRef& s, const mirrorCheckpoint& from = {});
// Makes u a follower: "following" (fields as "attached") and the replay from
// offset, or with lines set the screen as sessionAttachScreen gives it, then
// the live output and the exit, while the owner stays the owner. An owner
// that follows its own session gives up owning it.
void sessionFollow(const sessionRef& s, const frontRef& u, int64_t offset,
                   std::optional<size_t> lines);
// Stops u following s.
void sessionUnfollow(const sessionRef& s, const frontRef& u);
// Clears the owner if it is u.
void sessionRelease(const sessionRef& s, const frontRef& u);
// Writes bytes at once as far as the terminal takes them; the rest waits,
// whole and in order, and counts against from's inputBound.
void sessionWrite(const sessionRef& s, std::string_view bytes, const frontRef& from);
void sessionResize(const sessionRef& s, uint16_t rows, uint16_t cols);
// Hangs up the child's process group, closes the controller, and sends the
// hard kill 1.5 s later. Callers remove the session from the table first.
void sessionKill(const sessionRef& s);
// sessionKill for every session in the table.
void killAll(host& h);
// The end of the host: every session is hung up; once every child has ended
// or 1.5 s have passed, every session's group, and every group whose hard
// kill is still due, is killed, and then done runs. No session starts after.
void sessionsShutdown(host& h, std::function<void()> done);

// Kills every session of h and every group whose hard kill is due, at once,
// and collects their children (a killed child ends at once, so the wait is
// short): for a host that ends with nothing left to run.
void sessionsEndNow(host& h);

// The table and the pending hard kills for a hand-over to the next program;
// indexOf gives a front end's index among the carried connections, -1 when
// it is not carried.
std::vector<savedSession> saveSessions(host& h,
                                       const std::function<int32_t(const frontEnd*)>& indexOf);
std::vector<savedKill> saveKills(host& h);
// Puts saved sessions back into the table with the given front ends (by
// index) as owners and senders of waiting input; none is read yet.
void restoreSessions(host& h, const std::vector<savedSession>& saved,
                     const std::vector<frontRef>& uis);
// Starts reading and watching every restored session, once the front ends'
// queues are back.
void runRestored(host& h);
void restoreKills(host& h, const std::vector<savedKill>& saved);
