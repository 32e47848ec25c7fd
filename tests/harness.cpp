/*
 * Starts host programs on pipes or connects to a service over TCP, and reads what comes back as
 * tab-separated lines against deadlines. host and conn both write through sendRaw and read through
 * their member out, whose waits take lines in arrival order. A line that a wait passes over moves
 * to skipped and is not offered to later waits, so the order in which a test waits matters. Two
 * static objects prepare the process, its environment and its handling of SIGPIPE, before main
 * runs.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/base64.h"
#include "testkit/wire.h"

extern char** environ;

namespace {

// The tests run the same wherever they are started: inside a session of
// the client (whose variables name that session and its host), or inside
// tmux. Before any test or thread starts, those variables are dropped.
struct callerEnvironmentDropped {
    callerEnvironmentDropped() {
        std::vector<std::string> names;
        for (char** e = environ; *e; e++) {
            std::string_view v(*e);
            auto name = v.substr(0, v.find('='));
            // The test run's own knobs (OSTREL_TEST_SLACK, OSTREL_SCREEN_DIFF) stay.
            bool knob = name.starts_with("OSTREL_TEST_") || name == "OSTREL_SCREEN_DIFF";
            if ((name.starts_with("OSTREL_") && !knob) || name == "TMUX" || name == "TMUX_PANE")
                names.emplace_back(name);
        }
        // Removed only after the walk, because unsetenv shifts the entries of environ and the loop
        // above would step over some.
        for (auto& n : names)
            ::unsetenv(n.c_str());
    }
} callerEnvironment;

}  // namespace

namespace th {

namespace {
// With SIGPIPE ignored, writing to a host that has already exited fails with an error instead of
// ending the whole test run.
struct ignorePipe {
    ignorePipe() { signal(SIGPIPE, SIG_IGN); }
} ignorePipeOnce;

kit::timePoint after(ms timeout) {
    return std::chrono::steady_clock::now() + timeout;
}
}  // namespace

std::string b64(std::string_view s) {
    return kit::b64encode(s);
}

std::string unb64(std::string_view s) {
    return kit::b64decode(s).value_or("<bad base64>");
}

std::vector<std::string> split(const std::string& line, char sep) {
    return kit::split(line, sep);
}

std::optional<std::string> lineIn::line(ms timeout) {
    auto l = in_.next(after(timeout));
    if (!l) return std::nullopt;
    return std::string(*l);
}

std::optional<std::string> lineIn::msg(const std::string& name, const std::string& id, ms timeout) {
    return until(
        [&](const std::string& l) {
            auto f = split(l);
            // The default id "\x01" stands for any id, so an empty id can still be asked for as a
            // real value.
            return f[0] == name && (id == "\x01" || (f.size() > 1 && f[1] == id));
        },
        timeout);
}

// The line that breaks the silence is kept in skipped for the test to look at. End of input also
// counts as quiet, since line() gives none then too.
bool lineIn::quiet(ms timeout) {
    auto l = line(timeout);
    if (l) {
        skipped.push_back(*l);
        return false;
    }
    return true;
}

bool lineIn::ended(ms timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
        auto l = line(left);
        // None from line() means either the deadline or the end of input, so the reader is asked
        // which. Bytes still buffered, such as a cut last line, make the answer false.
        if (!l) return in_.ended() && in_.buffered() == 0;
        skipped.push_back(*l);
    }
    return false;
}

bool lineIn::atEnd() const {
    return in_.ended();
}

host::host(std::vector<std::string> args, std::vector<std::string> env, const std::string& program)
    : out(-1) {
    std::vector<std::string> argv{program.empty() ? hostBin() : program};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = kit::startPiped(argv, {.env = std::move(env)});
    // out is declared before child_ and so is built first; it starts at -1 and gets its descriptor
    // once the child has its pipes.
    out = lineIn(child_.out.get());
}

// A child that wait() has reaped must not be signalled, as its pid may belong to another process
// by now. Any other is killed and reaped, so no zombie outlives the test.
host::~host() {
    child_.in.reset();
    if (!reaped_) {
        ::kill(child_.pid, SIGKILL);
        ::waitpid(child_.pid, nullptr, 0);
    }
}

void host::send(const std::string& line) {
    sendRaw(line + "\n");
}

void host::sendRaw(const std::string& bytes) {
    kit::writeAll(child_.in.get(), bytes);
}

void host::closeIn() {
    child_.in.reset();
}

int host::wait(ms timeout) {
    if (!reaped_) {
        // After a timeout wait() may be called again; after success the kept status_ answers every
        // later call.
        if (!kit::reapBy(child_.pid, after(timeout), &status_)) return -1;
        reaped_ = true;
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return -2;
}

pid_t host::spawn(const std::string& id, const std::vector<std::string>& argv, int cols, int rows,
                  const std::string& dir, const std::string& env) {
    send(kit::spawnLine(id, argv, cols, rows, dir, env));
    auto l = out.until([&](const std::string& l) {
        auto f = split(l);
        // "error" ends the wait too, so a refused spawn returns 0 at once instead of at the
        // deadline.
        return (f[0] == "spawned" || f[0] == "error") && f.size() > 1 && f[1] == id;
    });
    if (!l) return 0;
    auto f = split(*l);
    if (f[0] != "spawned" || f.size() < 4) return 0;
    return pid_t(std::stol(f[2]));
}

std::string host::genOf(const std::string& id) {
    send("list\tgen-of");
    auto l = out.msg("reply", "gen-of", slack(5000ms));
    if (!l) return "";
    auto f = split(*l);
    auto list = nlohmann::json::parse(unb64(f.size() > 2 ? f[2] : ""), nullptr, false);
    // Indexing a missing key of this non-const JSON object adds a null, so an unlisted id fails
    // the string test and gives "".
    if (!list.is_object() || !list["sessions"][id]["gen"].is_string()) return "";
    return list["sessions"][id]["gen"];
}

std::string host::takeSkippedData(const std::string& id) {
    std::string got;
    // Recovers output that another wait, such as the one in genOf, passed over; dataUntil starts
    // from an empty string and would not see it.
    std::erase_if(out.skipped, [&](const std::string& l) {
        auto f = split(l);
        if (f[0] != "data" || f.size() < 3 || f[1] != id) return false;
        got += unb64(f[2]);
        return true;
    });
    return got;
}

std::optional<std::string> host::dataUntil(const std::string& id,
                                           const std::function<bool(const std::string&)>& pred,
                                           ms timeout) {
    return out.dataUntil(id, pred, timeout);
}

std::optional<std::string> lineIn::dataUntil(const std::string& id,
                                             const std::function<bool(const std::string&)>& pred,
                                             ms timeout) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + timeout;
    // pred sees all output so far, so text cut across two "data" lines still matches. It is asked
    // before the first read: one that accepts empty output returns at once. Output gathered before
    // a failed wait is not put into skipped.
    while (!pred(got)) {
        auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto l = line(left);
        if (!l) return std::nullopt;
        auto f = split(*l);
        if (f[0] == "data" && f.size() > 2 && f[1] == id)
            got += unb64(f[2]);
        else
            skipped.push_back(*l);
    }
    return got;
}

conn::conn(int port) : out(-1) {
    fd_ = kit::connectTcp(port).release();
    out = lineIn(fd_);
}

conn::~conn() {
    close();
}

void conn::send(const std::string& line) {
    sendRaw(line + "\n");
}

void conn::sendRaw(const std::string& bytes) {
    if (fd_ >= 0) kit::writeAll(fd_, bytes);
}

void conn::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor cannot close a reused number and sendRaw
    // does nothing.
    fd_ = -1;
}

ms slack(ms bound) {
    const char* f = std::getenv("OSTREL_TEST_SLACK");
    int k = f ? std::atoi(f) : 1;
    // Unset, non-numeric, zero and negative values all count as 1; a value of 3 turns 5000 ms into
    // 15000 ms.
    return bound * (k > 1 ? k : 1);
}

ran runProgram(const std::vector<std::string>& argv, ms timeout) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    // av points into these copies, so they must live until the fork. Both are built before it,
    // which leaves the child only plain system calls to make.
    std::vector<std::string> args = argv;
    std::vector<char*> av;
    for (auto& a : args)
        av.push_back(a.data());
    av.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int n = ::open("/dev/null", O_RDONLY);
        ::dup2(n, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(av[0], av.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ran r;
    auto end = std::chrono::steady_clock::now() + timeout;
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* to[2] = {&r.out, &r.err};
    int open = 2;
    // Both pipes are drained together, since a child blocked on a full one would never finish the
    // other. At the deadline the loop stops and what was read so far is kept.
    while (open > 0) {
        auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(p, 2, int(left.count())) <= 0) break;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !p[i].revents) continue;
            char buf[4096];
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                to[i]->append(buf, size_t(n));
            } else {
                ::close(p[i].fd);
                // poll ignores negative descriptors, so the finished pipe drops out while the
                // other is still read.
                p[i].fd = -1;
                open--;
            }
        }
    }
    for (auto& x : p)
        if (x.fd >= 0) ::close(x.fd);
    int status = 0;
    // Shares the deadline with the reading above. A child that outlasts it is ended, and status
    // stays -1.
    if (!kit::reapBy(pid, end, &status)) {
        kit::endChild(pid);
        return r;
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return r;
}

std::string buildOf(const std::string& program) {
    auto r = runProgram({program, "--check-upgrade", "1"});
    auto at = r.out.find("build=");
    if (at == std::string::npos) return "";
    auto end = r.out.find('\n', at);
    // 6 is the length of "build=". For "build=A-B\n" at 0 the line feed is at 9, so 9 - 0 - 6 = 3
    // characters are taken.
    return r.out.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

int fdCount(pid_t pid) {
    int n = kit::fdCount(pid);
    // Throwing keeps a vanished process from being compared as if it had a count.
    if (n < 0) throw std::runtime_error("no process " + std::to_string(pid));
    return n;
}

int threadCount(pid_t pid) {
    int n = kit::threadCount(pid);
    if (n < 0) throw std::runtime_error("no process " + std::to_string(pid));
    return n;
}

const std::vector<std::string> floodArgv = {
    "awk", "BEGIN { for (o = 0; ; o += 12) printf \"%012.0f\", o }"};

bool floodMatches(const std::string& bytes, int64_t from) {
    char rec[32];
    for (size_t i = 0; i < bytes.size(); i++) {
        int64_t pos = from + int64_t(i);
        // Rebuilds the record that holds pos: offset 35 lies in record 24, "000000000024", at
        // index 35 % 12 = 11, so "4" is expected. bytes may thus begin in the middle of a record.
        std::snprintf(rec, sizeof rec, "%012lld", (long long)(pos / 12 * 12));
        if (bytes[i] != rec[pos % 12]) return false;
    }
    return true;
}

}  // namespace th
