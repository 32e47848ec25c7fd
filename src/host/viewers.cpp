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

// Whether v, viewing through u, is paced by what it takes: a follower, or a
// front end that asked for screen pacing. Any other viewer (an owner that
// reads bytes) takes every byte, so its full queue holds the session up.
bool paced(const viewer& v, const frontEnd& u) {
    return v.role == viewerRole::follower || screenPaced(u);
}

viewer* viewerOf(session& s, const frontRef& u) {
    for (auto& v : s.viewers)
        if (v.u.lock() == u) return &v;
    return nullptr;
}

// The pacing of u as a viewer of s, none when it views it no more.
viewerPace* paceOf(session& s, const frontRef& u) {
    viewer* v = viewerOf(s, u);
    return v ? &v->pace : nullptr;
}

// u views s no more: what it still has to write of the ring is made into
// lines, so that it no longer holds the session up.
void drop(const sessionRef& s, const frontRef& u) {
    std::erase_if(s->viewers, [&](const viewer& v) { return v.u.lock() == u; });
    if (!u->out->failed) uiFreezeRanges(*u->out, *s->out);
    markOwner(*s);
    sessionReconsider(s);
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

// Makes u the viewer of s in role that a join by seq made, waiting for its
// snapshot or not. An owner that attaches again stays where it is; any other
// place u had among the viewers is left first. A new owner goes first and the
// previous one gets "detached".
void becomeViewer(const sessionRef& s, const frontRef& u, viewerRole role, bool waits,
                  uint64_t seq) {
    viewer* v = viewerOf(*s, u);
    if (v && !(v->role == viewerRole::owner && role == viewerRole::owner)) {
        drop(s, u);
        v = nullptr;
    }
    if (!v && role == viewerRole::follower) v = &s->viewers.emplace_back();
    if (!v) {
        if (frontRef previous = sessionOwner(*s)) {
            s->viewers.erase(s->viewers.begin());
            // The ring goes on at the new owner's pace: what the previous
            // owner still has to write of it is made into lines now.
            uiFreezeRanges(*previous->out, *s->out);
            uiSend(*previous->out, {"detached", s->id});
        }
        v = &*s->viewers.emplace(s->viewers.begin());
    }
    *v = {role, u, role == viewerRole::owner ? u : nullptr, waits, seq, {}};
    if (role == viewerRole::follower) return;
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
    if (role == viewerRole::follower) return drop(s, u);
    sessionTake(*s->h, s->id);
    sessionReapWhenEnded(s);
}

// Whether the screen answer for u is still wanted, taking it: u still waits
// for it as the viewer the join seq made (no other attach, follow or release
// came first).
bool claim(session& s, const frontRef& u, uint64_t seq) {
    viewer* v = viewerOf(s, u);
    if (!v || !v->waits || v->join != seq) return false;
    v->waits = false;
    return true;
}

// The screen of s for u once its model has answered, then the output since:
// u's later commands wait for it, so their answers come after it, as they
// would after a replay. For a session replaced meanwhile u gets "noattach".
void joinByScreen(const sessionRef& s, const frontRef& u, viewerRole role, size_t lines,
                  uint64_t seq) {
    sessionKeepScreen(s);
    std::weak_ptr<session> ws = s;
    std::weak_ptr<frontEnd> wu = u;
    auto commandsWait = holdCommands(*u);
    mirrorSnapshot(*s->screen, lines, [ws, wu, commandsWait, role, seq](mirrorShot shot) {
        auto s = ws.lock();
        auto u = wu.lock();
        commandsWait();
        if (!s || !u || !claim(*s, u, seq)) return;
        if (sessionFind(*s->h, s->id) != s) {
            drop(s, u);
            uiSend(*u->out, {"noattach", s->id});
            return;
        }
        // Should the ring no longer hold the offset the screen stands for
        // (the model never lags it by that much), the raw replay of what is
        // held.
        if (shot.offset < ringOldest(*s->out))
            replay(s, u, role, spanSince(*s->out, 0).from, nullptr);
        else
            replay(s, u, role, shot.offset, &shot);
    });
}

}  // namespace

const frontRef& sessionOwner(const session& s) {
    static const frontRef none;
    // Only the owner, which goes first, holds its front end.
    return s.viewers.empty() ? none : s.viewers.front().held;
}

void viewersAdd(session& s, const frontRef& u, viewerRole role) {
    if (viewerOf(s, u)) return;
    viewer v{role, u, role == viewerRole::owner ? u : nullptr, false, 0, {}};
    s.viewers.insert(role == viewerRole::owner ? s.viewers.begin() : s.viewers.end(), v);
}

void sessionJoin(const sessionRef& s, const frontRef& u, viewerRole role, int64_t offset,
                 std::optional<size_t> lines) {
    uint64_t seq = ++s->joins;
    becomeViewer(s, u, role, lines.has_value(), seq);
    if (lines) return joinByScreen(s, u, role, *lines, seq);
    replay(s, u, role, spanSince(*s->out, offset).from, nullptr);
}

void markOwner(session& s) {
    bool takesAll = std::ranges::any_of(s.viewers, [](const viewer& v) {
        auto u = v.u.lock();
        return u && !paced(v, *u);
    });
    ringSetAwaited(*s.out, s.awaitingOwner || takesAll);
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
        if (viewerOf(*s, u)) markOwner(*s);
}

void sessionLeave(const sessionRef& s, const frontRef& u, viewerRole role) {
    if (viewer* v = viewerOf(*s, u); v && v->role == role) drop(s, u);
}

void orphan(host& h, const frontRef& u) {
    for (auto& [id, s] : h.sessions)
        if (viewerOf(*s, u)) drop(s, u);
}

ui* viewerHoldingUp(const session& s) {
    for (auto& v : s.viewers)
        if (auto u = v.u.lock(); u && !paced(v, *u) && uiFull(*u->out)) return u->out.get();
    return nullptr;
}

void viewersSend(const sessionRef& s, int64_t from, int64_t to) {
    // By index: a viewer that falls behind makes room in its queue, and
    // what that sets off may change the list.
    for (size_t i = 0; i < s->viewers.size(); i++) {
        viewer& v = s->viewers[i];
        auto u = v.u.lock();
        if (!u || v.waits) continue;
        if (paced(v, *u))
            sendPaced(s, u, v.pace, from, to);
        else
            uiSendRange(*u->out, s->out, s->id, from, to);
    }
}

bool viewersEnded(const sessionRef& s, int code) {
    bool ownerTold = false;
    std::erase_if(s->viewers, [&](const viewer& v) {
        // A viewer waiting for its snapshot learns of the exit after it.
        if (v.waits) return false;
        if (auto u = v.u.lock()) uiSend(*u->out, {"exit", s->id, std::to_string(code)});
        // The owner stays the owner of a session that is taken out of the
        // table; a follower follows it no more.
        if (v.role == viewerRole::owner) ownerTold = true;
        return v.role == viewerRole::follower;
    });
    return ownerTold;
}

void viewersGone(const sessionRef& s) {
    // Its ring no longer changes: what is queued of it is still sent as it is.
    std::erase_if(s->viewers, [&](const viewer& v) {
        if (v.role == viewerRole::owner) return false;
        if (auto u = v.u.lock()) uiSend(*u->out, {"detached", s->id});
        return true;
    });
}
