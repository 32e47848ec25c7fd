#include "service.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "hosting.h"
#include "json.h"
#include "net.h"
#include "proc.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* protoVersion = "2";
constexpr int connectTimeoutMs = 2000;
constexpr auto answerTime = 3s;
constexpr size_t longestAnswer = 256;
constexpr auto quitWait = 1500ms;
constexpr auto helloTime = 5s;
// Bound on the first line of a connection, read before the client has proved
// anything: a valid hello is under 100 bytes.
constexpr size_t helloLimit = 1024;
// A line that a front end's connection cannot take within this time ends that
// front end like a departure (its sessions are orphaned and keep recording), so
// a front end that stops reading stalls session output and "bus" only briefly.
constexpr int writeTimeoutMs = 15000;
constexpr int launchTries = 50;
constexpr auto launchPause = 100ms;
constexpr int idleLimit = 20;

std::mutex clientsMu;
std::set<uiRef> clients;  // guarded by clientsMu

std::string hostFilePath;  // written before the first connection, then only read
std::atomic<bool> quitting{false};

// The process id as it stands in the discovery file.
const std::regex& pidPattern() {
    static const std::regex re(R"("pid":(\d+),)");
    return re;
}

// a and b joined by one slash.
std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

// Compares without an early exit, so the time taken tells nothing about where
// a guessed token first differs.
bool sameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// Runs work on a detached thread of its own; false when no thread could be made.
bool runDetached(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Sets the disposition of sig to "ignore".
void ignoreSignal(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

// Ends the process with code once no other task is halfway through a line on
// stdio; a writer stuck on a front end that stopped reading delays it by at
// most one second.
[[noreturn]] void endRelay(ui& stdio, int code) {
    for (int i = 0; i < 100 && !stdio.mu.try_lock(); i++)
        std::this_thread::sleep_for(10ms);
    ::_exit(code);
}

// ---- discovery file and handshake, client side ----

// The port and token that the discovery file of dir announces.
std::optional<std::pair<int, std::string>> readHostFile(const std::string& dir) {
    auto text = readFile(join(dir, "host.json"));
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

// ---- service launch ----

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

// Rewrites the copy from the running executable when size or modification time
// differ. Every launch writes a temporary file of its own, complete with mode
// and times, and renames it into place, so concurrent launches never expose
// or start a partly written copy.
void refreshCopy(const std::string& exe, const std::string& folder, const std::string& copy) {
    struct stat es, cs;
    if (::stat(exe.c_str(), &es) != 0) return;
    if (::stat(copy.c_str(), &cs) == 0 && cs.st_size == es.st_size) {
        timespec a = mtimeOf(es), b = mtimeOf(cs);
        if (a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec) return;
    }
    auto data = readFile(exe);
    if (!data) return;
    std::string tmp = join(
        folder, "ostrel-p2." + std::to_string(::getpid()) + "." + hexOf(randomBytes(6)) + ".tmp");
    (void)writeFileReplace(copy, *data, 0755, tmp, mtimeOf(es));
}

// dir made absolute with the current folder; the service runs in another folder.
std::string absoluteDir(const std::string& dir) {
    if (!dir.empty() && dir[0] == '/') return dir;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return dir;
    return join(buf, dir);
}

// ---- service process ----

// Removes executable copies in dir/host other than the running one and temporary files.
void removeStaleCopies(const std::string& dir) {
    auto exe = exePath();
    if (!exe) return;
    std::string folder = join(dir, "host");
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name.substr(0, 8) == "ostrel-p") names.emplace_back(name);
    }
    for (auto& name : names) {
        std::string path = join(folder, name);
        bool isTmp = name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
        if (path == *exe || isTmp) continue;
        (void)::remove(path.c_str());
    }
}

// Ends the service after 20 consecutive checks, 1 s apart, that found no front
// end connected and no session in the table.
void watchdog() {
    int idle = 0;
    for (;;) {
        std::this_thread::sleep_for(1s);
        size_t n;
        {
            std::lock_guard g(clientsMu);
            n = clients.size();
        }
        if (n != 0 || sessionCount() != 0)
            idle = 0;
        else
            idle++;
        if (idle >= idleLimit) quitService();
    }
}

// Checks the first line of a connection: "hello", our token, any version.
bool acceptHello(std::string_view line, const std::string& token) {
    auto f = splitTabs(trimCR(line));
    return f.size() >= 3 && f[0] == "hello" && sameToken(f[1], token);
}

// Runs one connection: the handshake, then its commands until it ends.
void serve(fd conn, const std::string& token) {
    // One reader for the hello and the commands: lines sent right behind the
    // hello stay buffered for the command loop.
    lineReader in(conn.get(), helloLimit);
    in.setDeadline(std::chrono::steady_clock::now() + helloTime);
    auto hello = in.next();
    if (!hello || !acceptHello(*hello, token) || quitting) return;
    in.setDeadline(std::nullopt);
    in.setLimit(lineReader::maxLine);

    int sock = conn.get();
    uiRef u = makeConnUI(std::move(conn), writeTimeoutMs);
    std::string pid = std::to_string(::getpid());
    send(*u, {"hello", pid, protoVersion});
    {
        std::lock_guard g(clientsMu);
        clients.insert(u);
    }
    while (auto line = in.next()) {
        // Once quitting, lines are still read but no longer run.
        if (!quitting) handle(trimCR(*line), u);
    }
    {
        std::lock_guard g(clientsMu);
        clients.erase(u);
    }
    orphan(u);
    // Others may still hold u for a moment (a reply task, a broadcast list):
    // their lines are dropped, and the number is never written to once closed.
    ::shutdown(sock, SHUT_RDWR);
    std::lock_guard g(u->mu);
    u->failed = true;
    u->out = -1;
    u->owned.reset();
}

}  // namespace

// ---- discovery file and handshake, client side ----

std::optional<fd> tryConnect(const std::string& dir) {
    auto host = readHostFile(dir);
    if (!host) return std::nullopt;
    auto c = dialLoopback(host->first, connectTimeoutMs);
    if (!c) return std::nullopt;
    (void)sendAll(c->get(), "hello\t" + host->second + "\t" + protoVersion + "\n");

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
    if (f.size() >= 3 && f[2] == protoVersion) return std::move(*c);
    // A service of another version: ask it to end so ours can take its place.
    (void)sendAll(c->get(), "quit\n");
    std::this_thread::sleep_for(quitWait);
    return std::nullopt;
}

// ---- service launch ----

bool startService(const std::string& dataDir) {
    auto exe = exePath();
    if (!exe) return false;
    std::string dir = absoluteDir(dataDir);
    std::string folder = join(dir, "host");
    std::string program = *exe;
    if (makeFolders(folder)) {
        std::string copy = join(folder, "ostrel-p2");
        refreshCopy(*exe, folder, copy);
        struct stat st;
        if (::stat(copy.c_str(), &st) == 0) program = copy;
    }
    return spawnDetached(program, {"--daemon", dir}, folder);
}

std::optional<fd> connectService(const std::string& dir) {
    if (auto c = tryConnect(dir)) return c;
    if (!startService(dir)) return std::nullopt;
    for (int i = 0; i < launchTries; i++) {
        std::this_thread::sleep_for(launchPause);
        if (auto c = tryConnect(dir)) return c;
    }
    return std::nullopt;
}

// ---- service process ----

void runService(const std::string& dir) {
    auto lock = openFile(join(dir, "host.lock"), O_RDWR | O_CREAT, 0600);
    if (!lock) return;
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return;
    // Held, with the lock, until the process ends.
    (void)lock->release();
    ignoreSignal(SIGHUP);
    ignoreSignal(SIGPIPE);
    mode.store("service");
    removeStaleCopies(dir);

    auto l = listenLoopback();
    if (!l) return;
    const std::string token = hexOf(randomBytes(24));
    hostFilePath = join(dir, "host.json");
    if (!runDetached(watchdog)) return;

    char text[256];
    std::snprintf(text, sizeof text, R"({"port":%d,"token":"%s","pid":%d,"proto":"%s"})", l->port,
                  token.c_str(), int(::getpid()), protoVersion);
    (void)writeFileReplace(hostFilePath, text, 0600);

    for (;;) {
        auto c = acceptConn(l->sock.get());
        if (!c) {
            int e = c.error().code;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
                std::this_thread::sleep_for(1s);
            continue;
        }
        // Once quitting, a new connection is closed at once, without a reply.
        if (quitting) continue;
        // token lives as long as the process: this loop never ends.
        auto conn = std::make_shared<fd>(std::move(*c));
        (void)runDetached([conn, &token] { serve(std::move(*conn), token); });
    }
}

void quitService() {
    quitting = true;
    if (auto text = readFile(hostFilePath)) {
        std::smatch m;
        if (std::regex_search(*text, m, pidPattern()) && m[1].str() == std::to_string(::getpid()))
            ::unlink(hostFilePath.c_str());
    }
    std::this_thread::sleep_for(quitWait);
    ::_exit(0);
}

void broadcast(const uiRef& sender, std::string_view line) {
    std::vector<uiRef> to;
    {
        std::lock_guard g(clientsMu);
        for (auto& c : clients)
            if (c != sender) to.push_back(c);
    }
    for (auto& c : to)
        raw(*c, line);
}

// ---- relay ----

void relay(lineReader& in, fd conn, const uiRef& stdio) {
    ignoreSignal(SIGPIPE);
    int sock = conn.get();
    bool copying = runDetached([sock, stdio] {
        lineReader fromService(sock);
        while (auto line = fromService.next())
            raw(*stdio, *line);
        endRelay(*stdio, 3);
    });
    if (!copying) endRelay(*stdio, 3);

    std::mutex writeMu;
    while (auto line = in.next()) {
        std::string_view text = trimCR(*line);
        std::string_view name = text.substr(0, text.find('\t'));
        if (name == "init" || name == "wset" || name == "flash" || name == "wstate" ||
            name == "findfile") {
            handle(text, stdio);
            continue;
        }
        std::string out(text);
        out.push_back('\n');
        std::lock_guard g(writeMu);
        (void)sendAll(sock, out);
    }
    endRelay(*stdio, 0);
}
