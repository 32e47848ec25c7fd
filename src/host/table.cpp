#include "table.h"

#include <signal.h>

#include <algorithm>
#include <chrono>

#include "host.h"
#include "proc.h"
#include "pty.h"
#include "viewers.h"

using namespace std::chrono_literals;

void sessionEvent(host& h, std::initializer_list<std::string_view> fields) {
    std::string line = "event";
    for (auto f : fields) {
        line.push_back('\t');
        line.append(f);
    }
    line.push_back('\n');
    std::shared_ptr<const std::string> shared;
    std::erase_if(h.listeners, [&](const std::weak_ptr<frontEnd>& w) {
        auto u = w.lock();
        if (!u || !(u->features & featEvents)) return true;
        if (u->out->failed) return false;
        if (!shared) shared = std::make_shared<const std::string>(line);
        uiSendShared(*u->out, shared);
        return false;
    });
}

void sessionListen(host& h, const frontRef& u) {
    for (auto& w : h.listeners)
        if (w.lock() == u) return;
    h.listeners.push_back(u);
}

// ---- the table ----

void tellKeeper(session& s, sessionChange c) {
    if (s.h->hooks.kept && s.pid > 0) s.h->hooks.kept(s, c);
}

sessionRef sessionFind(host& h, std::string_view id) {
    auto it = h.sessions.find(id);
    return it == h.sessions.end() ? nullptr : it->second;
}

sessionRef sessionTake(host& h, std::string_view id) {
    auto it = h.sessions.find(id);
    if (it == h.sessions.end()) return nullptr;
    sessionRef s = std::move(it->second);
    h.sessions.erase(it);
    return s;
}

void sessionStore(const sessionRef& s) {
    s->h->sessions[s->id] = s;
    tellKeeper(*s, sessionChange::started);
}

std::vector<std::pair<std::string, pid_t>> sessionPids(host& h, bool foreground) {
    std::vector<std::pair<std::string, pid_t>> out;
    out.reserve(h.sessions.size());
    for (auto& [id, s] : h.sessions) {
        if (s->pid <= 0) continue;
        pid_t fg = foreground && s->pty.valid() ? foregroundGroup(s->pty.get()) : -1;
        out.emplace_back(id, fg > 0 ? fg : s->pid);
    }
    return out;
}

void killAll(host& h) {
    auto old = std::move(h.sessions);
    h.sessions.clear();
    for (auto& [id, s] : old)
        sessionKill(s);
}

namespace {

// Hangs up every session and takes every pending hard kill back: what is
// left to end, each group still the host's since no child is reaped before
// its session goes.
std::vector<sessionRef> hangUpAll(host& h) {
    std::vector<sessionRef> all;
    for (auto& [id, s] : h.sessions) {
        sessionHangUp(s);
        all.push_back(s);
    }
    h.sessions.clear();
    for (auto& [timer, s] : h.doomed) {
        h.loop.cancel(timer);
        all.push_back(s);
    }
    h.doomed.clear();
    return all;
}

}  // namespace

void sessionsShutdown(host& h, std::function<void()> done) {
    h.ending = true;
    auto all = hangUpAll(h);
    // Every group is still ours: no child is reaped before its session goes.
    auto deadline = std::chrono::steady_clock::now() + hardKillDelay;
    auto check = std::make_shared<std::function<void()>>();
    eventLoop* loop = &h.loop;
    *check = [all = std::move(all), deadline, done = std::move(done), check, loop]() mutable {
        bool waiting = false;
        for (auto& s : all)
            if (!s->reaped && !sessionChildGone(*s)) waiting = true;
        if (waiting && std::chrono::steady_clock::now() < deadline) {
            loop->after(10ms, [check] { (*check)(); });
            return;
        }
        for (auto& s : all)
            if (!s->reaped) ::kill(-s->pid, SIGKILL);
        auto finished = std::move(done);
        // The function refers to itself through check; the cycle ends once
        // this call has returned.
        loop->soon([check] { *check = nullptr; });
        if (finished) finished();
    };
    (*check)();
}

// ---- hand-over ----

std::vector<savedSession> saveSessions(host& h,
                                       const std::function<int32_t(const frontEnd*)>& indexOf) {
    std::vector<savedSession> out;
    // Every screen as it stands crosses with its session.
    mirrorsHandOver(*h.screens);
    for (auto& [id, s] : h.sessions) {
        savedSession x;
        static_cast<sessionFacts&>(x) = *s;
        x.pty = s->pty.valid() ? s->pty.get() : -1;
        x.ringFd = ringDescriptor(*s->out);
        x.adopted = s->adopted;
        x.hasStatus = s->keptStatus.has_value();
        x.status = s->keptStatus.value_or(0);
        x.owner = sessionOwner(*s) ? indexOf(sessionOwner(*s).get()) : -1;
        x.out = s->out;
        x.hasExit = s->exitCode.has_value();
        x.exitCode = s->exitCode.value_or(0);
        x.outputEnded = s->state == life::quiet;
        x.exitSignal = s->exitSignal;
        if (s->screen) {
            auto c = mirrorSaved(*s->screen);
            x.screen = {true, c.cols, c.rows, c.offset, std::move(c.bytes)};
        }
        // A follower still waiting for its screen cannot be one here: the
        // hand-over waits for every snapshot.
        for (auto& v : s->viewers)
            if (auto u = v.u.lock(); u && v.role == viewerRole::follower && !v.waits)
                if (int32_t i = indexOf(u.get()); i >= 0) x.followers.push_back(i);
        for (size_t i = 0; i < s->input.size(); i++) {
            auto from = s->input[i].from.lock();
            x.input.push_back({s->input[i].bytes.substr(i == 0 ? s->inputDone : 0),
                               from ? indexOf(from.get()) : -1});
        }
        out.push_back(std::move(x));
    }
    return out;
}

std::vector<savedKill> saveKills(host& h) {
    std::vector<savedKill> out;
    auto now = std::chrono::steady_clock::now();
    for (auto& [timer, s] : h.doomed) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(s->killAt - now);
        out.push_back({s->pid, std::max<int64_t>(0, left.count())});
    }
    return out;
}

void restoreSessions(host& h, const std::vector<savedSession>& saved,
                     const std::vector<frontRef>& uis) {
    auto uiAt = [&](int32_t i) {
        return i >= 0 && size_t(i) < uis.size() ? uis[size_t(i)] : nullptr;
    };
    for (auto& x : saved) {
        auto s = sessionMake(h);
        static_cast<sessionFacts&>(*s) = x;
        s->out = x.out;
        // A ring in a memory file is taken over as it stands, uncopied.
        if (x.ringFd >= 0) {
            if (auto shared = ringAttach(fd(x.ringFd)))
                s->out = shared;
            else
                s->out = std::make_shared<ring>();
        }
        s->adopted = x.adopted;
        if (x.hasStatus) s->keptStatus = int(x.status);
        if (auto u = uiAt(x.owner)) viewersAdd(*s, u, viewerRole::owner);
        if (x.hasExit) s->exitCode = int(x.exitCode);
        if (x.outputEnded) s->state = life::quiet;
        if (x.hasExit) s->state = life::ended;
        s->exitSignal = int(x.exitSignal);
        if (x.pty >= 0) s->pty = fd(x.pty);
        // The child is still ours (or the keeper's) and unreaped: a new notice
        // of its end is ready at once if it ended before the hand-over.
        if (auto notice = sessionEndNotice(*s)) s->childEnd = std::move(*notice);
        for (auto& in : x.input) {
            auto from = uiAt(in.from);
            s->input.push_back({in.bytes, from});
            if (from) inputWaits(*from, in.bytes.size());
        }
        for (int32_t i : x.followers)
            if (auto u = uiAt(i)) viewersAdd(*s, u, viewerRole::follower);
        h.sessions[s->id] = s;
        // The ring keeps the same checkpoint, with the resizes since, unless
        // it was too large for it.
        if (x.screen.kept) {
            auto kept = ringKeptScreen(*s->out);
            sessionKeepScreen(s, kept ? *kept
                                      : mirrorCheckpoint{int(x.screen.cols),
                                                         int(x.screen.rows),
                                                         x.screen.offset,
                                                         x.screen.bytes,
                                                         {}});
        }
        if (s->pty.valid()) h.restored.push_back(s);
    }
}

void restoreKeptScreens(host& h) {
    for (auto& [id, s] : h.sessions)
        if (!s->screen)
            if (auto kept = ringKeptScreen(*s->out)) sessionKeepScreen(s, *kept);
}

void runRestored(host& h) {
    for (auto& s : std::exchange(h.restored, {})) {
        if (sessionFind(h, s->id) != s) continue;
        // The ring tells a later take-over whom to wait for: a ring an
        // earlier build handed over says nothing yet.
        markOwner(*s);
        // A session that had no screen before gets one, from the ring, for
        // an owner that keeps screens.
        if (auto& u = sessionOwner(*s); u && (u->features & featScreen)) sessionKeepScreen(s);
        sessionRun(s);
    }
}

void restoreKills(host& h, const std::vector<savedKill>& saved) {
    for (auto& k : saved) {
        auto s = sessionMake(h);
        s->pid = pid_t(k.pid);
        if (auto notice = exitNotice(s->pid)) s->childEnd = std::move(*notice);
        sessionKillAfter(s, std::chrono::milliseconds(k.msLeft));
    }
}

void saveHost(host& h, hostState& st, const std::function<int32_t(const frontEnd*)>& indexOf) {
    st.sessions = saveSessions(h, indexOf);
    st.kills = saveKills(h);
}

void restoreHost(host& h, const hostState& st, const std::vector<frontRef>& uis, handOver how,
                 const std::function<void()>& queuesBack) {
    restoreSessions(h, st.sessions, uis);
    if (how == handOver::takeOver) {
        // The service may have died in the middle of recording a read.
        for (auto& [id, s] : h.sessions)
            ringDistrust(*s->out, host::readSize);
        endKilledSessions(h);
        restoreKeptScreens(h);
        // A front end that may not have had every byte of its session finds
        // them when it comes back: the session waits for it as for a slow owner.
        sessionsAwaitOwners(h, stallLimit);
    }
    if (queuesBack) queuesBack();
    runRestored(h);
    restoreKills(h, st.kills);
}

void endKilledSessions(host& h) {
    std::vector<sessionRef> killed;
    for (auto& [id, s] : h.sessions)
        if (ringKilled(*s->out)) killed.push_back(s);
    for (auto& s : killed) {
        sessionTake(h, s->id);
        sessionHangUp(s);
        sessionKillAfter(s, std::chrono::milliseconds(0));
    }
}

void sessionsEndNow(host& h) {
    for (auto& s : hangUpAll(h))
        sessionKillNow(s);
}
