#include "viewers.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base64.h"
#include "host.h"
#include "table.h"

namespace {

using namespace std::chrono_literals;

// A front end that asked for screen pacing is behind once this much waits in
// its queue; a follower of bytes once it is full.
constexpr size_t paceMark = 4u << 10;
// Repaints for one viewer of one session come at most this often.
constexpr auto repaintGap = 16ms;
// A front end paced by screen whose session has no model is caught up with
// this much of the latest output instead of a screen.
constexpr size_t withoutModel = 16u << 10;

bool screenPaced(const frontEnd& u) {
    return u.features & featScreenPace;
}

size_t markOf(const frontEnd& u) {
    return screenPaced(u) ? paceMark : highWater;
}

// The pacing of u as a viewer of s, none when it views it no more.
viewerPace* paceOf(session& s, const frontRef& u) {
    if (s.owner == u) return &s.ownerPace;
    for (auto& f : s.followers)
        if (f.u.lock() == u) return &f.pace;
    return nullptr;
}

void catchUp(const sessionRef& s, const frontRef& u);

// u is sent no more of s until what is queued for it has been written; then
// it is caught up.
void fallBehind(const sessionRef& s, const frontRef& u, viewerPace& p) {
    p.behind = true;
    // What it has queued of the ring and not yet taken is old: dropped (so
    // also never read after the ring, which does not wait for it, moved on).
    uiDropRanges(*u->out, *s->out);
    std::weak_ptr<session> ws = s;
    std::weak_ptr<frontEnd> wu = u;
    uiWhenWritten(*u->out, [ws, wu] {
        auto s = ws.lock();
        auto u = wu.lock();
        if (s && u && !u->out->failed) catchUp(s, u);
    });
}

// Queues [from, to) of the ring for u, a viewer paced by what it takes.
void sendPaced(const sessionRef& s, const frontRef& u, viewerPace& p, int64_t from, int64_t to) {
    if (p.behind) return;
    uiSendRange(*u->out, s->out, s->id, from, to);
    if (uiQueued(*u->out) >= markOf(*u)) fallBehind(s, u, p);
}

// "skip" to from, the screen there when given, and the output from there on.
void resumeAt(const sessionRef& s, const frontRef& u, viewerPace& p, int64_t from,
              const mirrorShot* shot) {
    uiSend(*u->out, {"skip", s->id, std::to_string(from)});
    if (shot)
        uiSend(*u->out, {"screen", s->id, std::to_string(shot->cols), std::to_string(shot->rows),
                         b64encode(shot->bytes)});
    p = {};
    p.caughtUp = std::chrono::steady_clock::now();
    // Output that came while the screen was made and is already more than it
    // may have queued is old too: the next repaint stands for it.
    if (int64_t(markOf(*u)) < s->out->total - from) return fallBehind(s, u, p);
    sendPaced(s, u, p, from, s->out->total);
}

// Brings u, behind on s, to the latest: the screen as it stands for a front
// end paced by screen, else the end of the output; at most once a repaintGap.
void catchUp(const sessionRef& s, const frontRef& u) {
    viewerPace* p = paceOf(*s, u);
    if (!p || !p->behind || p->catching) return;
    p->catching = true;
    std::weak_ptr<session> ws = s;
    std::weak_ptr<frontEnd> wu = u;
    auto since = std::chrono::steady_clock::now() - p->caughtUp;
    if (since < repaintGap) {
        s->h->loop.after(std::chrono::ceil<std::chrono::milliseconds>(repaintGap - since),
                         [ws, wu] {
                             auto s = ws.lock();
                             auto u = wu.lock();
                             if (!s || !u) return;
                             if (viewerPace* p = paceOf(*s, u)) p->catching = false;
                             catchUp(s, u);
                         });
        return;
    }
    if (!screenPaced(*u)) return resumeAt(s, u, *p, s->out->total, nullptr);
    sessionKeepScreen(s);
    mirrorSnapshot(*s->screen, 0, [ws, wu](mirrorShot shot) {
        auto s = ws.lock();
        auto u = wu.lock();
        if (!s || !u || u->out->failed) return;
        viewerPace* p = paceOf(*s, u);
        if (!p || !p->catching) return;
        // No model, or one whose point the ring no longer holds: the latest
        // output, so that what the program last wrote (a prompt) is shown.
        int64_t held = ringOldest(*s->out);
        if (shot.offset < held)
            resumeAt(s, u, *p, std::max(held, s->out->total - int64_t(withoutModel)), nullptr);
        else
            resumeAt(s, u, *p, shot.offset, &shot);
    });
}

// Makes u the owner; the previous owner gets "detached".
void takeOwner(const sessionRef& s, const frontRef& u) {
    sessionUnfollow(s, u);
    s->attaches++;
    s->ownerWaits = false;
    s->ownerPace = {};
    frontRef previous = std::exchange(s->owner, u);
    if (previous && previous != u) {
        // The ring goes on at the new owner's pace: what the previous owner
        // still has to write of it is made into lines now.
        uiFreezeRanges(*previous->out, *s->out);
        uiSend(*previous->out, {"detached", s->id});
    }
    // A front end is back for a session a take-over held for its owner:
    // the session goes on at this one's pace.
    sessionOwnerBack(s);
    markOwner(*s);
}

// "attached" (or "following") at from, the screen line if any, the ring from
// there on, and the exit of a session that has ended.
void replay(const sessionRef& s, const frontRef& u, viewerRole role, int64_t from,
            const mirrorShot* shot) {
    const char* verb = role == viewerRole::owner ? "attached" : "following";
    uiSend(*u->out, {verb, s->id, std::to_string(s->pid), s->gen, std::to_string(from)});
    if (shot)
        uiSend(*u->out, {"screen", s->id, std::to_string(shot->cols), std::to_string(shot->rows),
                         b64encode(shot->bytes)});
    uiSendRange(*u->out, s->out, s->id, from, s->out->total);
    if (u->features & featReplayEnd)
        uiSend(*u->out, {"replayed", s->id, std::to_string(s->out->total)});
    if (!s->exitCode) return sessionReconsider(s);
    uiSend(*u->out, {"exit", s->id, std::to_string(*s->exitCode)});
    // An ended session keeps its exit for its owner.
    if (role == viewerRole::follower) return sessionUnfollow(s, u);
    sessionTake(*s->h, s->id);
    sessionReapWhenEnded(s);
}

// Whether the screen answer for u is still wanted, taking it: for an owner,
// no other attach or release came first (seq: the attach it answers); for a
// follower, it still waits for it.
bool claim(session& s, const frontRef& u, viewerRole role, uint64_t seq) {
    if (role == viewerRole::owner) {
        if (s.owner != u || s.attaches != seq || !s.ownerWaits) return false;
        s.ownerWaits = false;
        return true;
    }
    auto& fs = s.followers;
    auto it =
        std::find_if(fs.begin(), fs.end(), [&](auto& f) { return f.waits && f.u.lock() == u; });
    if (it == fs.end()) return false;
    it->waits = false;
    return true;
}

// The screen of s for u once its model has answered, then the output since:
// u's later commands wait for it, so their answers come after it, as they
// would after a replay. For a session replaced meanwhile u gets "noattach".
void joinByScreen(const sessionRef& s, const frontRef& u, viewerRole role, size_t lines) {
    sessionKeepScreen(s);
    std::weak_ptr<session> ws = s;
    std::weak_ptr<frontEnd> wu = u;
    auto commandsWait = holdCommands(*u);
    mirrorSnapshot(*s->screen, lines,
                   [ws, wu, commandsWait, role, seq = s->attaches](mirrorShot shot) {
                       auto s = ws.lock();
                       auto u = wu.lock();
                       commandsWait();
                       if (!s || !u || !claim(*s, u, role, seq)) return;
                       if (sessionFind(*s->h, s->id) != s) {
                           if (role == viewerRole::owner) {
                               s->owner.reset();
                               markOwner(*s);
                           } else
                               sessionUnfollow(s, u);
                           uiSend(*u->out, {"noattach", s->id});
                           return;
                       }
                       // Should the ring no longer hold the offset the screen
                       // stands for (the model never lags it by that much),
                       // the raw replay of what is held.
                       if (shot.offset < ringOldest(*s->out))
                           replay(s, u, role, spanSince(*s->out, 0).from, nullptr);
                       else
                           replay(s, u, role, shot.offset, &shot);
                   });
}

}  // namespace

void sessionJoin(const sessionRef& s, const frontRef& u, viewerRole role, int64_t offset,
                 std::optional<size_t> lines) {
    if (role == viewerRole::owner) {
        takeOwner(s, u);
        s->ownerWaits = lines.has_value();
    } else {
        sessionUnfollow(s, u);
        if (s->owner == u) sessionRelease(s, u);
        s->followers.push_back({u, lines.has_value(), {}});
    }
    if (lines) return joinByScreen(s, u, role, *lines);
    replay(s, u, role, spanSince(*s->out, offset).from, nullptr);
}

void markOwner(session& s) {
    ringSetAwaited(*s.out, s.awaitingOwner || (s.owner && !screenPaced(*s.owner)));
}

void sessionsAwaitOwners(host& h, std::chrono::milliseconds bound) {
    std::vector<std::weak_ptr<session>> held;
    for (auto& [id, s] : h.sessions)
        if (s->pty.valid() && ringAwaited(*s->out)) {
            sessionAwaitOwner(s);
            held.push_back(s);
        }
    if (held.empty()) return;
    h.loop.after(bound, [held = std::move(held)] {
        for (auto& w : held)
            if (auto s = w.lock(); s && s->awaitingOwner) {
                sessionOwnerBack(s);
                markOwner(*s);
            }
    });
}

void viewersPacingChanged(host& h, const frontRef& u) {
    for (auto& [id, s] : h.sessions)
        if (s->owner == u) markOwner(*s);
}

void sessionUnfollow(const sessionRef& s, const frontRef& u) {
    auto& fs = s->followers;
    auto it = std::find_if(fs.begin(), fs.end(), [&](auto& f) { return f.u.lock() == u; });
    if (it == fs.end()) return;
    fs.erase(it);
    // What it still has to write of the ring no longer holds the session up.
    if (!u->out->failed) uiFreezeRanges(*u->out, *s->out);
    sessionReconsider(s);
}

void sessionRelease(const sessionRef& s, const frontRef& u) {
    if (s->owner != u) return;
    uiFreezeRanges(*u->out, *s->out);
    s->owner.reset();
    markOwner(*s);
    sessionReconsider(s);
}

void orphan(host& h, const frontRef& u) {
    for (auto& [id, s] : h.sessions) {
        sessionUnfollow(s, u);
        if (s->owner != u) continue;
        if (!u->out->failed) uiFreezeRanges(*u->out, *s->out);
        s->owner.reset();
        markOwner(*s);
        sessionReconsider(s);
    }
}

ui* viewerHoldingUp(const session& s) {
    if (s.owner && !screenPaced(*s.owner) && uiFull(*s.owner->out)) return s.owner->out.get();
    return nullptr;
}

void viewersSend(const sessionRef& s, int64_t from, int64_t to) {
    if (s->owner && !s->ownerWaits) {
        if (screenPaced(*s->owner))
            sendPaced(s, s->owner, s->ownerPace, from, to);
        else
            uiSendRange(*s->owner->out, s->out, s->id, from, to);
    }
    // Followers never hold the session up: they are paced by what they take.
    for (auto& f : s->followers)
        if (auto u = f.u.lock(); u && !f.waits) sendPaced(s, u, f.pace, from, to);
}

bool viewersEnded(const sessionRef& s, int code) {
    std::erase_if(s->followers, [&](auto& f) {
        if (f.waits) return false;
        if (auto u = f.u.lock()) uiSend(*u->out, {"exit", s->id, std::to_string(code)});
        return true;
    });
    // An owner waiting for its snapshot learns of the exit after it.
    if (!s->owner || s->ownerWaits) return false;
    uiSend(*s->owner->out, {"exit", s->id, std::to_string(code)});
    return true;
}

void viewersGone(const sessionRef& s) {
    // Its ring no longer changes: what is queued of it is still sent as it is.
    for (auto& f : std::exchange(s->followers, {}))
        if (auto u = f.u.lock()) uiSend(*u->out, {"detached", s->id});
}
