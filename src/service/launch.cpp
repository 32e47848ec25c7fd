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
#include <mutex>
#include <system_error>
#include <thread>

#include "commands.h"
#include "json.h"
#include "net.h"
#include "proc.h"

using namespace std::chrono_literals;

namespace {

constexpr int connectTimeoutMs = 2000;
constexpr auto answerTime = 3s;
constexpr size_t longestAnswer = 256;
constexpr auto quitWait = 1500ms;
constexpr int launchTries = 50;
constexpr auto launchPause = 100ms;
// The copy of the executable that services are started from, in the folder host.
constexpr const char* copyName = "ostrel-p2";

// The text of the discovery file of dir, read only when it is a regular file
// of this user that nobody else may read or write: a token that others can
// read, or a file that they can write, would hand the service to them. No
// link is followed, and a planted FIFO does not block the open.
std::optional<std::string> readHostText(const std::string& dir) {
    auto f = openFile(pathJoin(dir, "host.json"), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!f) return std::nullopt;
    struct stat st;
    if (::fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 066) != 0)
        return std::nullopt;
    // A discovery file is under 200 bytes; anything far larger is not one.
    constexpr size_t largest = 64 << 10;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = readSome(f->get(), buf, sizeof buf);
        if (n < 0 || text.size() + size_t(n) > largest) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, size_t(n));
    }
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
    auto f = openFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!f) return std::nullopt;
    struct stat st;
    if (::fstat(f->get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::nullopt;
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
    if (ownFile(folder, copyName, cs) && cs.st_size == es.st_size) {
        timespec a = mtimeOf(es), b = mtimeOf(cs);
        if (a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec) return;
    }
    auto data = readFile(exe);
    if (!data) return;
    std::string tmp = std::string(copyName) + "." + std::to_string(::getpid()) + "." +
                      hexOf(randomBytes(6)) + ".tmp";
    fd f(::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!f.valid()) return;
    bool ok = ::fchmod(f.get(), 0755) == 0 && writeAll(f.get(), *data);
    if (ok) {
        timespec times[2] = {mtimeOf(es), mtimeOf(es)};
        (void)::futimens(f.get(), times);
    }
    f.reset();
    if (!ok || ::renameat(folder, tmp.c_str(), folder, copyName) != 0)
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

// A handshaken connection to the service announced as host (port, token), or
// none. A service of another version is told to quit (quitSent).
std::optional<fd> connectAnnounced(const std::pair<int, std::string>& host, bool& quitSent) {
    auto c = dialLoopback(host.first, connectTimeoutMs);
    if (!c) return std::nullopt;
    (void)sendAll(c->get(), "hello\t" + host.second + "\t" + protocolVersion + "\n");

    // One byte at a time, so nothing behind the answer's line feed is consumed.
    auto deadline = std::chrono::steady_clock::now() + answerTime;
    std::string answer;
    while (answer.size() < longestAnswer) {
        char b;
        if (readBefore(c->get(), &b, 1, deadline) != 1) return std::nullopt;
        if (b == '\n') break;
        answer.push_back(b);
    }
    auto f = splitTabs(trimCR(answer));
    if (f[0] != "hello") return std::nullopt;
    if (f.size() >= 3 && f[2] == protocolVersion) return std::move(*c);
    // A service of another version: ask it to end so ours can take its place.
    (void)sendAll(c->get(), "quit\n");
    quitSent = true;
    std::this_thread::sleep_for(quitWait);
    return std::nullopt;
}

}  // namespace

std::optional<fd> tryConnect(const std::string& dir) {
    auto host = readHostFile(dir);
    if (!host) return std::nullopt;
    bool quitSent = false;
    return connectAnnounced(*host, quitSent);
}

bool startService(const std::string& dataDir) {
    auto exe = exePath();
    if (!exe) return false;
    std::string dir = absoluteDir(dataDir);
    std::string folder = pathJoin(dir, "host");
    if (!makeFolders(folder)) return false;
    auto host = openHostFolder(folder);
    if (!host) return false;
    refreshCopy(*exe, host->get());
    struct stat st;
    std::string program = ownFile(host->get(), copyName, st) ? pathJoin(folder, copyName) : *exe;
    // The folder checked above must still be the one the path names.
    struct stat now, checked;
    if (::lstat(folder.c_str(), &now) != 0 || ::fstat(host->get(), &checked) != 0 ||
        now.st_dev != checked.st_dev || now.st_ino != checked.st_ino)
        return false;
    return spawnDetached(program, {"--daemon", dir}, folder);
}

std::optional<fd> connectService(const std::string& dir) {
    // A service of another version that was told to quit is not asked again
    // while the discovery file still names it and ours is starting.
    std::optional<std::pair<int, std::string>> replaced;
    auto attempt = [&]() -> std::optional<fd> {
        auto host = readHostFile(dir);
        if (!host || host == replaced) return std::nullopt;
        bool quitSent = false;
        auto c = connectAnnounced(*host, quitSent);
        if (quitSent) replaced = host;
        return c;
    };
    if (auto c = attempt()) return c;
    if (!startService(dir)) return std::nullopt;
    for (int i = 0; i < launchTries; i++) {
        std::this_thread::sleep_for(launchPause);
        if (auto c = attempt()) return c;
    }
    return std::nullopt;
}
