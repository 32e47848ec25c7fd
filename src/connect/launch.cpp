#include "launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "base64.h"
#include "json.h"
#include "net.h"
#include "proc.h"
#include "protocol.h"
#include "system.h"

using namespace std::chrono_literals;

namespace {

constexpr int connectTimeoutMs = 2000;
constexpr auto answerTime = 3s;
constexpr size_t longestAnswer = 256;
constexpr int launchTries = 50;
constexpr auto launchPause = 100ms;
// How long an upgrade may take to be answered, and how long a service that
// did not announce its build is given to show it knows the request at all.
// The check (up to 5 s), the wait for replies under way (up to 5 s) and the
// new program's take-over (up to 5 s) or its way back.
constexpr auto upgradeTime = 20s;
constexpr auto upgradeSilence = 1s;
// The copy of the executable that services are started from, in the folder
// host, named after the protocol it speaks.
const std::string copyName = std::string("ostrel-p") + protocolVersion;

// The text of the discovery file of dir, read only when it is a regular file
// of this user that nobody else may read or write: a token that others can
// read, or a file that they can write, would hand the service to them. No
// link is followed, and a planted FIFO does not block the open.
std::optional<std::string> readHostText(const std::string& dir) {
    auto f = openOwned(AT_FDCWD, pathJoin(dir, "host.json"), ownedKind::file, 066);
    if (!f) return std::nullopt;
    // A discovery file is under 200 bytes; anything far larger is not one.
    return readBounded(f->get(), 64 << 10);
}

// The port and token that the discovery file of dir announces.
std::optional<std::pair<int, std::string>> readHostFile(const std::string& dir) {
    auto text = readHostText(dir);
    if (!text) return std::nullopt;
    auto j = jsonParse(*text);
    if (!j || !j->is_object()) return std::nullopt;
    int64_t port = 0;
    std::string token;
    if (auto p = jsonMember(*j, "port"); p && !p->is_null()) {
        if (!p->is_number_integer()) return std::nullopt;
        if (p->is_number_unsigned())
            port = p->get<uint64_t>() > 65535 ? -1 : int64_t(p->get<uint64_t>());
        else
            port = p->get<int64_t>();
    }
    if (auto t = jsonMember(*j, "token"); t && !t->is_null()) {
        if (!t->is_string()) return std::nullopt;
        token = t->get<std::string>();
    }
    if (port <= 0 || port > 65535) return std::nullopt;
    return std::pair{int(port), std::move(token)};
}

// Creates path and its missing parents, each with mode 0700; true when path is a folder.
bool makeFolders(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    if (slash != std::string::npos && slash > 0) makeFolders(path.substr(0, slash));
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder host opened for launching, or none when no launch may start from
// it: it must be a real folder (not a link) of this user. When others may
// enter or write it, it is tightened to 0700 first, so nobody else can put a
// program where the service is started from.
std::optional<fd> openHostFolder(const std::string& folder) {
    auto f = openOwned(AT_FDCWD, folder, ownedKind::folder, 0);
    if (!f) return std::nullopt;
    struct stat st;
    if (::fstat(f->get(), &st) != 0) return std::nullopt;
    if ((st.st_mode & 07777) != 0700 && ::fchmod(f->get(), 0700) != 0) return std::nullopt;
    return std::move(*f);
}

// Whether name in the folder is a regular file of this user that nobody else
// may write; a link is looked at, not followed.
bool ownFile(int folder, const char* name, struct stat& st) {
    return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Rewrites the copy in the folder from the running executable unless it is
// an own file with the same size and modification time. Every launch writes a
// temporary file of its own, complete with mode and times, and renames it
// into place, so concurrent launches never expose or start a partly written
// copy, and whatever stood at the copy's name (a link included) is replaced,
// never written through.
void refreshCopy(const std::string& exe, int folder) {
    struct stat es, cs;
    if (::stat(exe.c_str(), &es) != 0) return;
    if (ownFile(folder, copyName.c_str(), cs) && cs.st_size == es.st_size) {
        timespec a = mtimeOf(es), b = mtimeOf(cs);
        if (a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec) return;
    }
    auto data = readFile(exe);
    if (!data) return;
    std::string tmp =
        copyName + "." + std::to_string(::getpid()) + "." + hexOf(randomBytes(6)) + ".tmp";
    fd f(::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!f.valid()) return;
    bool ok = ::fchmod(f.get(), 0755) == 0 && writeAll(f.get(), *data);
    if (ok) {
        timespec times[2] = {mtimeOf(es), mtimeOf(es)};
        (void)::futimens(f.get(), times);
    }
    f.reset();
    if (!ok || ::renameat(folder, tmp.c_str(), folder, copyName.c_str()) != 0)
        ::unlinkat(folder, tmp.c_str(), 0);
}

// dir made absolute with the current folder; the service runs in another folder.
std::string absoluteDir(const std::string& dir) {
    if (!dir.empty() && dir[0] == '/') return dir;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return dir;
    return pathJoin(buf, dir);
}

}  // namespace

namespace {

// What a service answered to the handshake.
struct greeting {
    fd conn;
    std::string proto;
    std::string build;  // empty when the service did not say
};

// Says hello on c with token as build; the greeting, or none when the answer
// is not a hello.
std::optional<greeting> helloOn(fd conn, const std::string& token, const std::string& build) {
    (void)sendAll(conn.get(),
                  "hello\t" + token + "\t" + protocolVersion + "\tbuild=" + build + "\n");
    // One byte at a time, so nothing behind the answer's line feed is consumed.
    auto deadline = std::chrono::steady_clock::now() + answerTime;
    std::string answer;
    while (answer.size() < longestAnswer) {
        char b;
        if (readBefore(conn.get(), &b, 1, deadline) != 1) return std::nullopt;
        if (b == '\n') break;
        answer.push_back(b);
    }
    auto f = splitTabs(trimCR(answer));
    if (f[0] != "hello") return std::nullopt;
    greeting g{std::move(conn), f.size() >= 3 ? std::string(f[2]) : "", ""};
    // Only a field of exactly this form is a build identity; others are ignored.
    for (size_t i = 3; i < f.size(); i++)
        if (f[i].substr(0, 6) == "build=" && validBuild(f[i].substr(6))) g.build = f[i].substr(6);
    return g;
}

// Connects to the service of dir announced as host (port, token) and says
// hello as build, asking for the service's build identity. Its Unix socket in
// dir is tried first (cheaper than TCP for every line); a socket that does not
// answer, or whose service turns the token away, leaves the TCP port.
std::optional<greeting> handshake(const std::string& dir, const std::pair<int, std::string>& host,
                                  const std::string& build) {
    // The token goes only to a socket of this user: one that someone else
    // placed could collect it.
    std::string local = pathJoin(dir, "host.sock");
    struct stat st;
    if (::lstat(local.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
        if (auto c = dialLocal(local))
            if (auto g = helloOn(std::move(*c), host.second, build)) return g;
    auto c = dialLoopback(host.first, connectTimeoutMs);
    if (!c) return std::nullopt;
    return helloOn(std::move(*c), host.second, build);
}

// The program a service for dir is started from: the copy in dir/host,
// refreshed from exe, or exe itself when no copy can be kept there. None when
// nothing may be started for dir.
std::optional<std::string> launchProgram(const std::string& dir, const std::string& exe) {
    if (exe.empty()) return std::nullopt;
    std::string folder = pathJoin(dir, "host");
    if (!makeFolders(folder)) return std::nullopt;
    auto host = openHostFolder(folder);
    if (!host) return std::nullopt;
    refreshCopy(exe, host->get());
    struct stat st;
    std::string program =
        ownFile(host->get(), copyName.c_str(), st) ? pathJoin(folder, copyName) : exe;
    // The folder checked above must still be the one the path names.
    struct stat now, checked;
    if (::lstat(folder.c_str(), &now) != 0 || ::fstat(host->get(), &checked) != 0 ||
        now.st_dev != checked.st_dev || now.st_ino != checked.st_ino)
        return std::nullopt;
    return program;
}

// How an upgrade request ended.
struct upgradeAnswer {
    enum { done, failed, silent } how = silent;
    std::string text;  // the new build, or the reason
};

// Asks the service on conn to replace its program with program and waits for
// the answer: up to wait for a service that may not know the request.
upgradeAnswer askUpgrade(const fd& conn, const std::string& program,
                         std::chrono::milliseconds wait) {
    std::string id = "upgrade-" + hexOf(randomBytes(4));
    if (!sendAll(conn.get(), "upgrade\t" + id + "\t" + b64encode(program) + "\n")) return {};
    lineReader in(conn.get(), 1 << 20);
    in.setDeadline(std::chrono::steady_clock::now() + wait);
    while (auto line = in.next()) {
        auto f = splitTabs(*line);
        if (f.size() < 3 || f[0] != "reply" || f[1] != id) continue;  // bus lines
        auto j = jsonParse(b64decodeLenient(f[2]));
        if (!j || !j->is_object()) return {upgradeAnswer::failed, "unreadable answer"};
        auto ok = jsonMember(*j, "ok");
        auto textOf = [&](const char* name) {
            auto m = jsonMember(*j, name);
            return m && m->is_string() ? m->get<std::string>() : std::string();
        };
        if (ok && ok->is_boolean() && ok->get<bool>())
            return {upgradeAnswer::done, textOf("build")};
        return {upgradeAnswer::failed, textOf("reason")};
    }
    return {};
}

// A protocol version as a number, for telling which side is newer.
int64_t protoNumber(std::string_view v) {
    return decimalOf(v).value_or(0);
}

// Waits until the discovery file of dir names a service that answers.
std::optional<greeting> reconnect(const std::string& dir, const std::string& build) {
    for (int i = 0; i < launchTries; i++) {
        if (auto host = readHostFile(dir))
            if (auto g = handshake(dir, *host, build)) return g;
        std::this_thread::sleep_for(launchPause);
    }
    return std::nullopt;
}

// The build identity of the program file at path: its modification time
// and a hash of its bytes.
std::string buildOfFile(const std::string& path) {
    struct stat st {};
    (void)::stat(path.c_str(), &st);
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the file
    if (auto f = openFile(path, O_RDONLY)) {
        char buf[65536];
        for (ssize_t n; (n = readSome(f->get(), buf, sizeof buf)) > 0;)
            for (ssize_t i = 0; i < n; i++)
                h = (h ^ uint8_t(buf[i])) * 1099511628211ull;
    }
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", (unsigned long long)h);
    return std::to_string(int64_t(st.st_mtime)) + "-" + hash;
}

}  // namespace

const hostBuild& thisProgram() {
    static const hostBuild self = [] {
        std::string exe = exePath().value_or("");
#if OSTREL_HAS_PROC_SELF_EXE
        // The running image, even when its file has been replaced since.
        return hostBuild{exe, buildOfFile("/proc/self/exe")};
#else
        return hostBuild{exe, buildOfFile(exe)};
#endif
    }();
    return self;
}

hostBuild buildOfProgram(const std::string& program) {
    return {program, buildOfFile(program)};
}

const std::string& buildIdentity() {
    return thisProgram().build;
}

bool validBuild(std::string_view b) {
    auto dash = b.find('-');
    if (dash == std::string_view::npos || !decimalOf(b.substr(0, dash))) return false;
    auto hash = b.substr(dash + 1);
    return hash.size() == 16 &&
           hash.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool laterBuild(std::string_view a, std::string_view b) {
    auto stamp = [](std::string_view x) { return decimalOf(x.substr(0, x.find('-'))).value_or(0); };
    return stamp(a) > stamp(b);
}

std::optional<fd> tryConnect(const std::string& dir) {
    auto host = readHostFile(dir);
    if (!host) return std::nullopt;
    auto g = handshake(dir, *host, buildIdentity());
    if (!g || g->proto != protocolVersion) return std::nullopt;
    return std::move(g->conn);
}

bool startService(const std::string& dataDir, const hostBuild& as) {
    std::string dir = absoluteDir(dataDir);
    auto program = launchProgram(dir, as.program);
    // The service outlives whatever started it; make's variables (the
    // descriptors of its job server above all) mean nothing to the service
    // or to the sessions that inherit its environment. The keeper starts the
    // service and stays its parent (see keeper.h).
    static const std::vector<std::string> makeVariables = {
        "MAKELEVEL", "MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES", "MAKE_TERMOUT", "MAKE_TERMERR"};
    return program && spawnDetached(*program, {"--keeper", dir}, pathJoin(dir, "host"),
                                    environmentWithout(makeVariables));
}

std::optional<fd> connectService(const std::string& dataDir, std::string& refusal,
                                 const hostBuild& as) {
    std::string dir = absoluteDir(dataDir);
    // A service of another version that was told to quit is not asked again
    // while the discovery file still names it and ours is starting.
    std::optional<std::pair<int, std::string>> replaced;
    bool mayUpgrade = true;
    auto attempt = [&]() -> std::optional<fd> {
        auto host = readHostFile(dir);
        if (!host || host == replaced) return std::nullopt;
        auto g = handshake(dir, *host, as.build);
        if (!g) return std::nullopt;
        bool sameProto = g->proto == protocolVersion;
        // A service of a later version is never replaced by this one: it
        // serves us if it speaks our protocol, and otherwise nobody does.
        if (!sameProto && protoNumber(g->proto) > protoNumber(protocolVersion)) {
            refusal = "the service for " + dir + " speaks the later protocol " + g->proto +
                      "; serving this front end without it";
            return std::nullopt;
        }
        if (sameProto && (g->build.empty() || g->build == as.build ||
                          !laterBuild(as.build, g->build) || !mayUpgrade))
            return std::move(g->conn);
        if (mayUpgrade) {
            // An earlier version: it takes this program's place in its own
            // process, keeping every session, and is reached again.
            mayUpgrade = false;
            auto program = launchProgram(dir, as.program);
            auto wait = g->build.empty() ? upgradeSilence : upgradeTime;
            auto a = program ? askUpgrade(g->conn, *program, wait) : upgradeAnswer{};
            if (a.how == upgradeAnswer::done) {
                g->conn.reset();
                if (auto again = reconnect(dir, as.build); again && again->proto == protocolVersion)
                    return std::move(again->conn);
                return std::nullopt;
            }
            if (sameProto) return std::move(g->conn);
        }
        // A service of another protocol that cannot be upgraded: ask it to
        // end so ours can take its place.
        (void)sendAll(g->conn.get(), "quit\n");
        replaced = host;
        std::this_thread::sleep_for(quitWait);
        return std::nullopt;
    };
    if (auto c = attempt()) return c;
    if (!refusal.empty() || !startService(dir, as)) return std::nullopt;
    for (int i = 0; i < launchTries; i++) {
        std::this_thread::sleep_for(launchPause);
        if (auto c = attempt()) return c;
        if (!refusal.empty()) return std::nullopt;
    }
    return std::nullopt;
}

int upgradeService(const std::string& dataDir) {
    std::string dir = absoluteDir(dataDir);
    auto host = readHostFile(dir);
    auto g = host ? handshake(dir, *host, buildIdentity()) : std::nullopt;
    if (!g) {
        std::fprintf(stderr, "ostrel-host: no service answers for %s\n", dir.c_str());
        return 1;
    }
    if (g->build == buildIdentity()) {
        std::printf("the service for %s already runs build %s\n", dir.c_str(), g->build.c_str());
        return 0;
    }
    auto program = launchProgram(dir, thisProgram().program);
    if (!program) {
        std::fprintf(stderr, "ostrel-host: cannot keep a copy of this program in %s/host\n",
                     dir.c_str());
        return 1;
    }
    auto a = askUpgrade(g->conn, *program, g->build.empty() ? upgradeSilence : upgradeTime);
    switch (a.how) {
        case upgradeAnswer::done:
            std::printf("upgraded the service for %s from build %s to %s; every session kept\n",
                        dir.c_str(), g->build.empty() ? "(unknown)" : g->build.c_str(),
                        a.text.c_str());
            return 0;
        case upgradeAnswer::failed:
            std::fprintf(stderr, "ostrel-host: upgrade failed, the service runs on as it was: %s\n",
                         a.text.c_str());
            return 1;
        case upgradeAnswer::silent:
            break;
    }
    std::fprintf(stderr, "ostrel-host: the service for %s did not answer the upgrade request\n",
                 dir.c_str());
    return 1;
}
