#include "session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base64.h"
#include "env.h"
#include "host.h"
#include "proc.h"
#include "pty.h"
#include "system.h"
#include "table.h"
#include "viewers.h"

using namespace std::chrono_literals;

namespace {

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
    if (s.state != life::quiet && !(s.reading && s.reading->held())) want |= onRead;
    if (!s.input.empty()) want |= onWrite;
    s.h->loop.want(s.pty.get(), want);
}

void closePty(session& s) {
    if (!s.pty.valid()) return;
    s.h->loop.unwatch(s.pty.get());
    s.pty.reset();
    // The keeper's copy goes too: the last one closed hangs the terminal up.
    sessionTell(s, sessionChange::closed);
    dropInput(s);
}

// The exit code and the ending signal of an ended child, as exitCodeOf and
// exitSignalOf tell them; -1 and 0 when an adopted child's status is unknown.
int codeOf(const session& s) {
    if (!s.adopted) return exitCodeOf(s.pid);
    int st = s.keptStatus.value_or(-1);
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
int signalOf(const session& s) {
    if (!s.adopted) return exitSignalOf(s.pid);
    int st = s.keptStatus.value_or(-1);
    return st >= 0 && WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

// ---- pacing ----

void armDrain(const sessionRef& s);

// Whether the session must stop reading: an owner is awaited, a viewer's
// queue is full, or its screen model is too far behind.
bool mustWait(const session& s) {
    return s.awaitingOwner || viewerHoldingUp(s) || (s.screen && mirrorBehind(*s.screen));
}

void resume(const sessionRef& s) {
    if (!s->reading->held()) return;
    std::exchange(s->resumeReading, nullptr)();
    // The wait for the last output goes on once the output is read again.
    if (s->state == life::draining && !s->drainTimer) armDrain(s);
}

// Waits for the awaited owner, for room in the viewer whose queue is full,
// or for the screen model to catch up; then reads again, unless there is
// still a reason to wait.
void waitForRoom(const sessionRef& s) {
    std::weak_ptr<session> w = s;
    auto again = [w] {
        auto s = w.lock();
        if (!s || !s->reading->held()) return;
        if (mustWait(*s)) return waitForRoom(s);
        resume(s);
    };
    if (s->awaitingOwner)
        s->ownerBack = again;
    else if (ui* full = viewerHoldingUp(*s))
        full->onRoom.push_back(again);
    else
        mirrorWhenCaughtUp(*s->screen, again);
}

void pauseFor(const sessionRef& s) {
    if (s->reading->held()) return;
    s->resumeReading = s->reading->holdUntilCalled();
    waitForRoom(s);
}

// ---- the end ----

// The end of a session whose child has ended and whose output is in: its
// viewers get "exit", or the code is kept for the next owner.
void finish(const sessionRef& s) {
    if (s->drainTimer) s->h->loop.cancel(std::exchange(s->drainTimer, 0));
    closePty(*s);
    if (sessionFind(*s->h, s->id) != s) return;  // killed or replaced
    s->state = life::ended;
    int code = codeOf(*s);
    s->exitSignal = signalOf(*s);
    sessionEvent(*s->h, {"ended", s->id, std::to_string(code), std::to_string(s->exitSignal)});
    if (!viewersEnded(s, code)) {
        s->exitCode = code;
        return;
    }
    sessionTake(*s->h, s->id);
    sessionReapWhenEnded(s);
}

void armDrain(const sessionRef& s) {
    std::weak_ptr<session> w = s;
    s->drainTimer = s->h->loop.after(drainTime, [w] {
        auto s = w.lock();
        if (!s) return;
        s->drainTimer = 0;
        // Output held back by a slow viewer is not given up: the wait starts
        // again once it is read again.
        if (!s->reading->held()) finish(s);
    });
}

void childEnded(const sessionRef& s) {
    s->h->loop.unwatch(s->childEnd.get());
    if (s->state == life::quiet) return finish(s);
    s->state = life::draining;
    if (!s->reading->held()) armDrain(s);
}

void outputEnded(const sessionRef& s) {
    dropInput(*s);
    if (s->state == life::draining) return finish(s);
    s->state = life::quiet;
    updateInterest(*s);
}

// ---- the terminal ----

// Records a chunk and queues it for the viewers in the same step.
void deliver(const sessionRef& s, std::string_view chunk) {
    int64_t from = s->out->total;
    record(*s->out, chunk);
    if (s->screen) mirrorFeed(*s->screen, chunk);
    viewersSend(s, from, s->out->total);
    if (mustWait(*s)) pauseFor(s);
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

// Keeps the child from being left behind: killed and collected at once.
void abandonChild(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    (void)exitCodeOf(pid);
    reapEnded(pid);
}

}  // namespace

sessionRef sessionMake(host& h) {
    auto s = std::make_shared<session>();
    s->h = &h;
    // Its reading stops and goes on through its hold.
    s->reading = std::make_unique<producerHold>([raw = s.get()](bool) { updateInterest(*raw); });
    return s;
}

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
    auto s = sessionMake(h);
    s->id = id;
    s->gen = hexOf(randomBytes(4));
    s->argv = args;
    s->folder = launch.dir;
    s->createdMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    s->cols = launch.cols;
    s->rows = launch.rows;
    s->out = ringShared();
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
    sessionReconsider(s);
    updateInterest(*s);
}

void sessionReconsider(const sessionRef& s) {
    if (mustWait(*s)) return pauseFor(s);
    resume(s);
}

void sessionKeepScreen(const sessionRef& s, const mirrorCheckpoint& from) {
    if (s->screen) return;
    s->screen =
        mirrorStart(*s->h->screens, s->cols ? s->cols : 100, s->rows ? s->rows : 30, s->out, from);
}

void sessionAwaitOwner(const sessionRef& s) {
    s->awaitingOwner = true;
    ringSetAwaited(*s->out, true);
    sessionReconsider(s);
}

void sessionOwnerBack(const sessionRef& s) {
    if (!s->awaitingOwner) return;
    s->awaitingOwner = false;
    if (auto again = std::exchange(s->ownerBack, nullptr)) again();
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
    sessionTell(*s, sessionChange::resized);
    sessionEvent(*s->h, {"resized", s->id, std::to_string(cols), std::to_string(rows)});
}

void sessionHangUp(const sessionRef& s) {
    if (s->pid <= 0) return;
    // The child is never reaped while this session is referenced, so the group
    // still belongs to it.
    ::kill(-s->pid, SIGHUP);
    ringSetKilled(*s->out);
    closePty(*s);
    s->state = life::killed;
    if (s->drainTimer) s->h->loop.cancel(std::exchange(s->drainTimer, 0));
    if (s->childEnd.valid()) s->h->loop.unwatch(s->childEnd.get());
}

void sessionKill(const sessionRef& s) {
    if (s->pid <= 0) return;
    sessionHangUp(s);
    sessionKillAfter(s, hardKillDelay);
}

void sessionKillAfter(const sessionRef& s, std::chrono::milliseconds delay) {
    s->state = life::killed;
    s->killAt = std::chrono::steady_clock::now() + delay;
    // Should the service end before the kill, the next one sends it.
    sessionTell(*s, sessionChange::killed);
    auto id = std::make_shared<timerId>(0);
    *id = s->h->loop.after(delay, [s, id] {
        ::kill(-s->pid, SIGKILL);
        s->h->doomed.erase(*id);
        sessionReapWhenEnded(s);
    });
    s->h->doomed.emplace(*id, s);
}

void sessionKillNow(const sessionRef& s) {
    if (s->pid > 0 && !s->reaped) {
        // The keeper collects an adopted child.
        if (s->adopted)
            ::kill(-s->pid, SIGKILL), ::kill(s->pid, SIGKILL);
        else
            abandonChild(s->pid);
        sessionTell(*s, sessionChange::gone);
    }
    s->reaped = true;
}

void sessionReapWhenEnded(const sessionRef& s) {
    if (s->reaped || s->pid <= 0) return;
    if (s->adopted) {
        s->reaped = true;
        if (s->childEnd.valid()) s->h->loop.unwatch(s->childEnd.get());
        sessionTell(*s, sessionChange::gone);
        return;
    }
    if (hasEnded(s->pid) || !s->childEnd.valid()) {
        reapEnded(s->pid);
        s->reaped = true;
        if (s->childEnd.valid()) s->h->loop.unwatch(s->childEnd.get());
        sessionTell(*s, sessionChange::gone);
        return;
    }
    // The watch may outlast the host (an ended session nobody holds): it
    // keeps the loop, not the host.
    s->h->loop.watch(s->childEnd.get(), onRead,
                     [s, loop = &s->h->loop, kept = s->h->hooks.kept](unsigned) {
                         loop->unwatch(s->childEnd.get());
                         reapEnded(s->pid);
                         s->reaped = true;
                         if (kept) kept(*s, sessionChange::gone);
                     });
}

result<fd> sessionEndNotice(session& s) {
    if (!s.adopted) return exitNotice(s.pid);
#if OSTREL_HAS_SUBREAPER
    auto p = makePipe();
    if (!p) return p.error();
    s.endNote = std::move(p->second);
    if (s.keptStatus) (void)!::write(s.endNote.get(), "x", 1);
    return std::move(p->first);
#else
    // No subreaper here: the child went to init, which collects it; its end
    // is seen, its status is not.
    return exitNoticeAny(s.pid);
#endif
}

void sessionAdoptedEnded(session& s, int status) {
    if (!s.adopted || s.keptStatus) return;
    s.keptStatus = status;
    if (s.endNote.valid()) (void)!::write(s.endNote.get(), "x", 1);
}

bool sessionChildGone(const session& s) {
    if (!s.adopted) return hasEnded(s.pid);
    return s.keptStatus || (::kill(s.pid, 0) != 0 && errno == ESRCH);
}
