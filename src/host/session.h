// One hosted command: its pseudo-terminal and child, its life from start to
// end, its input queue and the pacing of its reading, all on its host's event
// loop. With one thread owning every session there is no lock: a session's
// output is recorded in its ring and queued for its viewers in one step, so a
// front end that attaches sees the replay and the live output continue with
// no gap and no repeat. Who views a session is viewers.h; the host's table of
// sessions is table.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "frontend.h"
#include "hold.h"
#include "loop.h"
#include "mirror.h"
#include "output.h"
#include "ring.h"

struct host;

// Bytes of a write that the terminal has not taken yet, and who sent them.
struct pendingInput {
    std::string bytes;
    std::weak_ptr<frontEnd> from;
};

// A viewer that is not sent bytes it has fallen behind on (a follower, or a
// front end that asked for screen pacing): whether it is behind, since when it
// is being caught up, and when it last was.
struct viewerPace {
    bool behind = false;
    bool catching = false;  // a catch-up is under way
    std::chrono::steady_clock::time_point caughtUp;
};

// How a front end views a session: the owner receives its output and its
// exit and keeps the front end alive; a follower receives the same without
// owning it, and is dropped should its front end go.
enum class viewerRole { owner, follower };

struct viewer {
    viewerRole role = viewerRole::follower;
    std::weak_ptr<frontEnd> u;
    frontRef held;       // the owner's front end; none for a follower
    bool waits = false;  // for its snapshot: it is sent nothing until it comes
    uint64_t join = 0;   // the join that made it a viewer (session::joins)
    viewerPace pace;
};

// Where a session is in its life. The terminal's output and the child end in
// either order; the session ends once both have, or once the child has ended
// and its last output has had drainTime to come (time while a viewer holds
// the reading up does not count).
enum class life {
    running,   // the child runs and the terminal gives output
    quiet,     // the terminal's output has ended; the child runs on
    draining,  // the child has ended; its last output may still come
    ended,     // the exit is reported, or kept for the next owner
    killed,    // hung up; its hard kill is due
};

struct session {
    host* h = nullptr;  // the host whose table it is in, or was
    std::string id;
    std::string gen;
    pid_t pid = -1;
    fd pty;       // the controller; closed once, when the session ends or is killed
    fd childEnd;  // readable once the child has ended; it is not reaped by that
    std::shared_ptr<ring> out = std::make_shared<ring>();
    life state = life::running;
    std::optional<int> exitCode;  // kept when the child ended while unowned
    bool reaped = false;
    timerId drainTimer = 0;                        // the end of the wait for the last output
    std::chrono::steady_clock::time_point killAt;  // when the hard kill is due

    std::deque<pendingInput> input;  // waiting for the terminal, oldest first
    size_t inputDone = 0;            // bytes of input.front() already written

    // Reading stops while a viewer's queue is full or the screen model is
    // behind; resumeReading takes that back once there is room.
    std::unique_ptr<producerHold> reading;
    std::function<void()> resumeReading;

    // Its viewers (viewers.h), the owner first when there is one: each
    // receives "data" and "exit"; joins counts every attach and follow, so a
    // snapshot's answer can tell it is still wanted.
    std::vector<viewer> viewers;
    uint64_t joins = 0;
    // Taken over from a service that died while its owner may not have had
    // every byte: not read until a front end attaches it or the wait for
    // the owner ends, so the ring still holds what the owner resumes from.
    bool awaitingOwner = false;
    std::function<void()> ownerBack;  // what reads it again then

    // As started, for front ends that ask for more than the base list.
    std::vector<std::string> argv;
    std::string folder;     // the working folder it started in
    int64_t createdMs = 0;  // milliseconds since 1970 UTC
    uint16_t cols = 0, rows = 0;
    int exitSignal = 0;  // the signal that ended it, once ended

    mirrorRef screen;  // the host's model of its screen, when a front end asked for one

    // The child is the service's keeper's, not this process's (the session
    // was taken over after a service ended): the keeper reaps it and tells
    // its wait status, which endNote then signals on childEnd.
    bool adopted = false;
    std::optional<int> keptStatus;
    fd endNote;
};
using sessionRef = std::shared_ptr<session>;

// A session of h with nothing started: for one put back by an upgrade.
sessionRef sessionMake(host& h);
// Starts args on a new pseudo-terminal; the session is not in the table and
// not yet read. Every failure after the child exists ends and reaps it.
result<sessionRef> sessionStart(host& h, const std::string& id,
                                const std::vector<std::string>& args, const std::string& folder,
                                std::string_view envText, int64_t cols, int64_t rows);
// Starts reading the terminal and watching the child of a stored session.
void sessionRun(const sessionRef& s);
// Decides again whether the session reads, after its viewers or their
// queues changed.
void sessionReconsider(const sessionRef& s);
// Gives the session a screen model, fed from now on: from the checkpoint
// when given and still backed by the ring, else built from what the ring
// holds.
void sessionKeepScreen(const sessionRef& s, const mirrorCheckpoint& from = {});
// Holds the session back, as a full owner would, until sessionOwnerBack.
void sessionAwaitOwner(const sessionRef& s);
// The owner that was awaited is back, or no longer awaited: the session is
// read again unless something else holds it.
void sessionOwnerBack(const sessionRef& s);
// Writes bytes at once as far as the terminal takes them; the rest waits,
// whole and in order, and counts against from's inputBound.
void sessionWrite(const sessionRef& s, std::string_view bytes, const frontRef& from);
void sessionResize(const sessionRef& s, uint16_t rows, uint16_t cols);
// Hangs up the child's process group and closes the controller; the
// session is no longer read or watched.
void sessionHangUp(const sessionRef& s);
// How long after its hang-up a killed session's group is killed outright.
inline constexpr std::chrono::milliseconds hardKillDelay{1500};

// sessionHangUp, and the hard kill hardKillDelay later. Callers remove the session
// from the table first.
void sessionKill(const sessionRef& s);
// The hard kill of the child's group once delay has passed; until then the
// host keeps the session, so its child stays unreaped and the group cannot be
// anyone else's.
void sessionKillAfter(const sessionRef& s, std::chrono::milliseconds delay);
// Kills the child's group at once and collects the child (a killed child
// ends at once, so the wait is short).
void sessionKillNow(const sessionRef& s);
// Collects the child once it has ended.
void sessionReapWhenEnded(const sessionRef& s);
// A descriptor that becomes readable once the child has ended, for childEnd:
// the child's own notice, or for an adopted child one the keeper's report
// sets off (sessionAdoptedEnded).
result<fd> sessionEndNotice(session& s);
// The keeper reaped the adopted child with this wait status (-1: the
// system could not tell it).
void sessionAdoptedEnded(session& s, int status);
// Whether the child has ended.
bool sessionChildGone(const session& s);
