#include "session.h"
#include "env.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <system_error>
#include <unordered_map>

#include "base64.h"
#include "proc.h"
#include "timer.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr auto hardKillDelay = 1500ms;
// How long the last output may take to arrive once the child has ended.
constexpr auto drainTime = 1s;
// Output is read in chunks of up to this size.
constexpr size_t chunkSize = 65536;

std::mutex sessionsMu;
std::condition_variable startsDone;
std::map<std::string, sessionRef, std::less<>> sessions;  // guarded by sessionsMu
int starting = 0;                                         // spawns under way; guarded by sessionsMu
bool ending = false;  // no spawn may start any more; guarded by sessionsMu

// Sessions that were hung up and still wait for their hard kill, oldest first.
// The reference keeps each child unreaped until the kill is sent.
std::mutex doomedMu;
std::deque<std::pair<std::chrono::steady_clock::time_point, sessionRef>> doomed;

bool isFolder(const std::string& p) {
    struct stat st;
    return !p.empty() && p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

uint16_t sizeOr(int64_t v, uint16_t fallback) {
    return v < 2 ? fallback : uint16_t(v);
}

// The exit code of an ended child, leaving it unreaped: its status when it
// exited, -1 when a signal ended it or it cannot be known.
int exitCodeOf(pid_t pid) {
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
    }
    return rc == 0 && info.si_code == CLD_EXITED ? info.si_status : -1;
}

// Whether the child has ended, without reaping it.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    info.si_pid = 0;
    int rc = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | WNOHANG);
    return rc != 0 || info.si_pid != 0;
}

// Sends the hard kills that are due. Runs on the timer task, where the last
// reference to a session may go, and with it its child.
void sendDueKills() {
    std::vector<sessionRef> due;
    {
        std::lock_guard g(doomedMu);
        auto now = std::chrono::steady_clock::now();
        while (!doomed.empty() && doomed.front().first <= now) {
            due.push_back(std::move(doomed.front().second));
            doomed.pop_front();
        }
    }
    for (auto& s : due)
        ::kill(-s->pid, SIGKILL);
}

// Arranges for the child's end to make s.childEnd readable: a process
// descriptor where the system has one, otherwise a waiter task and a pipe.
result<bool> watchChild(session& s) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    int pfd = int(::syscall(SYS_pidfd_open, s.pid, 0));  // close-on-exec by definition
    if (pfd >= 0) {
        s.childEnd = fd(pfd);
        return true;
    }
#endif
    auto p = makePipe();
    if (!p) return p.error();
    s.childEnd = std::move(p->first);
    s.childEndWrite = std::move(p->second);
    try {
        s.waiter = std::thread([pid = s.pid, w = s.childEndWrite.get()] {
            siginfo_t info{};
            while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            (void)!::write(w, "x", 1);
        });
    } catch (const std::system_error& e) {
        return sysErr{"thread", e.code().value()};
    }
    return true;
}

// Records a chunk of output and queues it for the owner. Standard output that
// is far behind makes this wait first, outside the session's lock.
void deliver(session& s, std::string_view chunk) {
    uiRef to;
    {
        std::lock_guard g(s.lock);
        to = s.owner;
    }
    std::string line;
    if (to) {
        while (!uiWaitRoom(*to) && !s.pty->isClosed()) {
        }
        line = uiDataLine(s.id, chunk);
    }
    {
        // Recording and queueing are one step with respect to attach.
        std::lock_guard g(s.lock);
        record(s.out, chunk);
        if (s.owner != to) {
            to = s.owner;
            if (to) line = uiDataLine(s.id, chunk);
        }
        if (to) uiQueueLine(*to, std::move(line));
    }
    if (to) uiFlush(*to);
}

// Reports the end of the child to the owner, or keeps the code for the next
// one; nothing is reported for a session that was killed or replaced.
void reportEnd(session& s, int code) {
    sessionRef entry;
    uiRef to;
    {
        std::lock_guard g(s.lock);
        {
            std::lock_guard t(sessionsMu);
            auto it = sessions.find(s.id);
            if (it == sessions.end() || it->second.get() != &s) return;
            if (s.owner) {
                entry = std::move(it->second);
                sessions.erase(it);
            }
        }
        if (s.owner) {
            to = s.owner;
            uiQueue(*to, {"exit", s.id, std::to_string(code)});
        } else {
            s.exitCode = code;
        }
    }
    if (to) uiFlush(*to);
    // The table's reference may be the last one: it is let go on the timer
    // task, whose destructor call joins this task; only if the timer cannot
    // run does it go here (the destructor then detaches this task).
    if (entry) (void)timerAfter(0ms, [e = std::move(entry)] {});
}

// The session's task: output to the ring and the owner until the terminal
// ends or the child has ended and its last output is in (at most drainTime
// later), then the report of the end.
void sessionTask(session* s) {
    {
        std::unique_lock g(s->lock);
        s->goSignal.wait(g, [&] { return s->go; });
    }
    // Allocated, not filled: an idle session touches none of it.
    std::unique_ptr<char[]> buf(new char[chunkSize]);
    bool ended = false, output = true;
    std::chrono::steady_clock::time_point deadline;
    for (;;) {
        int timeout = -1;
        if (ended) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            timeout = int(left.count());
        }
        size_t n = 0;
        auto ev =
            s->pty->pump(buf.get(), chunkSize, n, output, ended ? -1 : s->childEnd.get(), timeout);
        if (ev == ptyHandle::event::closed) return;  // killed or replaced
        if (ev == ptyHandle::event::timeout) break;
        if (ev == ptyHandle::event::output) {
            deliver(*s, std::string_view(buf.get(), n));
        } else if (ev == ptyHandle::event::child) {
            if (!output) break;  // the output has ended already
            ended = true;
            deadline = std::chrono::steady_clock::now() + drainTime;
        } else {  // eof: no more output; the end of the child is still to come
            if (ended) break;
            output = false;
        }
    }
    closePty(*s);
    reportEnd(*s, exitCodeOf(s->pid));
}

}  // namespace

// ---- the table ----

sessionRef sessionFind(std::string_view id) {
    std::lock_guard g(sessionsMu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
}

sessionRef sessionTake(std::string_view id) {
    std::lock_guard g(sessionsMu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    sessionRef s = std::move(it->second);
    sessions.erase(it);
    return s;
}

sessionRef sessionStore(const sessionRef& s) {
    std::lock_guard g(sessionsMu);
    auto& slot = sessions[s->id];
    return std::exchange(slot, s);
}

bool sessionDropIfCurrent(const session& s) {
    std::lock_guard g(sessionsMu);
    auto it = sessions.find(s.id);
    if (it == sessions.end() || it->second.get() != &s) return false;
    sessions.erase(it);
    return true;
}

bool sessionIsCurrent(const session& s) {
    std::lock_guard g(sessionsMu);
    auto it = sessions.find(s.id);
    return it != sessions.end() && it->second.get() == &s;
}

size_t sessionCount() {
    std::lock_guard g(sessionsMu);
    return sessions.size();
}

std::vector<std::pair<std::string, sessionRef>> sessionSnapshot() {
    std::lock_guard g(sessionsMu);
    return {sessions.begin(), sessions.end()};
}

std::vector<std::pair<std::string, pid_t>> sessionPids() {
    std::lock_guard g(sessionsMu);
    std::vector<std::pair<std::string, pid_t>> out;
    out.reserve(sessions.size());
    for (auto& [id, s] : sessions)
        if (s->pid > 0) out.emplace_back(id, s->pid);
    return out;
}

void orphan(const uiRef& u) {
    for (auto& [id, s] : sessionSnapshot()) {
        std::lock_guard g(s->lock);
        if (s->owner == u) s->owner.reset();
    }
}

startTicket::startTicket() {
    std::lock_guard g(sessionsMu);
    ok_ = !ending;
    if (ok_) starting++;
}

startTicket::~startTicket() {
    if (!ok_) return;
    std::lock_guard g(sessionsMu);
    if (--starting == 0) startsDone.notify_all();
}

// ---- one session ----

session::~session() {
    if (pty) closePty(*this);
    if (task.joinable()) {
        if (task.get_id() == std::this_thread::get_id())
            task.detach();  // never happens by design; a join here would deadlock
        else
            task.join();
    } else if (pid > 0) {
        // The task never ran: nobody can be told of this child; end it.
        ::kill(-pid, SIGKILL);
    }
    if (pid <= 0) return;
    if (waiter.joinable()) waiter.join();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

result<sessionRef> sessionStart(const std::string& id, const std::vector<std::string>& args,
                                const std::string& folder, std::string_view envText, int64_t cols,
                                int64_t rows) {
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

    // From here on the child exists: a failure returns before the task runs,
    // and the session's destructor kills and reaps the child.
    auto s = std::make_shared<session>();
    s->id = id;
    s->gen = hexOf(randomBytes(4));
    s->pid = child->pid;
    auto pty = ptyHandle::open(std::move(child->controller));
    if (!pty) return pty.error();
    s->pty = std::move(*pty);
    if (auto w = watchChild(*s); !w) return w.error();
    try {
        s->task = std::thread(sessionTask, s.get());
    } catch (const std::system_error& e) {
        return sysErr{"thread", e.code().value()};
    }
    return s;
}

void sessionRun(session& s) {
    std::lock_guard g(s.lock);
    s.go = true;
    s.goSignal.notify_all();
}

void closePty(session& s) {
    s.pty->close();
    // A task still waiting to start finds the terminal closed and ends.
    sessionRun(s);
}

void sessionKill(const sessionRef& s) {
    if (s->pid <= 0) return;
    // The child is never reaped while this session is referenced, so the group
    // still belongs to it.
    ::kill(-s->pid, SIGHUP);
    closePty(*s);
    {
        std::lock_guard g(doomedMu);
        doomed.emplace_back(std::chrono::steady_clock::now() + hardKillDelay, s);
    }
    if (!timerAfter(hardKillDelay, sendDueKills)) {
        ::kill(-s->pid, SIGKILL);  // no timer: the hard kill cannot wait
    }
}

void killAll() {
    std::map<std::string, sessionRef, std::less<>> old;
    {
        std::lock_guard g(sessionsMu);
        old.swap(sessions);
    }
    for (auto& [id, s] : old)
        sessionKill(s);
}

void sessionsShutdown() {
    std::map<std::string, sessionRef, std::less<>> live;
    {
        std::unique_lock g(sessionsMu);
        ending = true;
        startsDone.wait(g, [] { return starting == 0; });
        live.swap(sessions);
    }
    std::vector<sessionRef> all;
    for (auto& [id, s] : live) {
        ::kill(-s->pid, SIGHUP);
        closePty(*s);
        all.push_back(s);
    }
    {
        std::lock_guard g(doomedMu);
        for (auto& [when, s] : doomed)
            all.push_back(std::move(s));
        doomed.clear();
    }
    // Every group is still ours: no child is reaped before its session goes.
    auto deadline = std::chrono::steady_clock::now() + hardKillDelay;
    for (auto& s : all)
        while (!hasEnded(s->pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    for (auto& s : all)
        ::kill(-s->pid, SIGKILL);
}
