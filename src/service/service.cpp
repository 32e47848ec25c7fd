#include "service.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "commands.h"
#include "net.h"
#include "proc.h"
#include "session.h"
#include "timer.h"

using namespace std::chrono_literals;

namespace {

constexpr auto helloTime = 5s;
// Bound on the first line of a connection, read before the client has proved
// anything: a valid hello is under 100 bytes.
constexpr size_t helloLimit = 1024;
// Connections that have not finished the handshake; beyond this the oldest is closed.
constexpr size_t unprovenLimit = 64;
constexpr auto watchdogPeriod = 1s;
constexpr auto quitWait = 1500ms;
constexpr int idleLimit = 20;

std::mutex clientsMu;
std::set<uiRef> clients;  // guarded by clientsMu

// One accepted connection and the task that serves it. The accepting task
// owns the records: it joins the tasks that have finished.
struct connection {
    std::thread task;
    int sock = -1;        // owned by the task; valid while !done
    bool proven = false;  // the handshake succeeded
    bool done = false;    // the task has closed its socket and is ending
};
std::mutex connsMu;
std::list<connection> conns;  // guarded by connsMu

std::string hostFilePath;  // written before the first connection, then only read
std::string token;         // likewise
std::atomic<bool> quitting{false};
int idleChecks = 0;  // touched only by the timer task

// The process id as it stands in the discovery file.
const std::regex& pidPattern() {
    static const std::regex re(R"("pid":(\d+),)");
    return re;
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

// Sets the disposition of sig to "ignore".
void ignoreSignal(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

// Removes executable copies in dir/host other than the running one and temporary files.
void removeStaleCopies(const std::string& dir) {
    auto exe = exePath();
    if (!exe) return;
    std::string folder = pathJoin(dir, "host");
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name.substr(0, 8) == "ostrel-p") names.emplace_back(name);
    }
    for (auto& name : names) {
        std::string path = pathJoin(folder, name);
        bool isTmp = name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
        if (path == *exe || isTmp) continue;
        (void)::remove(path.c_str());
    }
}

void tendConnections();

// Runs every second on the timer task, where it also joins the tasks of
// finished connections; ends the service after 20 consecutive
// checks that found no front end connected and no session in the table.
void watchdogCheck() {
    tendConnections();
    size_t n;
    {
        std::lock_guard g(clientsMu);
        n = clients.size();
    }
    idleChecks = n != 0 || sessionCount() != 0 ? 0 : idleChecks + 1;
    if (idleChecks >= idleLimit) quitService();
    (void)timerAfter(watchdogPeriod, watchdogCheck);
}

// Checks the first line of a connection: "hello", our token, any version.
bool acceptHello(std::string_view line) {
    auto f = splitTabs(trimCR(line));
    return f.size() >= 3 && f[0] == "hello" && sameToken(f[1], token);
}

// Runs one connection: the handshake, then its commands until it ends.
void serve(fd conn, connection* self) {
    // One reader for the hello and the commands: lines sent right behind the
    // hello stay buffered for the command loop.
    lineReader in(conn.get(), helloLimit);
    in.setDeadline(std::chrono::steady_clock::now() + helloTime);
    auto hello = in.next();
    bool proven = hello && acceptHello(*hello) && !quitting;
    {
        std::lock_guard g(connsMu);
        self->proven = proven;
        self->done = !proven;
    }
    if (!proven) return;  // conn closes here, after done is set
    in.setDeadline(std::nullopt);
    in.setLimit(lineReader::maxLine);

    int sock = conn.get();
    auto made = makeConnUI(std::move(conn));
    if (!made) {
        std::lock_guard g(connsMu);
        self->done = true;
        return;
    }
    uiRef u = *made;
    u->in = sock;
    uiSend(*u, {"hello", std::to_string(::getpid()), protocolVersion});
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
    {
        std::lock_guard g(connsMu);
        self->done = true;
    }
    // Others may still hold u for a moment (a session's task, a broadcast):
    // their lines are dropped, and the number is never written to once closed.
    uiClose(*u);
}

// Moves finished records to finished and shuts down the oldest connections
// that still owe their handshake while there are too many. Called with
// connsMu held.
void shutOldestUnproven(std::list<connection>& finished) {
    size_t unproven = 0;
    for (auto it = conns.begin(); it != conns.end();) {
        auto next = std::next(it);
        if (it->done)
            finished.splice(finished.end(), conns, it);
        else if (!it->proven && it->sock >= 0)
            unproven++;
        it = next;
    }
    for (auto& c : conns) {
        if (unproven < unprovenLimit) break;
        if (c.proven || c.done || c.sock < 0) continue;
        ::shutdown(c.sock, SHUT_RDWR);
        c.sock = -1;
        unproven--;
    }
}

// Joins the tasks of finished connections and, when too many connections
// still owe their handshake, shuts the oldest of them down (its task then
// fails the handshake at once).
void tendConnections() {
    std::list<connection> finished;
    {
        std::lock_guard g(connsMu);
        shutOldestUnproven(finished);
    }
    // Finished tasks no longer take connsMu.
    for (auto& c : finished)
        c.task.join();
}

}  // namespace

void runService(const std::string& dir) {
    // The lock file is never followed through a link someone else placed.
    auto lock = openFile(pathJoin(dir, "host.lock"), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!lock) return;
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return;
    // Held, with the lock, until the process ends.
    (void)lock->release();
    ignoreSignal(SIGHUP);
    ignoreSignal(SIGPIPE);
    mode.store("service");
    setServiceHooks({broadcast, quitService});
    removeStaleCopies(dir);

    auto l = listenLoopback();
    if (!l) return;
    token = hexOf(randomBytes(24));
    hostFilePath = pathJoin(dir, "host.json");
    if (!timerAfter(watchdogPeriod, watchdogCheck)) return;

    char text[256];
    std::snprintf(text, sizeof text, R"({"port":%d,"token":"%s","pid":%d,"proto":"%s"})", l->port,
                  token.c_str(), int(::getpid()), protocolVersion);
    // A service that cannot announce itself is unreachable: it ends at once
    // and gives up the lock for the next launch.
    if (!writeFileReplace(hostFilePath, text, 0600)) return;

    for (;;) {
        auto c = acceptConn(l->sock.get());
        if (!c) {
            int e = c.error().code;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                tendConnections();
                std::this_thread::sleep_for(1s);
            }
            continue;
        }
        // Once quitting, a new connection is closed at once, without a reply.
        if (quitting) continue;
        tendConnections();
        std::lock_guard g(connsMu);
        auto& rec = conns.emplace_back();
        rec.sock = c->get();
        try {
            rec.task = std::thread(serve, std::move(*c), &rec);
        } catch (const std::system_error&) {
            conns.pop_back();  // the connection closes with c
        }
    }
}

void quitService() {
    static std::once_flag once;
    std::call_once(once, [] {
        quitting = true;
        if (auto text = readFile(hostFilePath)) {
            std::smatch m;
            if (std::regex_search(*text, m, pidPattern()) &&
                m[1].str() == std::to_string(::getpid()))
                ::unlink(hostFilePath.c_str());
        }
        // The service stays 1.5 s, turning new connections away, while the
        // sessions end; every hard kill is sent before it exits.
        auto end = std::chrono::steady_clock::now() + quitWait;
        sessionsShutdown();
        std::this_thread::sleep_until(end);
        tendConnections();
        ::_exit(0);
    });
    // Another task is ending the process.
    for (;;)
        std::this_thread::sleep_for(1h);
}

void broadcast(const uiRef& sender, std::string_view line) {
    std::vector<uiRef> to;
    {
        std::lock_guard g(clientsMu);
        for (auto& c : clients)
            if (c != sender) to.push_back(c);
    }
    for (auto& c : to)
        uiSendRaw(*c, line);
}
