#include "session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

#include "base64.h"
#include "env.h"
#include "host.h"
#include "proc.h"
#include "pty.h"

using namespace std::chrono_literals;

namespace {

constexpr auto hardKillDelay = 1500ms;
// How long the last output may take to arrive once the child has ended.
constexpr auto drainTime = 1000ms;
// A read that fills less than this leaves the terminal most likely empty.
constexpr size_t streamingRead = 1024;

bool isFolder(const std::string& p) {
    struct stat st;
    return !p.empty() && p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

uint16_t sizeOr(int64_t v, uint16_t fallback) {
    return v < 2 ? fallback : uint16_t(v);
}

// Gives the bytes of n waiting input back to the front end that sent them.
void credit(const std::weak_ptr<frontEnd>& from, size_t n) {
    if (auto f = from.lock()) inputTaken(*f, n);
}

void dropInput(session& s) {
    for (size_t i = 0; i < s.input.size(); i++)
        credit(s.input[i].from, s.input[i].bytes.size() - (i == 0 ? s.inputDone : 0));
    s.input.clear();
    s.inputDone = 0;
}

// Tells the loop what the session waits for on its terminal.
void updateInterest(session& s) {
    if (!s.pty.valid()) return;
    unsigned want = 0;
    if (!s.outputEnded && !(s.reading && s.reading->held())) want |= onRead;
    if (!s.input.empty()) want |= onWrite;
    s.h->loop.want(s.pty.get(), want);
}

// A session whose reading stops and goes on through its hold.
sessionRef makeSession(host& h) {
    auto s = std::make_shared<session>();
    s->h = &h;
    s->reading = std::make_unique<producerHold>([raw = s.get()](bool) { updateInterest(*raw); });
    return s;
}

void closePty(session& s) {
    if (!s.pty.valid()) return;
    s.h->loop.unwatch(s.pty.get());
    s.pty.reset();
    dropInput(s);
}

// Collects the child once it has ended; the session is no longer signalled.
void reapWhenEnded(const sessionRef& s) {
    if (s->reaped || s->pid <= 0) return;
    if (hasEnded(s->pid) || !s->childEnd.valid()) {
        reapEnded(s->pid);
        s->reaped = true;
        if (s->childEnd.valid()) s->h->loop.unwatch(s->childEnd.get());
        return;
    }
    // The watch may outlast the host (an ended session nobody holds): it
    // keeps the loop, not the host.
    s->h->loop.watch(s->childEnd.get(), onRead, [s, loop = &s->h->loop](unsigned) {
        loop->unwatch(s->childEnd.get());
        reapEnded(s->pid);
        s->reaped = true;
    });
}

void armDrain(const sessionRef& s);

// Reads the terminal again when the owner's queue has room.
void resume(const sessionRef& s);

// The front end whose full queue holds the session up, if any: the owner or a follower.
ui* fullReader(const session& s) {
    if (s.owner && uiFull(*s.owner->out)) return s.owner->out.get();
    for (auto& f : s.followers)
        if (auto u = f.u.lock(); u && uiFull(*u->out)) return u->out.get();
    return nullptr;
}

// Whether the session must stop reading: a reader's queue is full, or its
// screen model is too far behind.
bool mustWait(const session& s) {
    return fullReader(s) || (s.screen && mirrorBehind(*s.screen));
}

// Waits for room in the reader whose queue is full, or for the screen model
// to catch up; then reads again, unless there is still a reason to wait.
void waitForRoom(const sessionRef& s) {
    std::weak_ptr<session> w = s;
    auto again = [w] {
        auto s = w.lock();
        if (!s || !s->reading->held()) return;
        if (mustWait(*s)) return waitForRoom(s);
        resume(s);
    };
    if (ui* full = fullReader(*s))
        full->onRoom.push_back(again);
    else
        mirrorWhenCaughtUp(*s->screen, again);
}

void pauseFor(const sessionRef& s) {
    if (s->reading->held()) return;
    s->resumeReading = s->reading->holdUntilCalled();
    waitForRoom(s);
}

// Decides again whether the session reads, after its owner or its owner's
// queue changed.
void reconsider(const sessionRef& s) {
    if (mustWait(*s)) return pauseFor(s);
    resume(s);
}

void resume(const sessionRef& s) {
    if (!s->reading->held()) return;
    std::exchange(s->resumeReading, nullptr)();
    if (std::exchange(s->drainOnResume, false)) armDrain(s);
}

// The end of a session whose child has ended and whose output is in: the
// owner gets "exit", or the code is kept for the next one.
void finish(const sessionRef& s) {
    if (s->drainTimer) s->h->loop.cancel(std::exchange(s->drainTimer, 0));
    closePty(*s);
    auto& sessions = s->h->sessions;
    auto it = sessions.find(s->id);
    if (it == sessions.end() || it->second != s) return;  // killed or replaced
    int code = exitCodeOf(s->pid);
    s->exitSignal = exitSignalOf(s->pid);
    sessionEvent(*s->h, {"ended", s->id, std::to_string(code), std::to_string(s->exitSignal)});
    // A follower still waiting for its screen learns of the end with it.
    std::erase_if(s->followers, [&](auto& f) {
        if (f.waits) return false;
        if (auto u = f.u.lock()) uiSend(*u->out, {"exit", s->id, std::to_string(code)});
        return true;
    });
    if (!s->owner || s->ownerWaits) {
        // An owner waiting for its snapshot learns of the exit after it.
        s->exitCode = code;
        return;
    }
    uiSend(*s->owner->out, {"exit", s->id, std::to_string(code)});
    sessions.erase(it);
    reapWhenEnded(s);
}

void armDrain(const sessionRef& s) {
    std::weak_ptr<session> w = s;
    s->drainTimer = s->h->loop.after(drainTime, [w] {
        auto s = w.lock();
        if (!s) return;
        s->drainTimer = 0;
        // Output held back by a slow owner is not given up: the wait goes on
        // once it is read again.
        if (s->reading->held())
            s->drainOnResume = true;
        else
            finish(s);
    });
}

void childEnded(const sessionRef& s) {
    s->h->loop.unwatch(s->childEnd.get());
    s->childEnded = true;
    if (s->outputEnded) {
        finish(s);
    } else if (s->reading->held()) {
        s->drainOnResume = true;
    } else {
        armDrain(s);
    }
}

// Records a chunk and queues it for the owner in the same step.
void deliver(const sessionRef& s, std::string_view chunk) {
    int64_t from = s->out->total;
    record(*s->out, chunk);
    if (s->screen) mirrorFeed(*s->screen, chunk);
    if (s->owner && !s->ownerWaits) uiSendRange(*s->owner->out, s->out, s->id, from, s->out->total);
    for (auto& f : s->followers)
        if (auto u = f.u.lock(); u && !f.waits)
            uiSendRange(*u->out, s->out, s->id, from, s->out->total);
    if (mustWait(*s)) pauseFor(s);
}

void outputEnded(const sessionRef& s) {
    s->outputEnded = true;
    dropInput(*s);
    if (s->childEnded) {
        finish(s);
        return;
    }
    updateInterest(*s);
}

void readOutput(const sessionRef& s) {
    size_t n = 0;
    bool end = false;
    // After a large read more is likely waiting: read on while reads stay
    // large, so a flood goes on in fewer, larger pieces.
    char* buf = s->h->readBuf.get();
    while (n < host::readSize) {
        ssize_t k = ::read(s->pty.get(), buf + n, host::readSize - n);
        if (k > 0) {
            n += size_t(k);
            if (size_t(k) < streamingRead) break;
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        // End of output, or EIO once no process holds the replica.
        end = !(k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }
    if (n) deliver(s, std::string_view(buf, n));
    if (end && s->pty.valid()) outputEnded(s);
}

void writeInput(session& s) {
    while (!s.input.empty() && s.pty.valid()) {
        auto& front = s.input.front();
        ssize_t k = ::write(s.pty.get(), front.bytes.data() + s.inputDone,
                            front.bytes.size() - s.inputDone);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (k <= 0) {
            // The terminal is gone: nothing waiting can reach the child.
            dropInput(s);
            break;
        }
        s.inputDone += size_t(k);
        credit(front.from, size_t(k));
        if (s.inputDone == front.bytes.size()) {
            s.input.pop_front();
            s.inputDone = 0;
        }
    }
    updateInterest(s);
}

// Keeps the child from being left behind when its session cannot be made.
void abandonChild(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    (void)exitCodeOf(pid);
    reapEnded(pid);
}

// Kills the session's group once delay has passed; until then the session is
// kept, so its child stays unreaped and the group cannot be anyone else's.
void scheduleHardKill(const sessionRef& s, std::chrono::milliseconds delay) {
    s->killAt = std::chrono::steady_clock::now() + delay;
    auto id = std::make_shared<timerId>(0);
    *id = s->h->loop.after(delay, [s, id] {
        ::kill(-s->pid, SIGKILL);
        s->h->doomed.erase(*id);
        reapWhenEnded(s);
    });
    s->h->doomed.emplace(*id, s);
}

}  // namespace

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

void orphan(host& h, const frontRef& u) {
    for (auto& [id, s] : h.sessions) {
        sessionUnfollow(s, u);
        if (s->owner != u) continue;
        if (!u->out->failed) uiFreezeRanges(*u->out, *s->out);
        s->owner.reset();
        reconsider(s);
    }
}

// ---- one session ----

result<sessionRef> sessionStart(host& h, const std::string& id,
                                const std::vector<std::string>& args, const std::string& folder,
                                std::string_view envText, int64_t cols, int64_t rows) {
    if (h.ending) return sysErr{"host is ending", 0};
    childLaunch launch;
    const std::string& name = args.at(0);
    for (auto& a : args)
        if (a.find('\0') != std::string::npos) return sysErr{"exec: argument contains NUL", 0};
    auto path = findProgram(name);
    if (!path) return sysErr{"exec: \"" + name + "\": executable file not found in $PATH", 0};
    launch.path = *path;
    launch.argv = args;

    if (isFolder(folder)) {
        launch.dir = folder;
    } else {
        const char* home = ::getenv("HOME");
        launch.dir = home && *home ? home : ".";
    }

    launch.env = buildEnv(envText);
    for (auto& e : launch.env)
        if (e.find('\0') != std::string::npos)
            return sysErr{"exec: environment variable contains NUL", 0};

    launch.cols = sizeOr(cols, 100);
    launch.rows = sizeOr(rows, 30);

    auto child = startPty(launch);
    if (!child) return child.error();
    auto notice = exitNotice(child->pid);
    if (!notice) {
        abandonChild(child->pid);
        return notice.error();
    }
    auto s = makeSession(h);
    s->id = id;
    s->gen = hexOf(randomBytes(4));
    s->argv = args;
    s->folder = launch.dir;
    s->createdMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    s->cols = launch.cols;
    s->rows = launch.rows;
    s->pid = child->pid;
    s->pty = std::move(child->controller);
    s->childEnd = std::move(*notice);
    int fl = ::fcntl(s->pty.get(), F_GETFL);
    if (fl >= 0) ::fcntl(s->pty.get(), F_SETFL, fl | O_NONBLOCK);
    return s;
}

void sessionRun(const sessionRef& s) {
    std::weak_ptr<session> w = s;
    s->h->loop.watch(s->pty.get(), 0, [w](unsigned ready) {
        auto s = w.lock();
        if (!s) return;
        if (ready & onWrite) writeInput(*s);
        if ((ready & onRead) && s->pty.valid()) readOutput(s);
    });
    s->h->loop.watch(s->childEnd.get(), onRead, [w](unsigned) {
        if (auto s = w.lock()) childEnded(s);
    });
    reconsider(s);
    updateInterest(*s);
}

namespace {

// Makes u the owner; the previous owner gets "detached".
void takeOwner(const sessionRef& s, const frontRef& u) {
    sessionUnfollow(s, u);
    s->attaches++;
    s->ownerWaits = false;
    frontRef previous = std::exchange(s->owner, u);
    if (previous && previous != u) {
        // The ring goes on at the new owner's pace: what the previous owner
        // still has to write of it is made into lines now.
        uiFreezeRanges(*previous->out, *s->out);
        uiSend(*previous->out, {"detached", s->id});
    }
}

// "attached" at from, the screen line if any, the ring from there on, and
// the exit of a session that has ended.
void replay(const sessionRef& s, const frontRef& u, int64_t from, const mirrorShot* shot,
            std::string_view verb = "attached") {
    uiSend(*u->out, {verb, s->id, std::to_string(s->pid), s->gen, std::to_string(from)});
    if (shot)
        uiSend(*u->out, {"screen", s->id, std::to_string(shot->cols), std::to_string(shot->rows),
                         b64encode(shot->bytes)});
    uiSendRange(*u->out, s->out, s->id, from, s->out->total);
    if (u->features & featReplayEnd)
        uiSend(*u->out, {"replayed", s->id, std::to_string(s->out->total)});
    if (s->exitCode && verb == "following") {
        // An ended session keeps its exit for its owner.
        uiSend(*u->out, {"exit", s->id, std::to_string(*s->exitCode)});
        sessionUnfollow(s, u);
        return;
    }
    if (s->exitCode) {
        s->h->sessions.erase(s->id);
        uiSend(*u->out, {"exit", s->id, std::to_string(*s->exitCode)});
        reapWhenEnded(s);
        return;
    }
    reconsider(s);
}

// replay from a snapshot's offset with its screen line, or, should the ring
// no longer hold that offset (the model never lags it by that much), the
// raw replay of what is held.
void replayShot(const sessionRef& s, const frontRef& u, const mirrorShot& shot,
                std::string_view verb) {
    if (shot.offset < s->out->total - int64_t(s->out->buf.size()))
        replay(s, u, spanSince(*s->out, 0).from, nullptr, verb);
    else
        replay(s, u, shot.offset, &shot, verb);
}

// The screen of s for u once its model has answered, then the output
// since: u's later commands wait for it, so their answers come after it, as
// they would after a replay. claim says whether the answer is still wanted
// (and takes it); for a session replaced meanwhile drop runs and u gets
// "noattach".
void screenWhenReady(const sessionRef& s, const frontRef& u, size_t lines, std::string_view verb,
                     std::function<bool(session&, const frontRef&)> claim,
                     std::function<void(const sessionRef&, const frontRef&)> drop) {
    sessionKeepScreen(s);
    std::weak_ptr<session> ws = s;
    std::weak_ptr<frontEnd> wu = u;
    auto commandsWait = holdCommands(*u);
    mirrorSnapshot(*s->screen, lines,
                   [ws, wu, commandsWait, verb = std::string(verb), claim = std::move(claim),
                    drop = std::move(drop)](mirrorShot shot) {
                       auto s = ws.lock();
                       auto u = wu.lock();
                       commandsWait();
                       if (!s || !u || !claim(*s, u)) return;
                       auto& sessions = s->h->sessions;
                       auto it = sessions.find(s->id);
                       if (it == sessions.end() || it->second != s) {
                           drop(s, u);
                           uiSend(*u->out, {"noattach", s->id});
                           return;
                       }
                       replayShot(s, u, shot, verb);
                   });
}

}  // namespace

void sessionAttach(const sessionRef& s, const frontRef& u, int64_t offset) {
    takeOwner(s, u);
    replay(s, u, spanSince(*s->out, offset).from, nullptr);
}

void sessionKeepScreen(const sessionRef& s, const mirrorCheckpoint& from) {
    if (s->screen) return;
    s->screen =
        mirrorStart(*s->h->screens, s->cols ? s->cols : 100, s->rows ? s->rows : 30, s->out, from);
}

void sessionAttachScreen(const sessionRef& s, const frontRef& u, size_t lines) {
    takeOwner(s, u);
    s->ownerWaits = true;
    screenWhenReady(
        s, u, lines, "attached",
        // Another attach or a release came first: the answer is not wanted.
        [seq = s->attaches](session& s, const frontRef& u) {
            if (s.owner != u || s.attaches != seq || !s.ownerWaits) return false;
            s.ownerWaits = false;
            return true;
        },
        [](const sessionRef& s, const frontRef&) { s->owner.reset(); });
}

void sessionUnfollow(const sessionRef& s, const frontRef& u) {
    auto& fs = s->followers;
    auto it = std::find_if(fs.begin(), fs.end(), [&](auto& f) { return f.u.lock() == u; });
    if (it == fs.end()) return;
    fs.erase(it);
    // What it still has to write of the ring no longer holds the session up.
    if (!u->out->failed) uiFreezeRanges(*u->out, *s->out);
    reconsider(s);
}

void sessionFollow(const sessionRef& s, const frontRef& u, int64_t offset,
                   std::optional<size_t> lines) {
    sessionUnfollow(s, u);
    if (s->owner == u) sessionRelease(s, u);
    s->followers.push_back({u, lines.has_value()});
    if (!lines) {
        replay(s, u, spanSince(*s->out, offset).from, nullptr, "following");
        return;
    }
    screenWhenReady(
        s, u, *lines, "following",
        // It stopped following meanwhile: the answer is not wanted.
        [](session& s, const frontRef& u) {
            auto& fs = s.followers;
            auto it = std::find_if(fs.begin(), fs.end(),
                                   [&](auto& f) { return f.waits && f.u.lock() == u; });
            if (it == fs.end()) return false;
            it->waits = false;
            return true;
        },
        [](const sessionRef& s, const frontRef& u) { sessionUnfollow(s, u); });
}

void sessionRelease(const sessionRef& s, const frontRef& u) {
    if (s->owner != u) return;
    uiFreezeRanges(*u->out, *s->out);
    s->owner.reset();
    reconsider(s);
}

void sessionWrite(const sessionRef& s, std::string_view bytes, const frontRef& from) {
    if (bytes.empty() || !s->pty.valid()) return;
    if (s->input.empty()) {
        // The usual case, keystrokes: the terminal takes them at once.
        while (!bytes.empty()) {
            ssize_t k = ::write(s->pty.get(), bytes.data(), bytes.size());
            if (k > 0) {
                bytes.remove_prefix(size_t(k));
                continue;
            }
            if (k < 0 && errno == EINTR) continue;
            if (!(k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;  // gone
            break;
        }
        if (bytes.empty()) return;
    }
    s->input.push_back({std::string(bytes), from});
    inputWaits(*from, bytes.size());
    updateInterest(*s);
}

void sessionResize(const sessionRef& s, uint16_t rows, uint16_t cols) {
    if (!s->pty.valid()) return;
    setWindowSize(s->pty.get(), rows, cols);
    if (s->rows == rows && s->cols == cols) return;
    if (s->screen) mirrorResize(*s->screen, cols, rows);
    s->rows = rows;
    s->cols = cols;
    sessionEvent(*s->h, {"resized", s->id, std::to_string(cols), std::to_string(rows)});
}

void sessionKill(const sessionRef& s) {
    if (s->pid <= 0) return;
    // The child is never reaped while this session is referenced, so the group
    // still belongs to it.
    ::kill(-s->pid, SIGHUP);
    closePty(*s);
    if (s->drainTimer) s->h->loop.cancel(std::exchange(s->drainTimer, 0));
    if (s->childEnd.valid()) s->h->loop.unwatch(s->childEnd.get());
    scheduleHardKill(s, hardKillDelay);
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
        ::kill(-s->pid, SIGHUP);
        closePty(*s);
        if (s->drainTimer) h.loop.cancel(std::exchange(s->drainTimer, 0));
        if (s->childEnd.valid()) h.loop.unwatch(s->childEnd.get());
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
            if (!s->reaped && !hasEnded(s->pid)) waiting = true;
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
        x.id = s->id;
        x.gen = s->gen;
        x.pid = s->pid;
        x.pty = s->pty.valid() ? s->pty.get() : -1;
        x.owner = s->owner ? indexOf(s->owner.get()) : -1;
        x.out = s->out;
        x.hasExit = s->exitCode.has_value();
        x.exitCode = s->exitCode.value_or(0);
        x.outputEnded = s->outputEnded;
        x.argv = s->argv;
        x.folder = s->folder;
        x.createdMs = s->createdMs;
        x.cols = s->cols;
        x.rows = s->rows;
        x.exitSignal = s->exitSignal;
        if (s->screen) {
            auto c = mirrorSaved(*s->screen);
            x.screen = {true, c.cols, c.rows, c.offset, std::move(c.bytes)};
        }
        // A follower still waiting for its screen cannot be one here: the
        // hand-over waits for every snapshot.
        for (auto& f : s->followers)
            if (auto u = f.u.lock(); u && !f.waits)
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
        auto s = makeSession(h);
        s->id = x.id;
        s->gen = x.gen;
        s->pid = pid_t(x.pid);
        s->out = x.out;
        s->owner = uiAt(x.owner);
        if (x.hasExit) s->exitCode = int(x.exitCode);
        s->outputEnded = x.outputEnded;
        s->argv = x.argv;
        s->folder = x.folder;
        s->createdMs = x.createdMs;
        s->cols = uint16_t(x.cols);
        s->rows = uint16_t(x.rows);
        s->exitSignal = int(x.exitSignal);
        if (x.pty >= 0) s->pty = fd(x.pty);
        // The child is still ours and unreaped: a new notice of its end is
        // ready at once if it ended before the hand-over.
        if (auto notice = exitNotice(s->pid)) s->childEnd = std::move(*notice);
        for (auto& in : x.input) {
            auto from = uiAt(in.from);
            s->input.push_back({in.bytes, from});
            if (from) inputWaits(*from, in.bytes.size());
        }
        for (int32_t i : x.followers)
            if (auto u = uiAt(i); u && u != s->owner) s->followers.push_back({u, false});
        h.sessions[s->id] = s;
        if (x.screen.kept)
            sessionKeepScreen(
                s, {int(x.screen.cols), int(x.screen.rows), x.screen.offset, x.screen.bytes});
        if (s->pty.valid()) h.restored.push_back(s);
    }
}

void runRestored(host& h) {
    for (auto& s : std::exchange(h.restored, {})) {
        if (sessionFind(h, s->id) != s) continue;
        // A session that had no screen before gets one, from the ring, for
        // an owner that keeps screens.
        if (s->owner && (s->owner->features & featScreen)) sessionKeepScreen(s);
        sessionRun(s);
    }
}

void restoreKills(host& h, const std::vector<savedKill>& saved) {
    for (auto& k : saved) {
        auto s = makeSession(h);
        s->pid = pid_t(k.pid);
        if (auto notice = exitNotice(s->pid)) s->childEnd = std::move(*notice);
        scheduleHardKill(s, std::chrono::milliseconds(k.msLeft));
    }
}

void sessionsEndNow(host& h) {
    for (auto& s : hangUpAll(h))
        if (s->pid > 0 && !s->reaped) abandonChild(s->pid);
}
