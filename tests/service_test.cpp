// The shared service end to end: the discovery file and the hello handshake on
// both sides, launching through a relay, the service process and its ending,
// several front ends on one service, and the relay itself. Services, relays
// and connections are real processes on real loopback TCP.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "json.h"
#include "launch.h"
#include "testkit/discovery.h"
#include "testkit/procfs.h"
#include "testkit/standin.h"
#include "testkit/wire.h"

namespace {

using namespace std::chrono_literals;
using th::ms;
using clock_ = std::chrono::steady_clock;

// ---- processes and files ----

// A program started with its standard streams on the null device; killed and
// reaped at the end unless it was reaped before.
class proc {
  public:
    proc(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> av;
        for (auto& a : argv)
            av.push_back(a.data());
        av.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int n = ::open("/dev/null", O_RDWR);
            ::dup2(n, 0);
            ::dup2(n, 1);
            ::dup2(n, 2);
            ::execv(av[0], av.data());
            ::_exit(127);
        }
    }
    ~proc() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    proc(const proc&) = delete;
    proc& operator=(const proc&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status once the process has ended within timeout; -1 on time-out,
    // -2 when a signal ended it.
    int wait(ms timeout = 5000ms) {
        if (!reaped_ &&
            !th::eventually([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout))
            return -1;
        reaped_ = true;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
    }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

struct fileStat {
    bool exists = false;
    mode_t mode = 0;
    off_t size = 0;
    timespec mtime{};
};

fileStat statOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_mode & 07777, st.st_size, st.st_mtim};
}

bool sameTime(timespec a, timespec b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool exists(const std::string& path) {
    return statOf(path).exists;
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// ---- the discovery file ----

// Writes a discovery file as a service does: private to the user (clients
// ignore one that others may read or write).
void writeDiscovery(const std::string& path, const std::string& text) {
    th::writeFileText(path, text);
    ::chmod(path.c_str(), 0600);
}

struct announced {
    int port = 0;
    std::string token;
    pid_t pid = 0;
    std::string text;
};

std::optional<announced> readAnnounced(const std::string& dir) {
    auto text = th::readFileText(dir + "/host.json");
    auto d = kit::parseDiscovery(text);
    if (!d || d->token.empty() || d->pid <= 0) return std::nullopt;
    return announced{d->port, d->token, d->pid, text};
}

// The discovery file of dir once it names pid (any process when pid is 0).
std::optional<announced> waitAnnounced(const std::string& dir, pid_t pid = 0, ms timeout = 5000ms) {
    std::optional<announced> got;
    th::eventually(
        [&] {
            got = readAnnounced(dir);
            return got && (pid == 0 || got->pid == pid);
        },
        timeout);
    if (got && pid != 0 && got->pid != pid) return std::nullopt;
    return got;
}

// A data folder whose service, whoever started it, is killed at the end.
struct dataDir {
    th::tempDir t;
    std::string path;
    explicit dataDir(const std::string& sub = "data") : path(t / sub) {}
    ~dataDir() {
        kit::killServicesOf(path);
        th::eventually([&] { return kit::servicesOf(path).empty(); });
    }
};

// A service started directly with --daemon on a fresh data folder.
struct service {
    th::tempDir dir;
    std::unique_ptr<proc> p;
    announced info;

    explicit service(const std::string& program = th::hostBin()) { start(program); }
    void start(const std::string& program = th::hostBin()) {
        p = std::make_unique<proc>(program, std::vector<std::string>{"--daemon", dir.path()});
        auto a = waitAnnounced(dir.path(), p->pid());
        EXPECT_TRUE(a) << "no discovery file";
        if (a) info = *a;
    }
};

// ---- front ends ----

std::string helloAnswer(const announced& a) {
    return "hello\t" + std::to_string(a.pid) + "\t2";
}

// A connection that has passed the handshake.
std::unique_ptr<th::conn> member(const announced& a) {
    auto c = std::make_unique<th::conn>(a.port);
    c->send("hello\t" + a.token + "\t2");
    EXPECT_EQ(c->out.line().value_or("<nothing>"), helloAnswer(a));
    // The answer goes out just before the connection joins the members; a
    // command's reply comes after it has joined, so "bus" lines reach it.
    c->send("wstate\tjoined");
    EXPECT_EQ(c->out.line().value_or("<nothing>"), "reply\tjoined\t");
    return c;
}

// The hello a relay sends: it asks for the service's build identity.
std::string relayHello(const std::string& token = "faketoken") {
    static const std::string build = th::buildOf(th::hostBin());
    return "hello\t" + token + "\t2\tbuild=" + build + "\n";
}

using kit::spawnLine;

struct spawned {
    pid_t pid = 0;
    std::string gen;
};

// Spawns id on a front end (a relay or a connection) and reads its "spawned".
// On a fresh relay that is the first command, which waits for a copy of the
// program and a service to start: in the slower builds, over ten times as
// long (1.5 s under ASan on two busy cores, against 0.14 s).
template <typename F>
std::optional<spawned> spawnOn(F& fe, const std::string& id, const std::vector<std::string>& argv) {
    fe.send(spawnLine(id, argv));
    auto l = fe.out.until(
        [&](const std::string& l) {
            auto f = th::split(l);
            return (f[0] == "spawned" || f[0] == "error") && f.size() > 1 && f[1] == id;
        },
        th::slack(5000ms));
    if (!l) return std::nullopt;
    auto f = th::split(*l);
    if (f[0] != "spawned" || f.size() < 4) return std::nullopt;
    return spawned{pid_t(std::stol(f[2])), f[3]};
}

// The decoded answer to "list" on a front end (its wait scaled as spawnOn's:
// on a fresh relay it is the first command).
template <typename F>
std::optional<nlohmann::json> listOn(F& fe, const std::string& reqId = "L",
                                     ms timeout = th::slack(5000ms)) {
    fe.send("list\t" + reqId);
    auto l = fe.out.msg("reply", reqId, timeout);
    if (!l) return std::nullopt;
    auto f = th::split(*l);
    return jsonParse(th::unb64(f.size() > 2 ? f[2] : ""));
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// ---- a stand-in service ----

// A stand-in service that also announces itself in dir.
struct fakeService : kit::standIn {
    using kit::standIn::standIn;
    void announce(const std::string& dir, const std::string& token = "faketoken") const {
        writeDiscovery(dir + "/host.json", announcement(token));
    }
    bool receivedSoon(const std::string& text, ms timeout = 5000ms) {
        return th::eventually([&] { return received() == text; }, timeout);
    }
};

// Up to n bytes that arrive on f within timeout.
std::string readFor(int f, size_t n, ms timeout) {
    std::string out;
    auto end = clock_::now() + timeout;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<ms>(end - clock_::now());
        if (left.count() <= 0) break;
        pollfd p{f, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) break;
        char buf[4096];
        ssize_t r = ::read(f, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

// True when the stream on f ends (or is reset) within timeout; data is discarded.
bool readsToEnd(int f, ms timeout) {
    auto end = clock_::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<ms>(end - clock_::now());
        if (left.count() <= 0) return false;
        pollfd p{f, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t r = ::read(f, buf, sizeof buf);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

// ---- client side of the handshake ----

TEST(ServiceClientHandshake, AnswersAreJudgedByTheirFirstAndThirdField) {
    const std::string longTail(300, 'x');
    struct answerCase {
        const char* name;
        std::string answer;
        bool connected;
        std::string rest;  // what stays unread on a returned connection
    };
    const std::vector<answerCase> cases = {
        {"plain", "hello\t77\t2\n", true, ""},
        {"further fields", "hello\t77\t2\textra\tmore\n", true, ""},
        {"carriage returns", "hello\t77\t2\r\r\n", true, ""},
        {"bytes behind the line feed stay", "hello\t77\t2\nNEXT\n", true, "NEXT\n"},
        {"build of another form", "hello\t77\t2\tbuild=new\tbuild=1-xyz\n", true, ""},
        {"cut at 256 bytes", "hello\t77\t2\t" + longTail, true,
         ("hello\t77\t2\t" + longTail).substr(256)},
        {"version beyond 256 bytes", "hello\t77\t" + longTail + "\t2\n", false, ""},
        {"pid only", "hello\t77\n", false, ""},
        {"other version", "hello\t77\t3\n", false, ""},
        {"not hello", "nope\t77\t2\n", false, ""},
        {"hello in capitals", "HELLO\t77\t2\n", false, ""},
        {"no answer", "", false, ""},
    };
    // The cases wait up to 3 s each; they run side by side.
    std::vector<std::future<void>> runs;
    for (auto& c : cases) {
        runs.push_back(std::async(std::launch::async, [&c] {
            SCOPED_TRACE(c.name);
            th::tempDir dir;
            fakeService fake(c.answer);
            fake.announce(dir.path(), "tok123");
            auto conn = tryConnect(dir.path());
            EXPECT_EQ(conn.has_value(), c.connected);
            if (conn) {
                EXPECT_EQ(readFor(conn->get(), c.rest.size() + 1, 300ms), c.rest);
                conn->reset();
            }
            EXPECT_TRUE(th::eventually([&] { return fake.closed() == 1; }));
            // The client asks for the service's build; it never tells one
            // of another version to quit without first asking it to upgrade.
            EXPECT_EQ(fake.received(), "hello\ttok123\t2\tbuild=" + buildIdentity() + "\n");
        }));
    }
    for (auto& r : runs)
        r.get();
}

TEST(ServiceClientHandshake, DiscoveryFileIsReadLeniently) {
    fakeService fake("hello\t1\t2\n");
    const std::string p = std::to_string(fake.port());
    const std::vector<std::string> files = {
        R"({"port":)" + p + R"(,"token":"T1","pid":1,"proto":"2"})",
        R"( { "proto" : "9", "token" : "T1" , "extra": [1, {"a": null}], "port" : )" + p + " }\n",
        R"({"PORT":)" + p + R"(,"Token":"T1"})",
    };
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE(files[i]);
        th::tempDir dir;
        writeDiscovery(dir / "host.json", files[i]);
        EXPECT_TRUE(tryConnect(dir.path()));
        EXPECT_TRUE(th::eventually([&] { return fake.closed() == int(i) + 1; }));
    }
    std::string hello = "hello\tT1\t2\tbuild=" + buildIdentity() + "\n";
    EXPECT_EQ(fake.received(), hello + hello + hello);
}

TEST(ServiceClientHandshake, UnusableDiscoveryFileGivesNoConnectionAttempt) {
    // A listener that never accepts: any attempt would sit in its backlog.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 16), 0);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string p = std::to_string(ntohs(a.sin_port));
    const std::vector<std::optional<std::string>> files = {
        std::nullopt,  // no file at all
        R"({"port":0,"token":"T"})",
        R"({"token":"T","pid":1})",
        R"({"port":")" + p + R"(","token":"T"})",
        R"({"port":)" + p + R"(.5,"token":"T"})",
        R"({"port":)" + p + R"(,"token":5})",
        "[" + p + "]",
        R"({"port":)" + p + ",",
        "",
    };
    for (auto& f : files) {
        SCOPED_TRACE(f.value_or("<no file>"));
        th::tempDir dir;
        if (f) writeDiscovery(dir / "host.json", *f);
        EXPECT_FALSE(tryConnect(dir.path()));
        pollfd pf{lfd, POLLIN, 0};
        EXPECT_EQ(::poll(&pf, 1, 0), 0) << "a connection was attempted";
    }
    ::close(lfd);
}

// ---- service side of the handshake ----

// The service also listens on a Unix socket in its data folder, for front
// ends on this machine: a socket of the user's alone, with the same
// handshake as the TCP port, removed when the service quits.
TEST(ServiceHandshake, TheDataFoldersUnixSocketTakesTheSameHandshake) {
    service s;
    std::string path = s.dir.path() + "/host.sock";
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << "others may reach it";
    EXPECT_EQ(st.st_uid, ::geteuid());
    auto dial = [&] {
        int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, std::min(path.size(), sizeof a.sun_path - 1));
        EXPECT_EQ(::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return f;
    };
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "its token" : "another token");
        int f = dial();
        th::lineIn in(f);
        std::string hello = "hello\t" + (right ? s.info.token : std::string(48, '0')) + "\t2\n";
        ASSERT_EQ(::write(f, hello.data(), hello.size()), ssize_t(hello.size()));
        if (right) {
            EXPECT_EQ(in.line().value_or("<nothing>"), helloAnswer(s.info));
            std::string list = "list\tL\n";
            ASSERT_EQ(::write(f, list.data(), list.size()), ssize_t(list.size()));
            EXPECT_TRUE(in.msg("reply", "L"));
        } else {
            EXPECT_TRUE(in.ended(th::slack(2000ms))) << "not closed";
        }
        ::close(f);
    }
    auto m = member(s.info);
    m->send("quit");
    EXPECT_TRUE(th::eventually([&] { return ::lstat(path.c_str(), &st) != 0; }, th::slack(3000ms)))
        << "left behind";
}

TEST(ServiceHandshake, FirstLineIsCheckedBeforeAnything) {
    service s;
    const std::string& tok = s.info.token;
    std::string oneOff = tok;
    oneOff[10] = oneOff[10] == 'a' ? 'b' : 'a';
    struct helloCase {
        const char* name;
        std::string bytes;
        bool accepted;
    };
    const std::vector<helloCase> cases = {
        {"plain", "hello\t" + tok + "\t2\n", true},
        {"other client version", "hello\t" + tok + "\t1\n", true},
        {"further fields", "hello\t" + tok + "\t2\tx\n", true},
        {"carriage returns", "hello\t" + tok + "\t2\r\r\r\n", true},
        {"one character off", "hello\t" + oneOff + "\t2\n", false},
        {"token one short", "hello\t" + tok.substr(1) + "\t2\n", false},
        {"token one long", "hello\t" + tok + "0\t2\n", false},
        {"two fields", "hello\t" + tok + "\n", false},
        {"capitals", "HELLO\t" + tok + "\t2\n", false},
        {"empty line", "\n", false},
        {"last line without line feed", "hello\t" + tok + "\t2", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        th::conn conn(s.info.port);
        conn.sendRaw(c.bytes);
        if (c.bytes.back() != '\n') ::shutdown(conn.out.fd(), SHUT_WR);
        if (c.accepted) {
            EXPECT_EQ(conn.out.line().value_or("<nothing>"), helloAnswer(s.info));
        } else {
            EXPECT_TRUE(conn.out.ended());
            EXPECT_TRUE(conn.out.skipped.empty());
        }
    }
}

TEST(ServiceHandshake, CommandsRightBehindHelloRunInOrderAfterTheAnswer) {
    service s;
    th::conn c(s.info.port);
    c.sendRaw("hello\t" + s.info.token + "\t2\ninit\t1\nwstate\t2\nbogus\ninit\t3\r\n");
    EXPECT_EQ(c.out.line().value_or(""), helloAnswer(s.info));
    EXPECT_EQ(c.out.line().value_or(""), "reply\t1\t" + th::b64("ok"));
    EXPECT_EQ(c.out.line().value_or(""), "reply\t2\t");
    EXPECT_EQ(c.out.line().value_or(""), "reply\t3\t" + th::b64("ok"));
}

TEST(ServiceHandshake, UnprovenConnectionsAreBoundedInTimeAndSize) {
    service s;
    th::conn silent(s.info.port);
    auto opened = clock_::now();
    // A first line far longer than any hello ends the connection without
    // waiting for the deadline.
    th::conn flood(s.info.port);
    flood.sendRaw(std::string(4096, 'x'));
    EXPECT_TRUE(flood.out.ended(2500ms));
    EXPECT_TRUE(flood.out.skipped.empty());

    // Connections in the handshake are not front ends: a "bus" passes them by.
    auto a = member(s.info);
    auto b = member(s.info);
    a->send("bus\tnot for the silent one");
    EXPECT_EQ(b->out.line().value_or(""), "bus\tnot for the silent one");

    // The silent one is still open well inside its 5 s, then closed without a word.
    std::this_thread::sleep_until(opened + 4s);
    pollfd pf{silent.out.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&pf, 1, 0), 0) << "closed early";
    EXPECT_TRUE(silent.out.ended(3000ms));
    EXPECT_TRUE(silent.out.skipped.empty());

    // After the handshake, lines are no longer bounded by the hello limit.
    std::string big = "bus\t" + std::string(3 << 20, 'y');
    a->send(big);
    EXPECT_EQ(b->out.line().value_or("").size(), big.size());
}

// Honest front ends opened back to back, each sending its hello and a command
// in one write, are all served: the bound on connections owing their
// handshake closes only those that have sent no valid hello, also while
// silent connections keep arriving.
TEST(ServiceHandshake, BurstsOfHonestFrontEndsAreServedWhole) {
    service s;
    auto burst = [&](int n, const std::string& tag) {
        std::vector<std::unique_ptr<th::conn>> cs;
        for (int i = 0; i < n; i++) {
            cs.push_back(std::make_unique<th::conn>(s.info.port));
            cs.back()->sendRaw("hello\t" + s.info.token + "\t2\nwstate\t" + tag +
                               std::to_string(i) + "\n");
        }
        // One deadline for the whole burst: a reset connection answers at once.
        auto end = clock_::now() + th::slack(10000ms);
        auto left = [&] { return std::max(ms(1), std::chrono::ceil<ms>(end - clock_::now())); };
        int served = 0;
        for (int i = 0; i < n; i++) {
            auto& c = *cs[size_t(i)];
            if (c.out.line(left()).value_or("") == helloAnswer(s.info) &&
                c.out.line(left()).value_or("") == "reply\t" + tag + std::to_string(i) + "\t")
                served++;
        }
        return served;
    };
    EXPECT_EQ(burst(200, "a"), 200);
    EXPECT_EQ(burst(200, "b"), 200);

    // Silent connections keep coming, 300 held open at a time.
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread attacker([&] {
        std::deque<std::unique_ptr<th::conn>> silent;
        while (!stop) {
            // Each closed connection holds a local port for a minute: a few
            // thousand in all, or the machine's other tests run out of ports.
            if (opened >= 3000) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            silent.push_back(std::make_unique<th::conn>(s.info.port));
            opened++;
            if (silent.size() > 300) silent.pop_front();
        }
    });
    struct joiner {
        std::atomic<bool>& stop;
        std::thread& t;
        ~joiner() {
            stop = true;
            t.join();
        }
    } join{stop, attacker};
    while (opened < 500)
        std::this_thread::sleep_for(5ms);
    int served = 0;
    for (int round = 0; round < 5; round++)
        served += burst(40, "c" + std::to_string(round) + "-");
    EXPECT_EQ(served, 200) << "with " << opened << " silent connections opened";
    EXPECT_GT(opened, 500);
}

// ---- the service process ----

TEST(ServiceProcess, DiscoveryFileHasTheExactFormAndMode) {
    service s;
    std::smatch m;
    static const std::regex form(
        R"re(^\{"port":(\d+),"token":"([0-9a-f]{48})","pid":(\d+),"proto":"2"\}$)re");
    ASSERT_TRUE(std::regex_match(s.info.text, m, form)) << s.info.text;
    EXPECT_GT(std::stoi(m[1]), 0);
    EXPECT_EQ(std::stoi(m[3]), s.p->pid());
    EXPECT_EQ(statOf(s.dir / "host.json").mode, 0600u);
    EXPECT_EQ(statOf(s.dir / "host.lock").mode, 0600u);
    EXPECT_FALSE(exists(s.dir / "host.json.tmp"));
    EXPECT_FALSE(exists(s.dir / "host")) << "the service never creates the copy folder";

    // A service started after it for the same folder announces a new token.
    std::string first = s.info.token;
    s.p.reset();
    s.start();
    EXPECT_NE(s.info.token, first);
    EXPECT_EQ(s.info.token.size(), 48u);
}

TEST(ServiceProcess, SecondServiceForTheSameFolderEndsAtOnceTouchingNothing) {
    service s;
    ASSERT_EQ(::mkdir((s.dir / "host").c_str(), 0700), 0);
    th::writeFileText(s.dir / "host/ostrel-p1", "stale");
    auto before = statOf(s.dir / "host.json");

    proc second(th::hostBin(), {"--daemon", s.dir.path()});
    EXPECT_EQ(second.wait(3000ms), 0);
    EXPECT_EQ(th::readFileText(s.dir / "host.json"), s.info.text);
    EXPECT_TRUE(sameTime(statOf(s.dir / "host.json").mtime, before.mtime));
    EXPECT_TRUE(exists(s.dir / "host/ostrel-p1"));
    EXPECT_TRUE(th::alive(s.p->pid()));
    member(s.info);
}

TEST(ServiceProcess, ServiceThatCannotAnnounceItselfEndsAndFreesTheLock) {
    th::tempDir dir;
    // A folder where the discovery file belongs: it can never be replaced.
    ASSERT_EQ(::mkdir((dir / "host.json").c_str(), 0700), 0);
    proc blocked(th::hostBin(), {"--daemon", dir.path()});
    EXPECT_EQ(blocked.wait(3000ms), 0);
    ASSERT_EQ(::rmdir((dir / "host.json").c_str()), 0);
    proc next(th::hostBin(), {"--daemon", dir.path()});
    auto a = waitAnnounced(dir.path(), next.pid());
    ASSERT_TRUE(a);
    auto c = member(*a);
    c->send("quit");
    EXPECT_EQ(next.wait(), 0);
}

TEST(ServiceProcess, StartingRemovesStaleCopiesOnly) {
    struct cleanupCase {
        const char* name;
        bool fromCopy;  // the service runs from host/ostrel-p2
        std::vector<std::string> left;
    };
    const std::vector<cleanupCase> cases = {
        {"running from the copy",
         true,
         {"notes.txt", "ostrel-p2", "ostrel-p2.123.ab.tmp", "ostrel-p2.tmp", "xostrel-p1"}},
        {"running from elsewhere",
         false,
         {"notes.txt", "ostrel-p2.123.ab.tmp", "ostrel-p2.tmp", "xostrel-p1"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        th::tempDir dir;
        std::string host = dir / "host";
        ASSERT_EQ(::mkdir(host.c_str(), 0700), 0);
        std::filesystem::copy_file(th::hostBin(), host + "/ostrel-p2");
        ::chmod((host + "/ostrel-p2").c_str(), 0755);
        for (auto n :
             {"ostrel-p1", "ostrel-p2.tmp", "ostrel-p2.123.ab.tmp", "notes.txt", "xostrel-p1"})
            th::writeFileText(host + "/" + n, "x");
        proc p(c.fromCopy ? host + "/ostrel-p2" : th::hostBin(), {"--daemon", dir.path()});
        ASSERT_TRUE(waitAnnounced(dir.path(), p.pid()));
        EXPECT_EQ(namesIn(host), c.left);
    }
}

TEST(ServiceProcess, QuitEndsSessionsConnectionsAndTheService) {
    service s;
    auto a = member(s.info);
    auto b = member(s.info);
    auto sess = spawnOn(*a, "q", {"/bin/sleep", "100"});
    ASSERT_TRUE(sess);
    a->send("quit");
    ASSERT_TRUE(th::eventually([&] { return !exists(s.dir / "host.json"); }));

    // While quitting: a new connection is closed without an answer, and lines
    // from connected front ends are no longer run.
    th::conn late(s.info.port);
    late.send("hello\t" + s.info.token + "\t2");
    b->send("init\t9");
    EXPECT_TRUE(late.out.ended(3000ms));
    EXPECT_TRUE(late.out.skipped.empty());
    EXPECT_TRUE(a->out.ended(3000ms));
    EXPECT_TRUE(b->out.ended(3000ms));
    for (auto& l : b->out.skipped)
        EXPECT_FALSE(contains(l, "reply\t9")) << l;
    EXPECT_EQ(s.p->wait(), 0);
    EXPECT_TRUE(th::eventually([&] { return !th::alive(sess->pid); }));
}

TEST(ServiceProcess, QuitLeavesADiscoveryFileThatNamesAnotherProcess) {
    service s;
    auto a = member(s.info);
    std::string foreign =
        R"({"port":1,"token":"t","pid":)" + std::to_string(s.p->pid() + 1) + R"(,"proto":"2"})";
    th::writeFileText(s.dir / "host.json", foreign);
    a->send("quit");
    EXPECT_EQ(s.p->wait(), 0);
    EXPECT_EQ(th::readFileText(s.dir / "host.json"), foreign);
}

TEST(ServiceProcess, SessionsInheritNoneOfTheServicesDescriptors) {
    service s;
    auto a = member(s.info);
    auto b = member(s.info);  // a second connection open at the start
    ASSERT_TRUE(spawnOn(*a, "fds", {"/bin/ls", "/dev/fd"}));
    auto all = a->out.dataUntil("fds", [](auto& d) { return contains(d, "\n"); });
    ASSERT_TRUE(all);
    std::istringstream words(*all);
    std::set<std::string> seen{std::istream_iterator<std::string>(words), {}};
    // ls itself holds one more to read the folder.
    EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2", "3"})) << *all;
}

TEST(ServiceProcess, KillHangsUpAServiceSessionAtOnce) {
    // The service ignores SIGHUP; its sessions must not inherit that.
    service s;
    auto a = member(s.info);
    auto sess = spawnOn(*a, "k", {"/bin/sleep", "100"});
    ASSERT_TRUE(sess);
    a->send("kill\tk");
    EXPECT_TRUE(th::eventually([&] { return !th::alive(sess->pid); }, 1000ms))
        << "ended only by the hard kill 1.5 s later";
}

TEST(ServiceProcess, ConnectCyclesLeaveNoDescriptorsOrThreadsBehind) {
    service s;
    pid_t pid = s.p->pid();
    // The accept loop and the watchdog (plus a sanitizer's own thread, if any).
    int threads = th::threadCount(pid);
    int fds = th::fdCount(pid);
    std::string wrong(48, '0');
    for (int i = 0; i < 1000; i++) {
        th::conn c(s.info.port);
        ASSERT_TRUE(c.ok());
        if (i % 10 == 9) {
            c.send("hello\t" + wrong + "\t2");
            ASSERT_TRUE(c.out.ended());
        } else if (i % 10 == 8) {
            c.send("hello\t" + s.info.token + "\t2");  // gone before the answer is read
        } else {
            c.send("hello\t" + s.info.token + "\t2");
            ASSERT_EQ(c.out.line().value_or(""), helloAnswer(s.info));
        }
    }
    EXPECT_TRUE(th::eventually([&] { return th::fdCount(pid) == fds; })) << th::fdCount(pid);
    EXPECT_TRUE(th::eventually([&] { return th::threadCount(pid) == threads; }))
        << th::threadCount(pid) << " threads, " << threads << " at the start";
}

// ---- front ends of one service ----

TEST(ServiceFrontEnds, BusReachesEveryOtherFrontEndOnly) {
    service s;
    auto a = member(s.info);
    // Alone, a "bus" reaches nobody: the next line is the answer to "init".
    a->send("bus\talone");
    a->send("init\t0");
    EXPECT_EQ(a->out.line().value_or(""), "reply\t0\t" + th::b64("ok"));

    auto b = member(s.info);
    auto c = member(s.info);
    a->sendRaw("bus\tsome\ttext\r\r\n");
    a->send("init\t1");
    EXPECT_EQ(b->out.line().value_or(""), "bus\tsome\ttext");
    EXPECT_EQ(c->out.line().value_or(""), "bus\tsome\ttext");
    EXPECT_EQ(a->out.line().value_or(""), "reply\t1\t" + th::b64("ok"));
}

TEST(ServiceFrontEnds, AttachMovesOwnershipAndDepartureOrphans) {
    service s;
    auto a = member(s.info);
    auto b = member(s.info);
    auto sess = spawnOn(*a, "c", {"/bin/cat"});
    ASSERT_TRUE(sess);
    auto l = listOn(*b);
    ASSERT_TRUE(l);
    EXPECT_EQ((*l)["sessions"]["c"]["owned"], true);

    b->send("attach\tc\t" + sess->gen + "\t0");
    EXPECT_TRUE(b->out.msg("attached", "c"));
    // The previous owner was told before the new one heard "attached".
    EXPECT_EQ(a->out.line(1000ms).value_or(""), "detached\tc");

    b->send("write\tc\t" + th::b64("ping\n"));
    EXPECT_TRUE(b->out.dataUntil("c", [](auto& d) { return contains(d, "ping\r\nping"); }));
    b->close();
    EXPECT_TRUE(th::eventually([&] {
        auto l = listOn(*a);
        return l && (*l)["sessions"]["c"]["owned"] == false;
    }));
    // Still running: a write now is recorded and replayed on the next attach.
    a->send("write\tc\t" + th::b64("pong\n"));
    a->send("attach\tc\t" + sess->gen + "\t0");
    EXPECT_TRUE(a->out.dataUntil("c", [](auto& d) { return contains(d, "pong\r\npong"); }));
    a->send("kill\tc");
}

// ---- through relays ----

TEST(ServiceRelay, RelativeDataFolderIsHandedOnAbsolute) {
    // The service runs in the copy folder, so a relative name would point elsewhere.
    dataDir d;
    std::string rel = std::filesystem::relative(d.path, std::filesystem::current_path());
    ASSERT_NE(rel[0], '/');
    th::host r({"--data", rel});
    auto l = listOn(r);
    ASSERT_TRUE(l);
    EXPECT_EQ((*l)["mode"], "service");
    auto svc = readAnnounced(d.path);
    ASSERT_TRUE(svc);
    std::string abs = std::filesystem::current_path().string() + "/" + rel;
    EXPECT_EQ(kit::argsOf(svc->pid),
              (std::vector<std::string>{abs + "/host/ostrel-p2", "--daemon", abs}));
    // Named as it was started: its keeper first, which would start another.
    kit::killServicesOf(abs);
}

TEST(ServiceRelay, FreshDataFolderLaunchesTheServiceFromACopy) {
    dataDir d("a/b/data");
    th::host r({"--data", d.path});
    r.send("init\t1");
    EXPECT_EQ(r.out.line().value_or(""), "reply\t1\t" + th::b64("ok"));
    auto l = listOn(r, "2");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->dump(), R"({"mode":"service","sessions":{}})");

    std::string host = d.path + "/host", copy = host + "/ostrel-p2";
    for (auto f : {d.t / "a", d.t / "a/b", d.path, host})
        EXPECT_EQ(statOf(f).mode, 0700u) << f;
    auto bin = statOf(th::hostBin()), cp = statOf(copy);
    EXPECT_EQ(cp.mode, 0755u);
    EXPECT_EQ(cp.size, bin.size);
    EXPECT_TRUE(sameTime(cp.mtime, bin.mtime));
    EXPECT_EQ(namesIn(host), std::vector<std::string>{"ostrel-p2"}) << "no temporary file left";

    auto svc = readAnnounced(d.path);
    ASSERT_TRUE(svc);
    EXPECT_EQ(kit::argsOf(svc->pid), (std::vector<std::string>{copy, "--daemon", d.path}));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(svc->pid) + "/cwd").string(),
              host);
    EXPECT_NE(kit::parentOf(svc->pid), r.pid());
    for (pid_t c : th::childrenOf(r.pid()))
        EXPECT_FALSE(th::zombie(c)) << c;

    r.closeIn();
    EXPECT_EQ(r.wait(), 0);
    EXPECT_TRUE(th::alive(svc->pid));
}

TEST(ServiceRelay, CopyIsRefreshedOnlyWhenSizeOrTimeDiffer) {
    // A stand-in copy: a script that leaves a mark and then runs the real
    // binary, padded to the binary's size give or take a byte.
    struct copyCase {
        const char* name;
        long sizeDelta;
        long nsDelta;  // modification time
        bool kept;
    };
    const std::vector<copyCase> cases = {
        {"same size and time", 0, 0, true},
        {"other time", 0, 1, false},
        {"other size", -1, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        dataDir d;
        std::string host = d.path + "/host", copy = host + "/ostrel-p2", mark = d.t / "ran";
        std::filesystem::create_directories(host);
        auto bin = statOf(th::hostBin());
        std::string script = "#!/bin/sh\ntouch " + mark + "\nexec " + th::hostBin() + " \"$@\"\n#";
        script.resize(size_t(bin.size + c.sizeDelta), 'x');
        th::writeFileText(copy, script);
        ::chmod(copy.c_str(), 0755);
        timespec t[2] = {bin.mtime, bin.mtime};
        if (c.nsDelta != 0) t[1].tv_nsec = (t[1].tv_nsec + c.nsDelta) % 1000000000;
        ::utimensat(AT_FDCWD, copy.c_str(), t, 0);

        th::host r({"--data", d.path});
        auto l = listOn(r);
        ASSERT_TRUE(l);
        EXPECT_EQ((*l)["mode"], "service");
        EXPECT_EQ(exists(mark), c.kept);
        if (!c.kept) {
            EXPECT_TRUE(th::readFileText(copy) == th::readFileText(th::hostBin()));
            EXPECT_TRUE(sameTime(statOf(copy).mtime, bin.mtime));
        }
    }
}

TEST(ServiceRelay, ConcurrentLaunchesShareOneServiceAndOneWholeCopy) {
    dataDir d;
    std::vector<std::unique_ptr<th::host>> relays;
    for (int i = 0; i < 4; i++)
        relays.push_back(std::make_unique<th::host>(std::vector<std::string>{"--data", d.path}));
    for (auto& r : relays) {
        auto l = listOn(*r);
        ASSERT_TRUE(l);
        EXPECT_EQ((*l)["mode"], "service");
    }
    EXPECT_TRUE(th::eventually([&] { return kit::servicesOf(d.path).size() == 1; }));
    EXPECT_EQ(namesIn(d.path + "/host"), std::vector<std::string>{"ostrel-p2"});
    EXPECT_TRUE(th::readFileText(d.path + "/host/ostrel-p2") == th::readFileText(th::hostBin()));
}

TEST(ServiceRelay, LocalCommandsAreAnsweredHereAndTheRestForwarded) {
    dataDir d;
    std::filesystem::create_directories(d.path);
    fakeService fake("hello\t1\t2\n");
    fake.announce(d.path);
    th::writeFileText(d.t / "drop.txt", "abc");

    th::host r({"--data", d.path});
    r.send("init\t1");
    EXPECT_EQ(r.out.line().value_or(""), "reply\t1\t" + th::b64("ok"));
    r.send("wstate\t2");
    EXPECT_EQ(r.out.line().value_or(""), "reply\t2\t");
    r.send("wset\tx");
    r.send("flash");
    r.send("findfile\t3\t" + th::b64("drop.txt") + "\t3\t0\t\t" + th::b64(d.t.path()));
    EXPECT_EQ(r.out.line().value_or(""), "reply\t3\t" + th::b64(d.t / "drop.txt"));
    r.sendRaw("initx\t4\r\r\n");
    r.send("INIT\t5");
    r.send("");
    r.send("bus\tfrom\trelay\r");
    r.send("list\t6");
    EXPECT_TRUE(
        fake.receivedSoon(relayHello() + "initx\t4\nINIT\t5\n\nbus\tfrom\trelay\nlist\t6\n"))
        << fake.received();

    // The service's lines reach standard output as the line reader gives them.
    fake.write("reply\t6\tZm9v\n");
    EXPECT_EQ(r.out.line().value_or(""), "reply\t6\tZm9v");
    fake.write("bus\tx\r\r\n");
    EXPECT_EQ(r.out.line().value_or(""), "bus\tx\r");

    // The service going away ends the relay with status 3.
    fake.hangUp();
    EXPECT_EQ(r.wait(), 3);
}

TEST(ServiceRelay, ServiceOfAnotherVersionIsToldToQuitAndReplaced) {
    dataDir d;
    std::filesystem::create_directories(d.path);
    fakeService fake("hello\t1\t1\n");
    fake.announce(d.path);
    th::host r({"--data", d.path});
    auto l = listOn(r, "1", 8000ms);
    ASSERT_TRUE(l);
    EXPECT_EQ((*l)["mode"], "service");
    // An earlier version is first asked to upgrade in place to the refreshed
    // copy; one that does not answer within a second is told to quit.
    auto got = fake.received();
    auto f = th::split(got, '\n');
    ASSERT_EQ(f.size(), 4u) << got;
    EXPECT_EQ(f[0] + "\n", relayHello());
    auto up = th::split(f[1]);
    ASSERT_EQ(up.size(), 3u) << got;
    EXPECT_EQ(up[0], "upgrade");
    EXPECT_EQ(th::unb64(up[2]), d.path + "/host/ostrel-p2");
    EXPECT_EQ(f[2], "quit");
    EXPECT_EQ(fake.closed(), 1);
    auto svc = readAnnounced(d.path);
    ASSERT_TRUE(svc);
    EXPECT_NE(svc->port, fake.port());
    EXPECT_EQ(kit::servicesOf(d.path), std::vector<pid_t>{svc->pid});
}

TEST(ServiceRelay, SessionsOutliveTheRelayAndAreReplayedFromTheirOffset) {
    dataDir d;
    const std::string script =
        "printf first; read x; printf \"second-$x\"; read y; printf third; exit 7";
    spawned sess;
    {
        th::host a({"--data", d.path});
        auto s = spawnOn(a, "s1", {"/bin/sh", "-c", script});
        ASSERT_TRUE(s);
        sess = *s;
        EXPECT_EQ(a.out.dataUntil("s1", [](auto& d) { return d.size() >= 5; }).value_or(""),
                  "first");
        a.closeIn();
        EXPECT_EQ(a.wait(), 0);
    }
    th::host b({"--data", d.path});
    EXPECT_TRUE(th::eventually([&] {
        auto l = listOn(b);
        return l && (*l)["mode"] == "service" && (*l)["sessions"]["s1"]["owned"] == false &&
               (*l)["sessions"]["s1"]["exited"] == false;
    }));
    b.send("write\ts1\t" + th::b64("go\n"));
    b.send("attach\ts1\t" + sess.gen + "\t5");
    EXPECT_EQ(b.out.msg("attached", "s1").value_or(""),
              "attached\ts1\t" + std::to_string(sess.pid) + "\t" + sess.gen + "\t5");
    auto rest = b.out.dataUntil("s1", [](auto& d) { return contains(d, "second-go"); });
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->rfind("go", 0), 0u) << *rest;

    // It ends while nobody owns it: kept until the next attach delivers the exit.
    b.send("release\ts1");
    b.send("write\ts1\t" + th::b64("bye\n"));
    EXPECT_TRUE(th::eventually([&] {
        auto l = listOn(b);
        return l && (*l)["sessions"]["s1"]["exited"] == true;
    }));
    b.send("attach\ts1\t" + sess.gen + "\t0");
    EXPECT_TRUE(b.out.msg("attached", "s1"));
    EXPECT_TRUE(b.out.dataUntil("s1", [](auto& d) { return contains(d, "third"); }));
    EXPECT_EQ(b.out.msg("exit", "s1").value_or(""), "exit\ts1\t7");
    auto l = listOn(b);
    ASSERT_TRUE(l);
    EXPECT_EQ((*l)["sessions"].size(), 0u);
    b.send("attach\ts1\t" + sess.gen + "\t0");
    EXPECT_EQ(b.out.msg("noattach").value_or(""), "noattach\ts1");
}

TEST(ServiceRelay, QuitEndsTheServiceAndTheRelayWithStatus3) {
    dataDir d;
    th::host r({"--data", d.path});
    auto sess = spawnOn(r, "z", {"/bin/sleep", "100"});
    ASSERT_TRUE(sess);
    auto svc = readAnnounced(d.path);
    ASSERT_TRUE(svc);
    r.send("quit");
    EXPECT_EQ(r.wait(4000ms), 3);
    EXPECT_TRUE(th::eventually([&] { return !th::alive(svc->pid); }));
    EXPECT_FALSE(exists(d.path + "/host.json"));
    EXPECT_FALSE(th::alive(sess->pid));
}

// ---- the service's own time limits ----

// An unused service ends by itself; a connected front end keeps it alive.
void checkIdleWatchdog() {
    service s;
    auto start = clock_::now();
    {
        auto a = member(s.info);
        std::this_thread::sleep_until(start + 4s);
    }
    // Had the connection not counted, the watchdog would have ended the
    // service about 21.5 s after its start.
    std::this_thread::sleep_until(start + 23s);
    EXPECT_TRUE(th::alive(s.p->pid()));
    EXPECT_EQ(s.p->wait(12000ms), 0);
    EXPECT_FALSE(exists(s.dir / "host.json"));
}

// A front end that takes nothing for 30 s while output waits is ended; nobody
// else is held up meanwhile, and its session keeps running.
void checkStuckFrontEnd() {
    service s;
    auto stuck = member(s.info);
    auto other = member(s.info);
    auto sess = spawnOn(*stuck, "y", {"yes", std::string(200, 'y')});
    ASSERT_TRUE(sess);
    other->send("features\tF\tevents");
    ASSERT_TRUE(other->out.msg("reply", "F"));
    // From here on the stuck front end reads nothing, while its session writes
    // far more than the connection can buffer.
    EXPECT_TRUE(th::eventually([&] {
        int queued = 0;
        return ::ioctl(stuck->out.fd(), FIONREAD, &queued) == 0 && queued >= 64 * 1024;
    }));
    auto t0 = clock_::now();
    other->send("bus\tping");
    other->send("init\t1");
    EXPECT_TRUE(other->out.msg("reply", "1", 1000ms));
    // The stuck front end is ended once it has taken nothing for 30 s; until
    // then it keeps its session, which waits for it.
    int n = 0;
    EXPECT_TRUE(th::eventually(
        [&] {
            std::string id = "L" + std::to_string(n++);
            auto l = listOn(*other, id, 5000ms);
            return l && (*l)["sessions"]["y"]["owned"] == false &&
                   (*l)["sessions"]["y"]["exited"] == false;
        },
        60000ms));
    EXPECT_GT(clock_::now() - t0, 25s) << "ended before it stalled for 30 s";
    // Its session runs on unpaced, and a front end that asked for events hears it.
    EXPECT_NE(
        std::find(other->out.skipped.begin(), other->out.skipped.end(), "event\townerlost\ty"),
        other->out.skipped.end());
    // Ended: the connection is reset, so the front end learns it at once.
    EXPECT_TRUE(readsToEnd(stuck->out.fd(), th::slack(1000ms)));
    other->send("kill\ty");
}

TEST(ServiceSlow, IdleServiceEndsAndStuckFrontEndIsDropped) {
    // Both wait for the service's own long delays; they run side by side.
    auto idle = std::async(std::launch::async, checkIdleWatchdog);
    checkStuckFrontEnd();
    idle.get();
}

// ---- front ends under load ----

using th::floodArgv;
using th::floodMatches;

long rssKiB(pid_t pid) {
    std::istringstream in(th::readFileText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// How long a command takes to be answered on fe: the answer line for reqId.
template <typename F>
ms roundTrip(F& fe, const std::string& line, const std::string& answer, const std::string& id) {
    auto t0 = clock_::now();
    fe.send(line);
    auto l = fe.out.msg(answer, id, 5000ms);
    EXPECT_TRUE(l) << line;
    return std::chrono::duration_cast<ms>(clock_::now() - t0);
}

// Reads a front end's lines at a given pace and checks every byte of a flood
// session's output against its stream offset: nothing may be lost or repeated.
struct pacedReader {
    std::atomic<int64_t> offset{0};
    std::atomic<bool> bad{false}, stop{false}, exited{false};
    std::thread task;

    // Reads in until stop, taking bytesPerSecond of id's output at most.
    void start(th::lineIn& in, std::string id, double bytesPerSecond) {
        task = std::thread([this, &in, id, bytesPerSecond] {
            auto due = clock_::now();
            while (!stop) {
                auto l = in.line(200ms);
                if (!l) continue;
                auto f = th::split(*l);
                if (f[0] == "exit" && f.size() > 1 && f[1] == id) exited = true;
                if (f[0] != "data" || f.size() < 3 || f[1] != id) continue;
                std::string bytes = th::unb64(f[2]);
                if (!floodMatches(bytes, offset)) bad = true;
                offset += int64_t(bytes.size());
                due += std::chrono::duration_cast<clock_::duration>(
                    std::chrono::duration<double>(double(bytes.size()) / bytesPerSecond));
                std::this_thread::sleep_until(due);
            }
        });
    }
    void finish() {
        stop = true;
        if (task.joinable()) task.join();
    }
    ~pacedReader() { finish(); }
};

// floodArgv cut after n bytes.
std::vector<std::string> floodOf(int64_t n) {
    return {"sh", "-c", floodArgv[0] + " '" + floodArgv[1] + "' | head -c " + std::to_string(n)};
}

// Front ends that read their floods slowly (16 KiB/s, 256 KiB/s, 2 MiB/s, and
// an 8 MB burst at 2 MiB/s) lose no byte and are never dropped: their
// sessions wait for them. Meanwhile another front end's commands are
// answered at once.
TEST(FlowControl, SlowReadersLoseNothingAndHoldUpNobody) {
    service s;
    auto other = member(s.info);
    const std::vector<double> rates = {16 << 10, 256 << 10, 2 << 20};
    std::vector<std::unique_ptr<th::conn>> fronts;
    std::vector<std::unique_ptr<pacedReader>> readers;
    const int64_t burst = 8000000;
    for (size_t i = 0; i <= rates.size(); i++) {
        fronts.push_back(member(s.info));
        std::string id = "f" + std::to_string(i);
        bool isBurst = i == rates.size();
        ASSERT_TRUE(spawnOn(*fronts[i], id, isBurst ? floodOf(burst) : floodArgv));
        readers.push_back(std::make_unique<pacedReader>());
        readers[i]->start(fronts[i]->out, id, isBurst ? rates.back() : rates[i]);
    }
    ASSERT_TRUE(spawnOn(*other, "idle", {"cat"}));
    ms worst{0};
    auto t0 = clock_::now();
    for (int i = 0; clock_::now() < t0 + 6s || !readers.back()->exited; i++) {
        ASSERT_LT(clock_::now(), t0 + 30s) << "the burst never ended";
        std::string n = std::to_string(i);
        worst = std::max(worst, roundTrip(*other, "list\tL" + n, "reply", "L" + n));
        worst =
            std::max(worst, roundTrip(*other, spawnLine("t" + n, {"true"}), "spawned", "t" + n));
        worst = std::max(worst, roundTrip(*other, "attach\tidle\t\t0", "attached", "idle"));
    }
    EXPECT_LT(worst, th::slack(1000ms));
    auto l = listOn(*other);
    ASSERT_TRUE(l);
    for (size_t i = 0; i < readers.size(); i++) {
        auto& r = *readers[i];
        r.finish();
        SCOPED_TRACE("front end " + std::to_string(i));
        EXPECT_FALSE(r.bad) << "a byte arrived at the wrong offset";
        EXPECT_GT(r.offset, 0);
        if (i < rates.size()) {
            EXPECT_EQ((*l)["sessions"]["f" + std::to_string(i)]["owned"], true) << "dropped";
            // Never more than the reader could take in the time it read (a
            // slow build makes that time longer): the session waited.
            double secs = std::chrono::duration<double>(clock_::now() - t0).count();
            EXPECT_LT(double(r.offset), rates[i] * (secs + 2));
        }
    }
    EXPECT_EQ(readers.back()->offset, burst);
    for (size_t i = 0; i < rates.size(); i++)
        other->send("kill\tf" + std::to_string(i));
}

// TCP front ends that read their floods slowly for longer than the 30 s a
// front end that takes nothing is given (4, 16 and 32 KiB/s: the system's
// socket buffers stay full, so the service's own writes go through only now
// and then) are never dropped and lose nothing: what their peers take counts.
TEST(FlowControl, SlowTcpReadersOutlastTheStallRule) {
    service s;
    const std::vector<double> rates = {4 << 10, 16 << 10, 32 << 10};
    std::vector<std::unique_ptr<th::conn>> fronts;
    std::vector<std::unique_ptr<pacedReader>> readers;
    for (size_t i = 0; i < rates.size(); i++) {
        fronts.push_back(member(s.info));
        // A reader takes from its socket only once it has worked through
        // what it read before: with a large receive buffer, one at 4 KiB/s
        // would take nothing from the socket for over 30 s, which the rule
        // rightly counts as taking nothing.
        int small = 16 << 10;
        ::setsockopt(fronts[i]->out.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::string id = "f" + std::to_string(i);
        ASSERT_TRUE(spawnOn(*fronts[i], id, floodArgv));
        readers.push_back(std::make_unique<pacedReader>());
        readers[i]->start(fronts[i]->out, id, rates[i]);
    }
    auto other = member(s.info);
    // The service ends a front end that takes nothing for 30 s.
    std::this_thread::sleep_for(38s);
    auto l = listOn(*other);
    ASSERT_TRUE(l);
    for (size_t i = 0; i < rates.size(); i++) {
        auto& r = *readers[i];
        r.finish();
        SCOPED_TRACE("reading at " + std::to_string(int(rates[i]) >> 10) + " KiB/s");
        EXPECT_EQ((*l)["sessions"]["f" + std::to_string(i)]["owned"], true) << "dropped";
        EXPECT_FALSE(r.bad) << "a byte arrived at the wrong offset";
        EXPECT_GT(r.offset, int64_t(rates[i]) * 20);
        other->send("kill\tf" + std::to_string(i));
    }
}

// A relay whose front end stops reading for 10 s reads from the service only
// as its front end takes lines: it does not exit, and afterwards the whole
// stream arrives, every byte at its offset.
TEST(FlowControl, RelayWhoseFrontEndPausesLosesNothing) {
    th::tempDir dir;
    th::host relay({"--data", dir.path()});
    const int64_t total = 20000000;
    auto sess = spawnOn(relay, "f", floodOf(total));
    ASSERT_TRUE(sess);
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(th::alive(relay.pid())) << "the relay gave up";
    pacedReader r;
    r.start(relay.out, "f", 1e12);
    EXPECT_TRUE(th::eventually([&] { return r.exited.load(); }, th::slack(20000ms)));
    r.finish();
    EXPECT_FALSE(r.bad);
    EXPECT_EQ(r.offset, total);
    relay.send("quit");
    relay.closeIn();
    EXPECT_EQ(relay.wait(), 0);
}

// 200 front ends that stop reading, each owning a flood: the service's memory
// stays within each one's queue bound plus its session's ring, another front
// end is answered throughout, the stalled ones are ended after 30 s, and once
// their sessions are gone the memory is given back.
TEST(FlowControl, ManyStalledFrontEndsKeepMemoryBoundedAndGiveItBack) {
    const int n = th::slack(1ms).count() == 1 ? 200 : 40;
    service s;
    auto other = member(s.info);
    [[maybe_unused]] long start = rssKiB(s.p->pid());
    std::vector<std::unique_ptr<th::conn>> stalled;
    for (int i = 0; i < n; i++) {
        stalled.push_back(member(s.info));
        // Output that costs its program nothing to make: the host's work is what counts here.
        stalled.back()->send(spawnLine("f" + std::to_string(i), {"yes", std::string(63, 'y')}));
    }
    [[maybe_unused]] long peak = 0;
    ms worst{0};
    // A session whose front end was dropped runs on unowned: it is killed as
    // soon as that is seen, so that the floods let loose do not hold up the
    // machine while the others wait for their turn.
    std::set<std::string> dropped;
    for (int i = 0; dropped.size() < size_t(n); i++) {
        ASSERT_LT(i, 200) << "stalled front ends were not ended";
        std::string k = std::to_string(i);
        worst = std::max(worst, roundTrip(*other, "list\tL" + k, "reply", "L" + k));
        peak = std::max(peak, rssKiB(s.p->pid()));
        auto l = listOn(*other, "O" + k);
        ASSERT_TRUE(l);
        for (auto& [id, v] : (*l)["sessions"].items())
            if (v["owned"] == false && dropped.insert(id).second) other->send("kill\t" + id);
        if (dropped.size() < size_t(n)) std::this_thread::sleep_for(300ms);
    }
    // The floods' programs share the cores with the service, so on a loaded
    // machine a round trip waits its turn for one; a front end held up
    // behind the stalled ones would wait for the 30 s stall rule.
    EXPECT_LT(worst, th::slack(5000ms));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Per front end: its queue (the high-water mark and one line), its ring
    // and its reader's buffer.
    EXPECT_LT(peak - start, n * (1024 + 128 + 2048 + 64) + 16 * 1024) << "KiB above the start";
    EXPECT_TRUE(th::eventually(
        [&] {
            auto l = listOn(*other, "E");
            return l && (*l)["sessions"].empty() && rssKiB(s.p->pid()) - start < 20 * 1024;
        },
        10000ms))
        << "RSS stays " << rssKiB(s.p->pid()) - start << " KiB above the start";
#endif
}

// A paste that the child does not read holds up only later writes to that
// session: the same front end's other commands are carried out at once.
TEST(FlowControl, UnreadPasteHoldsUpOnlyItsOwnSession) {
    th::host h;
    pid_t sleeper = h.spawn("sl", {"sleep", "1000"});
    ASSERT_GT(sleeper, 0);
    ASSERT_GT(h.spawn("c", {"cat"}), 0);
    h.send("write\tsl\t" + th::b64(std::string(2 << 20, 'p')));
    // Timed from when the paste has been taken in (decoding it is not what
    // is measured).
    h.send("init\tsync");
    ASSERT_TRUE(h.out.msg("reply", "sync", 10000ms));
    auto t0 = clock_::now();
    h.send("list\tL");
    EXPECT_TRUE(h.out.msg("reply", "L"));
    EXPECT_LT(clock_::now() - t0, th::slack(100ms));
    t0 = clock_::now();
    h.send("write\tc\t" + th::b64("typed\r"));
    EXPECT_TRUE(h.dataUntil("c", [](auto& d) { return contains(d, "typed"); }));
    EXPECT_LT(clock_::now() - t0, th::slack(100ms));
    t0 = clock_::now();
    h.send("kill\tsl");
    EXPECT_TRUE(th::eventually([&] { return !th::alive(sleeper); }, 2000ms));
    EXPECT_LT(clock_::now() - t0, th::slack(100ms) + 20ms);
}

// "procs" and "cwds" run their tools away from the loop: a keystroke sent
// right after them echoes as fast as one sent alone.
TEST(FlowControl, QueriesDoNotDelayKeystrokes) {
    th::host h;
    for (int i = 0; i < 50; i++)
        ASSERT_GT(h.spawn("s" + std::to_string(i), {"sleep", "1000"}), 0);
    ASSERT_GT(h.spawn("c", {"cat"}), 0);
    auto echo = [&](const std::string& key) {
        auto t0 = clock_::now();
        h.send("write\tc\t" + th::b64(key));
        EXPECT_TRUE(h.dataUntil("c", [&](auto& d) { return contains(d, key); }));
        return clock_::now() - t0;
    };
    auto alone = std::min({echo("a"), echo("b"), echo("c")});
    auto after = clock_::duration::max();
    for (int i = 0; i < 3; i++) {
        h.send("procs\tP" + std::to_string(i));
        h.send("cwds\tC" + std::to_string(i));
        after = std::min(after, echo(std::string(1, char('x' + i))));
        EXPECT_TRUE(h.out.msg("reply", "C" + std::to_string(i), 10000ms));
    }
    EXPECT_LT(after - alone, th::slack(10ms));
}

// A "bus" line goes to the other front ends at once: a receiver that reads
// nothing holds up no sender, and once 8 MiB wait for it, it takes no more
// and is ended; the one that reads gets every line, and the service's memory
// stays within that bound. The sender keeps within 4 lines of the reader, so
// that a reader slowed by a loaded machine never falls the 8 MiB behind at
// which it would be ended too.
TEST(FlowControl, StuckReceiverHoldsUpNoBusSender) {
    service s;
    auto stuck = member(s.info);
    auto sender = member(s.info);
    auto reader = member(s.info);
    [[maybe_unused]] long start = rssKiB(s.p->pid());
    const int lines = 24;
    std::string line = "bus\t" + std::string(1 << 20, 'b');
    std::atomic<int> taken{0};
    auto got = std::async(std::launch::async, [&] {
        while (taken < lines)
            if (auto l = reader->out.line(20000ms); l && *l == line)
                taken++;
            else
                break;
        return taken.load();
    });
    std::vector<ms> trips;
    [[maybe_unused]] long peak = 0;
    for (int i = 0; i < lines; i++) {
        th::eventually([&] { return taken >= i - 4; }, 20000ms);
        sender->send(line);
        trips.push_back(
            roundTrip(*sender, "init\tI" + std::to_string(i), "reply", "I" + std::to_string(i)));
        peak = std::max(peak, rssKiB(s.p->pid()));
    }
    // A sender held until the stuck receiver took something would get no
    // answer at all (roundTrip fails). One that waited a while for it would
    // wait after each of the first lines, which the stuck receiver is
    // certainly still there for (it has less than 8 MiB queued): their
    // median, which a loaded machine's passing stall of one trip does not
    // move, stays small.
    std::vector<ms> first(trips.begin(), trips.begin() + 6);
    std::nth_element(first.begin(), first.begin() + 3, first.end());
    EXPECT_LT(first[3], th::slack(100ms)) << "the sender waited";
    EXPECT_EQ(got.get(), lines);
    // Ended: the connection is reset, so the stuck front end learns it.
    EXPECT_TRUE(readsToEnd(stuck->out.fd(), th::slack(5000ms)));
    EXPECT_TRUE(listOn(*reader));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak - start, 16 * 1024) << "KiB above the start";
#endif
}

// A 20 MiB "bus" line reaches every receiver whole, and nobody is ended.
TEST(FlowControl, LongBusLineReachesEveryReader) {
    service s;
    auto sender = member(s.info);
    std::vector<std::unique_ptr<th::conn>> receivers;
    for (int i = 0; i < 3; i++)
        receivers.push_back(member(s.info));
    std::string line = "bus\t" + std::string(20 << 20, 'b');
    std::vector<std::future<bool>> got;
    for (auto& r : receivers)
        got.push_back(std::async(std::launch::async, [&r, &line] {
            auto l = r->out.line(20000ms);
            return l && *l == line;
        }));
    sender->send(line);
    for (auto& g : got)
        EXPECT_TRUE(g.get());
    EXPECT_TRUE(listOn(*sender));
    for (auto& r : receivers)
        EXPECT_TRUE(listOn(*r));
}

// Session input is bounded: a child that never reads holds up only the front
// end that writes to it, the service's memory stays small, and a kill from
// another front end ends the session at once.
TEST(ServiceLoad, WritesToAChildThatNeverReadsAreBounded) {
    service s;
    auto writer = member(s.info);
    auto other = member(s.info);
    auto sess = spawnOn(*writer, "w", {"sleep", "1000"});
    ASSERT_TRUE(sess);
    [[maybe_unused]] long before = rssKiB(s.p->pid());
    std::atomic<bool> done{false};
    std::thread flood([&] {
        std::string line = "write\tw\t" + th::b64(std::string(1 << 20, 'x'));
        for (int i = 0; i < 256 && !done; i++)
            writer->send(line);
    });
    [[maybe_unused]] long worstRss = 0;
    ms worst{0};
    for (int i = 0; i < 30; i++) {
        std::string n = std::to_string(i);
        worst = std::max(worst, roundTrip(*other, "list\tL" + n, "reply", "L" + n));
        worstRss = std::max(worstRss, rssKiB(s.p->pid()));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(worst, th::slack(1000ms));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The pending input (1 MiB) and one line being read (a few MiB) at most.
    // (The sanitizers keep freed memory in quarantine or shadow it: there RSS
    // tells nothing.)
    EXPECT_LT(worstRss - before, 24 * 1024) << "KiB above the start";
#endif
    auto t0 = clock_::now();
    other->send("kill\tw");
    EXPECT_TRUE(th::eventually([&] { return !th::alive(sess->pid); }, th::slack(1000ms)));
    EXPECT_LT(clock_::now() - t0, th::slack(1000ms));
    done = true;
    ::shutdown(writer->out.fd(), SHUT_RDWR);  // ends a send under way
    flood.join();
    EXPECT_TRUE(listOn(*other));
}

// Replies are queued, not given a task each: a front end that stops reading
// and sends thousands of queries leaves the thread count where it was.
TEST(ServiceLoad, QueriesFromAFrontEndThatStoppedReadingNeedNoThreads) {
    service s;
    auto deaf = member(s.info);
    auto other = member(s.info);
    int threads = th::threadCount(s.p->pid());
    std::string q = "findfile\tq\t" + th::b64("no-such-file-here") + "\t0\t0\t0\t";
    std::string batch;
    for (int i = 0; i < 3000; i++)
        batch += q + "\n";
    deaf->sendRaw(batch);
    int worst = threads;
    for (int i = 0; i < 20; i++) {
        worst = std::max(worst, th::threadCount(s.p->pid()));
        std::string n = std::to_string(i);
        EXPECT_LT(roundTrip(*other, "init\tI" + n, "reply", "I" + n), th::slack(1000ms));
        std::this_thread::sleep_for(20ms);
    }
    // The loop and at most two workers (a sanitizer may add a thread of its own).
    EXPECT_LE(worst, std::max(threads, 2) + 2);
}

// With the descriptor limit at 256 and 300 silent connections held open,
// every real front end still completes its handshake.
TEST(ServiceLoad, SilentConnectionsNeverCrowdOutRealOnes) {
    th::tempDir dir;
    proc p("/usr/bin/prlimit", {"--nofile=256:256", th::hostBin(), "--daemon", dir.path()});
    auto info = waitAnnounced(dir.path(), p.pid());
    ASSERT_TRUE(info);
    std::vector<std::unique_ptr<th::conn>> silent;
    for (int i = 0; i < 300; i++)
        silent.push_back(std::make_unique<th::conn>(info->port));
    for (int i = 0; i < 9; i++) {
        auto c = member(*info);
        EXPECT_TRUE(listOn(*c, "L", 2000ms));
    }
    EXPECT_LT(th::fdCount(p.pid()), 120);
    auto last = member(*info);
    last->send("quit");
    EXPECT_EQ(p.wait(), 0);
}

// Nothing a session started outlives "quit": children that ignore the hang-up
// are killed before the service ends, and so are the sessions of spawns that
// were under way when "quit" arrived.
TEST(ServiceLoad, QuitLeavesNoProcessBehind) {
    service s;
    auto a = member(s.info);
    const std::vector<std::string> stubborn = {"sh", "-c", "trap '' HUP; exec sleep 100"};
    std::vector<pid_t> pids;
    for (int i = 0; i < 100; i++) {
        auto sp = spawnOn(*a, "h" + std::to_string(i), stubborn);
        ASSERT_TRUE(sp);
        pids.push_back(sp->pid);
    }
    std::mutex pidsMu;
    std::atomic<bool> stop{false};
    std::vector<std::thread> racers;
    for (int r = 0; r < 2; r++)
        racers.emplace_back([&, r] {
            auto c = member(s.info);
            for (int i = 0; !stop; i++) {
                c->send(spawnLine("r" + std::to_string(r) + "-" + std::to_string(i), stubborn));
                auto l = c->out.line(3000ms);
                if (!l) break;
                auto f = th::split(*l);
                if (f[0] == "spawned") {
                    std::lock_guard g(pidsMu);
                    pids.push_back(pid_t(std::stol(f[2])));
                }
            }
        });
    std::this_thread::sleep_for(300ms);
    a->send("quit");
    EXPECT_EQ(s.p->wait(8000ms), 0);
    stop = true;
    for (auto& t : racers)
        t.join();
    std::lock_guard g(pidsMu);
    EXPECT_GT(pids.size(), 100u);
    EXPECT_TRUE(th::eventually(
        [&] {
            return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return th::alive(p); });
        },
        2000ms));
}

}  // namespace
