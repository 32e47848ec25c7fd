/*
 * Runs commands on pseudo-terminals, lists them by id and follows each to its end. start gives a
 * session that is in no table; it has to be stored before run, which detaches a reader that passes
 * output to the ring and the owner, and a waiter that reports the exit. The table decides who ends
 * a session: the waiter reports only if its session is still listed, so removing one before kill
 * keeps it silent. The last part builds the child's environment.
 */
#include "hosting.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <thread>
#include <unordered_map>

#include "base64.h"
#include "proc.h"

extern char** environ;

namespace {

std::mutex sessionsMu;
// The transparent comparison lets find take a string_view without building a string.
std::map<std::string, sessionRef, std::less<>> sessions;  // guarded by sessionsMu

// Fired by the reader when it has finished; the waiter waits for it.
struct readerDone {
    std::mutex mu;
    std::condition_variable cv;
    // Stays set, so a waiter that arrives after the reader has finished does not sleep.
    bool fired = false;
};

bool isFolder(const std::string& p) {
    struct stat st;
    // stat would stop at a NUL and test a different, shorter path, so such names are refused
    // first.
    return !p.empty() && p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

uint16_t sizeOr(int64_t v, uint16_t fallback) {
    // A size of 1, 0 or less takes the fallback: sizeOr(1, 100) gives 100, sizeOr(2, 100) gives 2.
    return v < 2 ? fallback : uint16_t(v);
}

}  // namespace

// ---- the table ----

sessionRef get(std::string_view id) {
    std::lock_guard g(sessionsMu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
}

sessionRef remove(std::string_view id) {
    std::lock_guard g(sessionsMu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    // Moved out before the erase, so the session's destructor, which can block in waitpid, does
    // not run under sessionsMu.
    sessionRef s = std::move(it->second);
    sessions.erase(it);
    return s;
}

sessionRef store(const sessionRef& s) {
    std::lock_guard g(sessionsMu);
    auto& slot = sessions[s->id];
    // The displaced session is still running and the caller has to end it; its waiter will find
    // itself unlisted and report nothing.
    return std::exchange(slot, s);
}

bool dropIfCurrent(const session& s) {
    std::lock_guard g(sessionsMu);
    auto it = sessions.find(s.id);
    // Compares the object, not just the id, so a newer session stored under the same id stays.
    if (it == sessions.end() || it->second.get() != &s) return false;
    sessions.erase(it);
    return true;
}

void killAll() {
    std::map<std::string, sessionRef, std::less<>> old;
    {
        std::lock_guard g(sessionsMu);
        // Emptying the table first makes the waiters see their sessions as gone, and lets kill run
        // without sessionsMu.
        old.swap(sessions);
    }
    for (auto& [id, s] : old)
        kill(s);
}

size_t sessionCount() {
    std::lock_guard g(sessionsMu);
    return sessions.size();
}

std::vector<std::pair<std::string, sessionRef>> snapshot() {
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
    for (auto& [id, s] : snapshot()) {
        std::lock_guard g(s->lock);
        // The session goes on without an owner: output still reaches the ring, and an exit code is
        // kept.
        if (s->owner == u) s->owner.reset();
    }
}

// ---- one session ----

session::~session() {
    // No child was ever started, so there is nothing to reap.
    if (pid <= 0) return;
    if (running && !waited) return;  // the wait failed: the child is not ours to reap
    if (!running) {
        // Dropped before run: end the child, it cannot be reported to anyone.
        ::kill(-pid, SIGKILL);
    }
    // Reaps the child. After the waiter has seen the end it is a zombie and this returns at once;
    // after the SIGKILL above it waits for the death.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Bad names, arguments and environment entries are refused before startPty, so those errors leave
// no child behind. args must not be empty: at(0) throws otherwise.
result<sessionRef> start(const std::string& id, const std::vector<std::string>& args,
                         const std::string& folder, std::string_view envText, int64_t cols,
                         int64_t rows) {
    childLaunch launch;
    const std::string& name = args.at(0);
    if (name.find('\0') != std::string::npos) return sysErr{"exec: argument contains NUL", 0};
    if (name.find('/') == std::string::npos) {
        // This is the host's own PATH; a PATH line in envText reaches the child but does not
        // affect this search.
        const char* path = ::getenv("PATH");
        auto found = lookPath(name, path ? path : "");
        if (!found) return sysErr{"exec: \"" + name + "\": executable file not found in $PATH", 0};
        launch.path = *found;
    } else {
        launch.path = name;
    }
    for (auto& a : args)
        if (a.find('\0') != std::string::npos) return sysErr{"exec: argument contains NUL", 0};
    launch.argv = args;

    // An unusable folder is not an error: the child starts in HOME, or in the current folder when
    // HOME is unset or empty.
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

    auto s = std::make_shared<session>();
    s->id = id;
    // Random for each start, so that two sessions under one id can be told apart.
    s->gen = hexOf(randomBytes(4));
    s->pid = child->pid;
    s->pty = std::make_shared<ptyHandle>(std::move(child->controller));
    return s;
}

void closePty(session& s) {
    // The waiter and kill both come here, so one session may be closed twice, from different
    // threads.
    if (s.pty) s.pty->close();
}

namespace {

void readerTask(sessionRef s, std::shared_ptr<readerDone> done) {
    std::string buf(65536, '\0');
    for (;;) {
        // Reads without the session's lock, so a quiet terminal does not hold up others who need
        // it.
        ssize_t n = s->pty->read(buf.data(), buf.size());
        // Errors end the loop like end of file: on Linux, reading the controller fails with EIO
        // once the other side is closed.
        if (n <= 0) break;
        std::string_view chunk(buf.data(), size_t(n));
        // Recording and sending are one step with respect to attach.
        std::lock_guard g(s->lock);
        record(s->out, chunk);
        if (s->owner) send(*s->owner, {"data", s->id, b64encode(chunk)});
    }
    // Setting the flag under mu keeps the waiter from missing the wake-up between its test and its
    // sleep.
    std::lock_guard g(done->mu);
    done->fired = true;
    done->cv.notify_all();
}

void waiterTask(sessionRef s, std::shared_ptr<readerDone> done) {
    siginfo_t info{};
    int rc;
    // WNOWAIT: the child stays a zombie until the session is destroyed.
    while ((rc = ::waitid(P_PID, id_t(s->pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
    }
    // Only a normal exit has a code: exit 3 gives 3, while death by a signal or a failed wait
    // gives -1.
    int code = rc == 0 && info.si_code == CLD_EXITED ? info.si_status : -1;
    s->waited = rc == 0;
    {
        // Let the last output reach the ring and the owner first, for at most 1 s.
        std::unique_lock g(done->mu);
        // The limit matters when a descendant of the child keeps the terminal open, since the
        // reader then sees no end.
        done->cv.wait_for(g, std::chrono::seconds(1), [&] { return done->fired; });
    }
    closePty(*s);
    // Held to the end, so the owner tested for the erase is the one that gets the report.
    std::lock_guard g(s->lock);
    bool current;
    {
        std::lock_guard t(sessionsMu);
        auto it = sessions.find(s->id);
        current = it != sessions.end() && it->second == s;
        // With an owner the entry goes now; without one it stays, holding the exit code.
        if (current && s->owner) sessions.erase(it);
    }
    if (!current) return;  // killed or replaced: nothing is reported
    if (s->owner)
        send(*s->owner, {"exit", s->id, std::to_string(code)});
    else
        s->exitCode = code;
}

}  // namespace

void run(const sessionRef& s) {
    // Set before the threads exist: from here on the destructor reaps only if the waiter saw the
    // end.
    s->running = true;
    auto done = std::make_shared<readerDone>();
    // Each thread has its own reference, so the session outlives its table entry until both are
    // done.
    std::thread(readerTask, s, done).detach();
    std::thread(waiterTask, s, done).detach();
}

void kill(const sessionRef& s) {
    // With pid 0 the signal would hit this process's own group.
    if (s->pid <= 0) return;
    // The child is never reaped while this session is referenced, so the group
    // still belongs to it.
    ::kill(-s->pid, SIGHUP);
    closePty(*s);
    // The copied reference keeps the child unreaped during the delay; with the bare number, the id
    // could by then belong to another process.
    std::thread([s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::kill(-s->pid, SIGKILL);
    }).detach();
}

// ---- the child's environment ----

std::vector<std::string> buildEnvFrom(const std::vector<std::string>& host, std::string_view text) {
    std::unordered_map<std::string, std::string> table;
    // Holds the names of table in output order; the helpers below must change both together.
    std::vector<std::string> order;
    auto set = [&](const std::string& name, std::string value) {
        auto [it, added] = table.try_emplace(name, std::move(value));
        if (!added) return;  // caller decides about replacing
        order.push_back(name);
    };
    // Replaces a value but keeps the name's place; a name that was erased earlier comes back at
    // the end.
    auto assign = [&](const std::string& name, std::string value) {
        auto it = table.find(name);
        if (it != table.end()) {
            it->second = std::move(value);
        } else {
            table.emplace(name, std::move(value));
            order.push_back(name);
        }
    };
    auto erase = [&](const std::string& name) {
        if (table.erase(name) == 0) return;
        for (auto it = order.begin(); it != order.end(); ++it)
            if (*it == name) {
                order.erase(it);
                break;
            }
    };

    for (auto& e : host) {
        size_t eq = e.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        set(e.substr(0, eq), e.substr(eq + 1));  // the first entry of a name counts
    }
    // Overrides the host's TERM, but comes before the override lines, so these can still change or
    // remove it.
    assign("TERM", "xterm-256color");
    auto empty = [&](const char* n) {
        auto it = table.find(n);
        return it == table.end() || it->second.empty();
    };
    // One non-empty variable is enough to keep the host's choice: LC_ALL=C leaves LANG alone.
    if (empty("LANG") && empty("LC_ALL") && empty("LC_CTYPE")) assign("LANG", "en_US.UTF-8");

    // Lines apply in order: "A=1", "B=", "A=2" removes B and leaves A as 2. Only the first "="
    // splits, so "X=a=b" sets X to "a=b"; lines without a name or "=" are skipped.
    while (true) {
        size_t nl = text.find('\n');
        std::string_view piece = text.substr(0, nl);
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos && eq != 0) {
            std::string name(piece.substr(0, eq));
            if (eq + 1 == piece.size())
                erase(name);
            else
                assign(name, std::string(piece.substr(eq + 1)));
        }
        // Tested after the piece is used, so the last line needs no newline.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }

    std::vector<std::string> out;
    out.reserve(order.size());
    for (auto& n : order)
        out.push_back(n + "=" + table[n]);
    return out;
}

std::vector<std::string> buildEnv(std::string_view text) {
    std::vector<std::string> host;
    for (char** e = environ; *e; e++)
        host.emplace_back(*e);
    return buildEnvFrom(host, text);
}
