#include "link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base64.h"
#include "json.h"
#include "launch.h"
#include "lines.h"
#include "proc.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;

// How long the first answer may take: the relay may have to start the
// service and retry its connection for several seconds.
constexpr auto startTimeout = 30s;
// How long the service may take to close a connection once this side has
// ended it, as long as a relay gives its last lines.
constexpr auto finalDrain = 1s;
// The wait status of a relay that ended because the service closed its
// connection (exit status 3).
constexpr int serviceClosed = 3 << 8;

// Milliseconds left until the deadline, for poll.
int msLeft(deadline until) {
    // Rounds down to whole milliseconds, and a passed deadline gives 0, so poll still looks once
    // without waiting. The cap of 1 << 30 keeps the value within int for far deadlines; a negative
    // result would make poll wait forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_::now());
    return left.count() <= 0 ? 0 : int(std::min<int64_t>(left.count(), 1 << 30));
}

// Starts argv with its standard input and output on the given descriptors,
// default signal handling and an empty signal mask.
result<pid_t> spawnRelay(std::vector<std::string> argv, int in, int out, int err) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&fa, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
    if (err != STDERR_FILENO) posix_spawn_file_actions_adddup2(&fa, err, STDERR_FILENO);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals stay ignored across exec and the mask is inherited, so both are reset here.
    // The attributes count only because setflags names them below.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    auto av = cstrings(argv);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must already be a path. It returns the error
    // number itself, which is why rc and not errno goes into the error.
    int rc = ::posix_spawn(&pid, av[0], &fa, &attr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return sysErr{"start " + argv[0], rc};
    return pid;
}

}  // namespace

std::optional<std::string> hostProgram() {
    if (auto self = exePath()) {
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, leaving the bare file name.
        auto slash = self->rfind('/');
        std::string beside = self->substr(0, slash + 1) + "ostrel-host";
        if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    const char* path = std::getenv("PATH");
    return lookPath("ostrel-host", path ? path : "/usr/local/bin:/usr/bin:/bin");
}

hostLink::hostLink(hostLink&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      lines_(std::move(o.lines_)),
      ended_(o.ended_),
      reaped_(std::exchange(o.reaped_, true)),
      status_(o.status_),
      nextId_(o.nextId_),
      batched_(std::exchange(o.batched_, false)),
      batch_(std::move(o.batch_)) {}

hostLink& hostLink::operator=(hostLink&& o) noexcept {
    if (this == &o) return *this;
    if (!reaped_) finish();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    lines_ = std::move(o.lines_);
    ended_ = o.ended_;
    reaped_ = std::exchange(o.reaped_, true);
    status_ = o.status_;
    nextId_ = o.nextId_;
    batched_ = std::exchange(o.batched_, false);
    batch_ = std::move(o.batch_);
    return *this;
}

hostLink::~hostLink() {
    if (!reaped_) finish();
}

bool hostLink::send(std::initializer_list<std::string_view> fields) {
    if (writeFd() < 0) return false;
    std::string line;
    bool first = true;
    for (auto f : fields) {
        if (!first) line += '\t';
        line += f;
        first = false;
    }
    line += '\n';
    if (batched_) {
        batch_ += line;
        return true;
    }
    return writeAll(writeFd(), line);
}

bool hostLink::flush() {
    batched_ = false;
    std::string lines = std::move(batch_);
    batch_.clear();
    return writeFd() >= 0 && writeAll(writeFd(), lines);
}

// Does one read and may block, so waitLine polls first. End of file, a read error and a refusal by
// the splitter all end the link for good.
bool hostLink::fill() {
    if (ended_) return false;
    char buf[65536];
    ssize_t n = readSome(out_.get(), buf, sizeof buf);
    if (n <= 0 || !lines_.feed(std::string_view(buf, size_t(n)))) {
        ended_ = true;
        return false;
    }
    return true;
}

// The next whole line from the host, every carriage return at its end
// removed.
std::optional<std::string> hostLink::next() {
    auto l = lines_.next();
    if (l) l->resize(trimCR(*l).size());
    return l;
}

std::optional<std::string> hostLink::waitLine(deadline until) {
    for (;;) {
        if (auto l = next()) return l;
        if (ended_) return std::nullopt;
        pollfd p{out_.get(), POLLIN, 0};
        int n = ::poll(&p, 1, msLeft(until));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        fill();
    }
}

std::string hostLink::ask(std::string_view name) {
    std::string id = std::to_string(nextId_++);
    return send({name, id}) ? id : "";
}

// Lines that are not the reply to this id are read and dropped, so this must not run while other
// messages on the link matter. A reply without a third field counts as an empty answer, distinct
// from nullopt.
std::optional<std::string> hostLink::request(std::string_view name, deadline until) {
    std::string id = ask(name);
    if (id.empty()) return std::nullopt;
    while (auto l = waitLine(until)) {
        auto f = splitTabs(*l);
        if (f.size() >= 2 && f[0] == "reply" && f[1] == id)
            return f.size() > 2 ? b64decodeLenient(f[2]) : std::string();
    }
    return std::nullopt;
}

int hostLink::finish(std::chrono::milliseconds timeout) {
    if (direct()) return finishConnection(timeout);
    in_.reset();
    out_.reset();
    ended_ = true;
    if (reaped_) return status_;
    auto until = clock_::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = st;
            return st;
        }
        if (r < 0 && errno != EINTR) {
            reaped_ = true;
            return -1;
        }
        if (clock_::now() >= until) {
            ::kill(pid_, SIGKILL);
            if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
            reaped_ = true;
            return status_;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// The connection ends as a relay ends its own: the service reads every line
// sent before it sees the end, and what it still sends is read until it
// closes, so the close is never a reset that would make the service's system
// discard lines it had not read yet.
int hostLink::finishConnection(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    reaped_ = true;
    status_ = ended_ ? serviceClosed : 0;
    if (out_.valid() && !ended_ && ::shutdown(out_.get(), SHUT_WR) == 0) {
        auto until = clock_::now() + std::min<clock_::duration>(timeout, finalDrain);
        char buf[65536];
        for (;;) {
            pollfd p{out_.get(), POLLIN, 0};
            int n = ::poll(&p, 1, msLeft(until));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || readSome(out_.get(), buf, sizeof buf) <= 0) break;
        }
    }
    out_.reset();
    ended_ = true;
    return status_;
}

result<hostLink> startLink(const std::string& dataDir, const std::string& relayCmd, int errFd) {
    std::vector<std::string> argv;
    if (!relayCmd.empty()) {
        argv = {"/bin/sh", "-c", relayCmd};
    } else {
        auto host = hostProgram();
        if (!host) return sysErr{"ostrel-host not found beside ostrel or on PATH"};
        // As the relay started now would: this host's build as its file is
        // now, and refused or not reached, the relay tries the same, says why
        // on errFd and serves this client alone.
        std::string refusal;
        if (auto conn = connectService(dataDir, refusal, buildOfProgram(*host)))
            return hostLink(std::move(*conn));
        argv = {*host, "--data", dataDir};
    }
    auto toRelay = makePipe();
    if (!toRelay) return toRelay.error();
    auto fromRelay = makePipe();
    if (!fromRelay) return fromRelay.error();
    auto pid = spawnRelay(argv, toRelay->first.get(), fromRelay->second.get(), errFd);
    if (!pid) return pid.error();
    return hostLink(*pid, std::move(toRelay->second), std::move(fromRelay->first));
}

result<hostLink> openLink(const std::string& dataDir, const std::string& relayCmd, int errFd) {
    auto started = startLink(dataDir, relayCmd, errFd);
    if (!started) return started.error();
    hostLink& l = *started;
    auto ok = l.request("init", clock_::now() + startTimeout);
    if (!ok || *ok != "ok") {
        std::string who = relayCmd.empty() ? "ostrel-host" : "relay '" + relayCmd + "'";
        // Only an ended child is waited for here, to report its status; otherwise the link's
        // destructor does it on return.
        if (l.ended()) return sysErr{who + " ended at start (" + statusText(l.finish()) + ")"};
        return sysErr{who + " did not answer"};
    }
    return std::move(l);
}

errorPipe::errorPipe() {
    auto p = makePipe();
    if (!p) return;
    rd_ = std::move(p->first);
    wr_ = std::move(p->second);
    ::fcntl(rd_.get(), F_SETFL, ::fcntl(rd_.get(), F_GETFL) | O_NONBLOCK);
}

// Reads until the pipe is empty; the read end is non-blocking, so an empty pipe stops the loop
// instead of stalling it. Only the newest 16384 bytes are kept: of 20000, the first 3616 go.
void errorPipe::drain() {
    char buf[4096];
    ssize_t n;
    while (rd_.valid() && (n = ::read(rd_.get(), buf, sizeof buf)) > 0)
        text_.append(buf, size_t(n));
    constexpr size_t keep = 16384;
    if (text_.size() > keep) text_.erase(0, text_.size() - keep);
}

// Skips trailing line endings first: in "a\nfoo\r\n\n" end is 4 and the line feed before it is at
// 1, so the result is "foo".
std::string errorPipe::lastLine() const {
    size_t end = text_.find_last_not_of("\r\n");
    if (end == std::string::npos) return "";
    size_t start = text_.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return text_.substr(start, end + 1 - start);
}

// Finds the problem by attempting the setup, so it leaves folders and host.lock behind where it
// succeeds. The first failure fills why and skips the later steps; an empty result means none was
// found.
std::string dataDirProblem(const std::string& dataDir) {
    std::string why;
    // Every folder from the top down, as mkdir -p makes them.
    for (size_t p = dataDir.find('/', 1); why.empty(); p = dataDir.find('/', p + 1)) {
        std::string part = dataDir.substr(0, p);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            why = "mkdir " + part + ": " + errText(errno);
        if (p == std::string::npos) break;
    }
    struct stat st {};
    std::string host = dataDir + "/host";
    if (why.empty() && ::stat(dataDir.c_str(), &st) != 0)
        why = "stat " + dataDir + ": " + errText(errno);
    if (why.empty() && !S_ISDIR(st.st_mode)) why = dataDir + " is not a folder";
    if (why.empty()) {
        auto lock = openFile(dataDir + "/host.lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        if (!lock) why = lock.error().text();
    }
    if (why.empty() && ::mkdir(host.c_str(), 0700) != 0 && errno != EEXIST)
        why = "mkdir " + host + ": " + errText(errno);
    // lstat does not follow links, so a symbolic link named host is refused even if it leads to a
    // folder.
    if (why.empty() &&
        (::lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()))
        why = host + " is not a folder of this user";
    return why;
}

std::optional<sessionList> parseList(std::string_view text) {
    auto j = jsonParse(text);
    if (!j || !j->is_object()) return std::nullopt;
    sessionList out;
    if (auto m = jsonMember(*j, "mode"); m && m->is_string()) out.mode = m->get<std::string>();
    auto s = jsonMember(*j, "sessions");
    if (!s || !s->is_object()) return std::nullopt;
    for (auto& [name, v] : s->items()) {
        sessionInfo info;
        if (auto g = jsonMember(v, "gen"); g && g->is_string()) info.gen = g->get<std::string>();
        if (auto p = jsonMember(v, "pid"); p && p->is_number_integer())
            info.pid = p->get<int64_t>();
        if (auto e = jsonMember(v, "exited"); e && e->is_boolean()) info.exited = e->get<bool>();
        if (auto o = jsonMember(v, "owned"); o && o->is_boolean()) info.owned = o->get<bool>();
        auto number = [&](const char* key, int64_t& to) {
            if (auto n = jsonMember(v, key); n && n->is_number_integer()) to = n->get<int64_t>();
        };
        number("cols", info.cols);
        number("rows", info.rows);
        number("created", info.createdMs);
        number("end", info.end);
        number("signal", info.signal);
        if (auto c = jsonMember(v, "exitCode"); c && c->is_number_integer())
            info.exitCode = c->get<int64_t>();
        if (auto a = jsonMember(v, "argv"); a && a->is_array())
            for (auto& x : *a)
                if (x.is_string()) info.argv.push_back(x.get<std::string>());
        out.sessions[name] = info;
    }
    return out;
}

result<sessionList> listSessions(hostLink& l) {
    auto reply = l.request("list", clock_::now() + startTimeout);
    if (!reply)
        return sysErr{l.ended() ? "the host ended before listing its sessions"
                                : "the host did not list its sessions"};
    auto list = parseList(*reply);
    if (!list) return sysErr{"the host's session list cannot be read"};
    return *list;
}

// Tests only that host.json exists, not that a service is running.
bool serviceAnnounced(const std::string& dataDir) {
    return ::access((dataDir + "/host.json").c_str(), F_OK) == 0;
}

std::string statusText(int status) {
    // Tested before the macros because finish returns -1 when waiting fails, which is no wait
    // status. For real ones, 256 reads "exit status 1" and 9 reads "signal 9" on Linux.
    if (status < 0) return "status unknown";
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::string localText(const std::string& dataDir, const std::string& relayCmd) {
    if (!relayCmd.empty())
        return "the relay '" + relayCmd + "' could not start a service for its data folder";
    // This probe can create the folder and its lock file; the relay case above returns without
    // touching dataDir.
    std::string why = dataDirProblem(dataDir);
    return "no service can run for " + dataDir + (why.empty() ? "" : " (" + why + ")");
}
