// Who views a session: its owner, who receives its output and its exit and
// whose keys it takes, and its followers, who receive the same without
// owning it. All are one list and join one way, from a byte offset of the
// output or by the screen as it stands; a viewer is either paced by what it
// takes or, as an owner that reads bytes, holds the session's reading up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "frontend.h"
#include "session.h"

struct host;

// The owner of s, none when it has none.
const frontRef& sessionOwner(const session& s);
// Makes u a viewer of s in role with nothing sent, unless it views s
// already: the owner of a session just started, or the viewers an upgrade
// put back.
void viewersAdd(session& s, const frontRef& u, viewerRole role);

// Makes u a viewer of s. An owner takes the session over (the previous one
// gets "detached"); a follower leaves the owner as it is (an owner that
// follows its own session gives it up). Then "attached" (or "following")
// and the replay: the output from offset, or with lines set, once the
// session's screen model (started from what its ring holds if it had none)
// has parsed everything so far, "attached" at the offset the screen stands
// for, a "screen" line with the bytes that rebuild it (at most lines lines of
// scrollback) and the output from that offset on; then the live output. An
// ended session then reports its exit; to its owner, which takes it out of
// the table.
void sessionJoin(const sessionRef& s, const frontRef& u, viewerRole role, int64_t offset,
                 std::optional<size_t> lines = std::nullopt);
// Stops u viewing s if it views it in role: a follower stops following, the
// owner releases it.
void sessionLeave(const sessionRef& s, const frontRef& u, viewerRole role);
// Clears the owner of every session of h that u owns, and stops u following any.
void orphan(host& h, const frontRef& u);

// Publishes in the ring whether a front end may be owed bytes of s
// (ringSetAwaited): its owner takes every byte, so its queue holds the
// session up, or a take-over still awaits a front end for it. For whoever
// sets the owner.
void markOwner(session& s);
// After a take-over: every session of h whose ring says a front end may be
// owed its bytes (ringAwaited) is not read until a front end attaches it,
// or until bound has passed, whichever comes first. For sessions put back
// and not yet run.
void sessionsAwaitOwners(host& h, std::chrono::milliseconds bound);
// u began or stopped asking for screen pacing: the sessions it owns publish
// again whether it may be owed their bytes.
void viewersPacingChanged(host& h, const frontRef& u);

// The output queue of the viewer whose full queue holds s up, if any: only
// an owner that reads bytes holds its session up.
ui* viewerHoldingUp(const session& s);
// Queues the bytes [from, to) of the ring for every viewer that takes them.
// A viewer paced by what it takes (a follower, or a front end that asked for
// screen pacing) that falls behind gets nothing more until its queue is
// written; then "skip" to the end of the output, or for screen pacing to the
// screen as it stands ("skip" at its offset and "screen"), and on from there.
void viewersSend(const sessionRef& s, int64_t from, int64_t to);
// Tells the viewers that s ended with code: followers (but one still waiting
// for its screen, which learns it then) get "exit" and stop following; the
// owner gets "exit" unless there is none or it waits for its screen. Whether
// the owner got it (else the code is kept for the next one).
bool viewersEnded(const sessionRef& s, int code);
// Tells the followers of a session taken out of the table (killed, or
// replaced by a new session of its id) with "detached" that it is gone; they
// follow it no more. Its owner is told nothing.
void viewersGone(const sessionRef& s);
