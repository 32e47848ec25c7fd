// The keeper: a service that ends by a fault is replaced, on the same port
// and token, with every session, child, terminal and recorded byte; what
// ends on purpose leaves nothing behind; nobody but the service may speak
// to the keeper.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "dump.h"
#include "harness.h"
#include "screen.h"
#include "testkit/discovery.h"
#include "testkit/wire.h"

namespace {

using namespace std::chrono_literals;
using th::ms;
using json = nlohmann::json;

// A data folder whose service is started the way front ends start it, by a
// relay: under its keeper. Everything of it is killed at the end.
struct keptService {
    th::tempDir t{"keeper"};
    std::string path = t / "data";
    kit::discovery first;
    keptService() {
        th::host r({"--data", path});
        r.send("list\tL");
        EXPECT_TRUE(r.out.msg("reply", "L", th::slack(10000ms)));
        auto d = kit::readDiscovery(path);
        EXPECT_TRUE(d);
        if (d) first = *d;
        r.closeIn();
        r.wait();
    }
    ~keptService() {
        kit::killServicesOf(path);
        th::eventually([&] { return kit::servicesOf(path).empty(); });
    }
    pid_t keeper() const {
        auto k = kit::keepersOf(path);
        return k.size() == 1 ? k[0] : -1;
    }
    // The service that the discovery file names once it is not old.
    std::optional<kit::discovery> replaced(pid_t old, ms bound = 5000ms) {
        std::optional<kit::discovery> d;
        th::eventually(
            [&] {
                d = kit::readDiscovery(path);
                return d && d->pid != old && th::alive(d->pid);
            },
            th::slack(bound));
        if (d && d->pid == old) return std::nullopt;
        return d;
    }
};

std::unique_ptr<th::conn> member(const kit::discovery& d) {
    auto c = std::make_unique<th::conn>(d.port);
    c->send("hello\t" + d.token + "\t2");
    auto hello = c->out.line(th::slack(5000ms));
    EXPECT_TRUE(hello && hello->rfind("hello\t", 0) == 0) << hello.value_or("<none>");
    return c;
}

std::pair<pid_t, std::string> spawnOn(th::conn& c, const std::string& id,
                                      const std::vector<std::string>& argv) {
    c.send(kit::spawnLine(id, argv));
    auto l = c.out.msg("spawned", id, th::slack(5000ms));
    if (!l) return {0, ""};
    auto f = th::split(*l);
    return {pid_t(std::stol(f[2])), f[3]};
}

json listOn(th::conn& c) {
    c.send("list\tL");
    auto l = c.out.msg("reply", "L", th::slack(8000ms));
    if (!l) return json();
    return json::parse(th::unb64(th::split(*l)[2]), nullptr, false);
}

// Checks a stream of lines "0", "1", ... (CR LF), allowing allowedBreaks
// breaks (each the read a dying service had not recorded, which may cut a
// line) and telling how many bytes they lost: where the program wrote the
// number that resumes the count, less where that number stands in the
// stream. A count that resumes at a number it had already passed is a
// repeat.
struct countCheck {
    std::string text;
    int allowedBreaks = 1;
    int breaks = 0;
    int64_t lostBytes = 0;  // by all breaks
    int64_t mostLost = 0;   // by the largest one
    bool broken = false;    // more breaks than allowed, or a repeat
    bool repeated = false;
    void feed(const std::string& more) {
        text += more;
        analyze();
    }
    static int64_t numberIn(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.size() > 18 || line.find_first_not_of("0123456789") != line.npos)
            return -1;
        return std::stoll(std::string(line));
    }
    void analyze() {
        std::vector<std::pair<int64_t, int64_t>> lines;  // number (-1: none), bytes
        std::string_view all = text;
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != all.npos; at = nl + 1)
            lines.push_back({numberIn(all.substr(at, nl - at)), int64_t(nl + 1 - at)});
        breaks = 0;
        lostBytes = mostLost = 0;
        broken = repeated = false;
        int64_t next = 0, at = 0, wrote = 0;
        auto lineBytes = [](int64_t k) { return int64_t(std::to_string(k).size()) + 2; };
        for (size_t i = 0; i < lines.size();) {
            if (lines[i].first == next) {
                at += lines[i].second;
                wrote += lineBytes(next++);
                i++;
                continue;
            }
            if (++breaks > allowedBreaks) {
                broken = true;
                return;
            }
            // The count resumes at the first number followed by its
            // successor (or a last one past the count); a line before it is
            // the one the lost bytes cut.
            size_t j = i;
            auto resumes = [&](size_t k) {
                if (k + 1 == lines.size()) return lines[k].first > next;
                return lines[k].first >= 0 && lines[k + 1].first == lines[k].first + 1;
            };
            while (j < lines.size() && !resumes(j))
                at += lines[j++].second;
            if (j == lines.size()) return;
            if (lines[j].first < next) {
                repeated = broken = true;
                return;
            }
            for (int64_t k = next; k < lines[j].first; k++)
                wrote += lineBytes(k);
            next = lines[j].first;
            int64_t lost = wrote - at - lostBytes;
            lostBytes += lost;
            mostLost = std::max(mostLost, lost);
            i = j;
        }
    }
};

const std::vector<std::string> counter = {
    "awk", "BEGIN { for (i = 0; ; i++) { print i; if (i % 500 == 0) system(\"sleep 0.01\") } }"};

// The bytes of session id from offset on until pred holds, over c.
std::optional<std::string> resume(th::conn& c, const std::string& id, const std::string& gen,
                                  int64_t offset, int64_t* used,
                                  const std::function<bool(const std::string&)>& pred) {
    c.send("attach\t" + id + "\t" + gen + "\t" + std::to_string(offset));
    auto a = c.out.msg("attached", id, th::slack(5000ms));
    if (!a) return std::nullopt;
    *used = std::stoll(th::split(*a)[4]);
    return c.out.dataUntil(id, pred, th::slack(10000ms));
}

struct faultCase {
    const char* name;
    int signal;
    bool stopFirst;
};

TEST(Keeper, ServiceEndedByAFaultIsReplacedWithEverySessionChildAndByte) {
    const faultCase cases[] = {
        {"SIGKILL", SIGKILL, false},
        {"SIGSEGV", SIGSEGV, false},
        {"SIGSTOP, then SIGKILL while stopped", SIGKILL, true},
    };
    for (auto& fc : cases) {
        SCOPED_TRACE(fc.name);
        keptService d;
        pid_t keeper = d.keeper();
        ASSERT_GT(keeper, 0);
        EXPECT_EQ(kit::parentOf(d.first.pid), keeper);
        auto a = member(d.first);
        std::string trigger = d.t / "end-now";
        std::map<std::string, std::pair<pid_t, std::string>> started;
        started["shell"] = spawnOn(*a, "shell", {"sh"});
        started["hup"] = spawnOn(*a, "hup", {"sh", "-c", "trap '' HUP; exec sleep 300"});
        started["ender"] =
            spawnOn(*a, "ender",
                    {"sh", "-c", "while [ ! -e " + trigger + " ]; do sleep 0.02; done; exit 7"});
        for (int i = 0; i < 16; i++)
            started["sleep" + std::to_string(i)] =
                spawnOn(*a, "sleep" + std::to_string(i), {"sleep", "300"});
        started["count"] = spawnOn(*a, "count", counter);
        for (auto& [id, s] : started)
            ASSERT_GT(s.first, 0) << id;

        // The counter runs owned by a; what a received is all it has seen.
        countCheck check;
        int64_t seen = 0;
        auto got = a->out.dataUntil(
            "count", [](auto& b) { return b.size() > 100000; }, th::slack(10000ms));
        ASSERT_TRUE(got);
        if (fc.stopFirst) {
            ::kill(d.first.pid, SIGSTOP);
            // The child that ends now ends while no service can reap it.
            std::ofstream(trigger).put('x');
            EXPECT_TRUE(th::eventually([&] { return th::zombie(started["ender"].first); }));
        }
        ::kill(d.first.pid, fc.signal);
        if (!fc.stopFirst) std::ofstream(trigger).put('x');
        // What was on its way to a before the end.
        while (auto l = a->out.line(th::slack(2000ms))) {
            auto f = th::split(*l);
            if (f[0] == "data" && f[1] == "count") *got += th::unb64(f[2]);
        }
        check.feed(*got);
        seen = int64_t(got->size());
        EXPECT_EQ(check.breaks, 0);

        auto now = d.replaced(d.first.pid);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->port, d.first.port);
        EXPECT_EQ(now->token, d.first.token);
        EXPECT_EQ(d.keeper(), keeper);
        EXPECT_EQ(kit::parentOf(now->pid), keeper);

        auto b = member(*now);
        auto l = listOn(*b);
        ASSERT_TRUE(l.is_object()) << l.dump();
        EXPECT_EQ(l["sessions"].size(), started.size()) << l.dump();
        for (auto& [id, s] : started) {
            EXPECT_EQ(l["sessions"][id]["pid"], s.first) << id;
            if (id != "ender") {
                EXPECT_TRUE(th::alive(s.first)) << id;
            }
        }

        // The counter goes on from the last byte a had, with no gap but the
        // one read the service had not recorded.
        int64_t used = -1;
        auto more = resume(*b, "count", started["count"].second, seen, &used,
                           [](auto& b) { return b.size() > 300000; });
        ASSERT_TRUE(more);
        EXPECT_EQ(used, seen);
        check.feed(*more);
        EXPECT_FALSE(check.broken);
        EXPECT_LE(check.breaks, 1);
        EXPECT_GE(check.lostBytes, 0);
        EXPECT_LE(check.lostBytes, 65536);

        // The child that ended meanwhile reports its code (unknown, -1,
        // without a subreaper: init collected it); the shell types on.
        b->send("attach\tender\t\t0");
        auto ex = b->out.msg("exit", "ender", th::slack(5000ms));
        ASSERT_TRUE(ex);
        EXPECT_EQ(th::split(*ex)[2], th::portableBuild ? "-1" : "7");
        b->send("attach\tshell\t\t0");
        b->send("write\tshell\t" + th::b64("echo hi$((6*7))\n"));
        EXPECT_TRUE(b->out.dataUntil(
            "shell", [](auto& o) { return o.find("hi42") != o.npos; }, th::slack(5000ms)));
        b->send("kill\tshell");
        // The one that ignores SIGHUP would outlive the test's end.
        for (auto& [id, s] : started)
            ::kill(s.first, SIGKILL);
    }
}

// A front end that owns a counter and reads it at its own pace, over one
// connection after another: when the service is killed it goes on at its
// pace for a second, as a slow front end would, then takes what is left on
// its way and resumes from its offset on the next service.
struct pacedCounter {
    std::string id, gen;
    double bytesPerSecond = 0;
    std::unique_ptr<th::conn> c;
    std::string text;
    int64_t offset = 0;
    std::chrono::steady_clock::time_point due;
    std::vector<std::pair<int64_t, int64_t>> resumed;  // offset asked, offset attached
    bool ended = false;

    void connect(const kit::discovery& d) {
        c = member(d);
        // Little waits in the system for this front end: its pace is what
        // it takes.
        int small = 16 << 10;
        ::setsockopt(c->out.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ended = false;
        due = std::chrono::steady_clock::now();
    }
    // Takes the lines its pace allows by now, or with fast every line
    // there is; notes the end of the connection.
    void take(bool fast) {
        auto now = std::chrono::steady_clock::now();
        while (!ended && (fast || now >= due)) {
            auto l = c->out.line(fast ? 50ms : 1ms);
            if (!l) {
                ended = c->out.atEnd();
                return;
            }
            auto f = th::split(*l);
            if (f[0] != "data" || f.size() < 3 || f[1] != id) continue;
            std::string bytes = th::unb64(f[2]);
            text += bytes;
            offset += int64_t(bytes.size());
            due = std::max(due, now - 50ms) +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(double(bytes.size()) / bytesPerSecond));
        }
    }
    void resume() {
        c->send("attach\t" + id + "\t" + gen + "\t" + std::to_string(offset));
        auto a = c->out.msg("attached", id, th::slack(5000ms));
        resumed.push_back({offset, a ? std::stoll(th::split(*a)[4]) : -1});
    }
};

const std::vector<std::string> flood = {"awk", "BEGIN { for (i = 0; ; i++) print i }"};

// Front ends reading a flooding counter at 16 KiB/s, 64 KiB/s and 2 MiB/s
// through ten SIGKILLs of the service: each resumes every time from exactly
// its offset (its session waited for it, so the ring still held what it had
// not taken), every number arrives once, and what a crash cost is at most
// the one read in flight.
TEST(Keeper, SlowReadersResumeFromTheirOffsetAfterEveryCrash) {
    keptService d;
    auto svc = d.first;
    std::vector<std::unique_ptr<pacedCounter>> readers;
    for (double rate : {16.0 * 1024, 64.0 * 1024, 2.0 * 1024 * 1024}) {
        auto r = std::make_unique<pacedCounter>();
        r->id = "count" + std::to_string(readers.size());
        r->bytesPerSecond = rate;
        r->connect(svc);
        auto [pid, gen] = spawnOn(*r->c, r->id, flood);
        ASSERT_GT(pid, 0);
        r->gen = gen;
        readers.push_back(std::move(r));
    }
    auto readFor = [&](ms span) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            for (auto& r : readers)
                r->take(false);
            std::this_thread::sleep_for(1ms);
        }
    };
    const int crashes = 10;
    for (int k = 0; k < crashes; k++) {
        SCOPED_TRACE("crash " + std::to_string(k));
        readFor(600ms);
        ::kill(svc.pid, SIGKILL);
        auto killed = std::chrono::steady_clock::now();
        auto bound = killed + th::slack(20000ms);
        bool all = false;
        while (!all && std::chrono::steady_clock::now() < bound) {
            all = true;
            bool fast = std::chrono::steady_clock::now() > killed + 1s;
            for (auto& r : readers) {
                r->take(fast);
                all = all && r->ended;
            }
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(all) << "a connection to the killed service did not end";
        auto now = d.replaced(svc.pid);
        ASSERT_TRUE(now);
        svc = *now;
        for (auto& r : readers) {
            r->connect(svc);
            r->resume();
        }
    }
    readFor(600ms);
    for (auto& r : readers) {
        SCOPED_TRACE(r->id + " read at " + std::to_string(int(r->bytesPerSecond) >> 10) + " KiB/s");
        for (auto [asked, used] : r->resumed)
            EXPECT_EQ(used, asked) << "the ring no longer held what the front end had not taken";
        countCheck check;
        check.allowedBreaks = crashes;
        check.feed(r->text);
        EXPECT_FALSE(check.repeated) << "a number arrived twice";
        EXPECT_FALSE(check.broken);
        EXPECT_LE(check.mostLost, 65536);
        EXPECT_GT(r->offset, int64_t(r->bytesPerSecond));
        r->c->send("kill\t" + r->id);
    }
    listOn(*readers.back()->c);
}

// After a take-over a session whose owner may not have had every byte is
// not read (its program waits) until a front end attaches it, or for 30 s
// when none does; one whose owner took its bytes by screen, and an unowned
// one, run on at once. A held session whose program ends meanwhile reports
// its exit to the front end that attaches it.
TEST(Keeper, HeldSessionsWaitForTheirFrontEndOrTheBound) {
    keptService d;
    auto a = member(d.first);
    a->send("features\tF\trichlist");
    ASSERT_TRUE(a->out.msg("reply", "F", th::slack(5000ms)));
    auto paced = member(d.first);
    paced->send("features\tP\tscreenpace");
    ASSERT_TRUE(paced->out.msg("reply", "P", th::slack(5000ms)));
    std::string trigger = d.t / "end-now";
    ASSERT_GT(spawnOn(*a, "back", flood).first, 0);
    ASSERT_GT(spawnOn(*a, "never", flood).first, 0);
    ASSERT_GT(spawnOn(*paced, "paced", flood).first, 0);
    ASSERT_GT(spawnOn(*a, "loose", flood).first, 0);
    a->send("release\tloose");
    ASSERT_GT(spawnOn(*a, "ender",
                      {"sh", "-c",
                       "echo started; while [ ! -e " + trigger + " ]; do sleep 0.02; done; exit 7"})
                  .first,
              0);
    ASSERT_TRUE(a->out.dataUntil(
        "ender", [](auto& o) { return o.find("started") != o.npos; }, th::slack(5000ms)));
    // a reads nothing more: its floods wait for it.
    ::kill(d.first.pid, SIGKILL);
    auto now = d.replaced(d.first.pid);
    ASSERT_TRUE(now);
    std::ofstream(trigger).put('x');
    auto b = member(*now);
    b->send("features\tF\trichlist");
    ASSERT_TRUE(b->out.msg("reply", "F", th::slack(5000ms)));
    auto ends = [&] {
        std::map<std::string, int64_t> out;
        auto l = listOn(*b);
        for (auto& [id, s] : l["sessions"].items())
            out[id] = s.value("end", int64_t(-1));
        return out;
    };
    auto first = ends();
    std::this_thread::sleep_for(500ms);
    auto later = ends();
    EXPECT_EQ(later["back"], first["back"]) << "a held session was read";
    EXPECT_EQ(later["never"], first["never"]) << "a held session was read";
    EXPECT_GT(later["paced"], first["paced"]) << "a session paced by screen was held";
    EXPECT_GT(later["loose"], first["loose"]) << "an unowned session was held";

    // A front end attaches: that session runs on, the other still waits.
    b->send("attach\tback\t\t0");
    ASSERT_TRUE(b->out.msg("attached", "back", th::slack(5000ms)));
    b->send("attach\tender\t\t0");
    auto ex = b->out.msg("exit", "ender", th::slack(5000ms));
    ASSERT_TRUE(ex);
    // Its code is unknown (-1) without a subreaper: init collected it.
    EXPECT_EQ(th::split(*ex)[2], th::portableBuild ? "-1" : "7");
    b->send("release\tback");
    auto attached = ends();
    std::this_thread::sleep_for(500ms);
    auto after = ends();
    EXPECT_GT(after["back"], attached["back"]) << "an attached session stayed held";
    EXPECT_EQ(after["never"], first["never"]) << "a held session was read";

    // With nobody back for it, the session waits as long as a front end that
    // takes nothing is given, and then runs on.
    EXPECT_TRUE(
        th::eventually([&] { return ends()["never"] > first["never"]; }, th::slack(35000ms)));
    for (auto id : {"back", "never", "paced", "loose"})
        b->send(std::string("kill\t") + id);
    listOn(*b);
}

// How many of a process's descriptors are rings' memory files (shared memory
// objects in the portable build).
int memoryFiles(pid_t pid) {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("/memfd:ostrel-ring", 0) == 0 ||
            target.rfind("/dev/shm/ostrel-ring.", 0) == 0)
            n++;
    }
    return n;
}

TEST(Keeper, CrashesInARowLeaveNothingBehindAndQuitEndsEverything) {
    keptService d;
    pid_t keeper = d.keeper();
    ASSERT_GT(keeper, 0);
    auto svc = d.first;
    std::vector<pid_t> children;
    {
        auto a = member(svc);
        for (int i = 0; i < 4; i++)
            children.push_back(spawnOn(*a, "s" + std::to_string(i), {"sleep", "300"}).first);
        children.push_back(spawnOn(*a, "flood", th::floodArgv).first);
        // A session that comes and goes is let go by the keeper too.
        spawnOn(*a, "brief", {"true"});
        EXPECT_TRUE(th::eventually([&] {
            auto l = listOn(*a);
            return l["sessions"].contains("flood") && !l["sessions"].contains("brief");
        }));
        a->send("attach\tbrief\t\t0");
        a->out.msg("exit", "brief", th::slack(2000ms));
    }
    int keeperFds = th::fdCount(keeper);
    EXPECT_EQ(memoryFiles(keeper), 5);
    const int rounds = 50;
    for (int i = 0; i < rounds; i++) {
        SCOPED_TRACE("crash " + std::to_string(i));
        ::kill(svc.pid, SIGKILL);
        auto now = d.replaced(svc.pid);
        ASSERT_TRUE(now);
        svc = *now;
        auto c = member(svc);
        auto l = listOn(*c);
        ASSERT_EQ(l["sessions"].size(), 5u) << l.dump();
    }
    for (pid_t p : children)
        EXPECT_TRUE(th::alive(p)) << p;
    EXPECT_EQ(th::fdCount(keeper), keeperFds);
    EXPECT_EQ(memoryFiles(keeper), 5);
    EXPECT_EQ(memoryFiles(svc.pid), 5);
    // The keeper's children: the service and the five adopted ones (none
    // without a subreaper: they went to init), none a zombie.
    auto kids = th::childrenOf(keeper);
    EXPECT_EQ(kids.size(), th::portableBuild ? 1u : 6u);
    for (pid_t k : kids)
        EXPECT_FALSE(th::zombie(k)) << k;

    auto q = member(svc);
    q->send("quit");
    EXPECT_TRUE(th::eventually([&] { return !th::alive(keeper) && !th::alive(svc.pid); },
                               th::slack(5000ms)));
    for (pid_t p : children)
        EXPECT_TRUE(th::eventually([&] { return !th::alive(p); })) << p;
    EXPECT_TRUE(kit::servicesOf(d.path).empty());
    EXPECT_TRUE(kit::keepersOf(d.path).empty());
}

TEST(Keeper, TakesNothingButItsOwnServiceAndAcceptsNoConnection) {
    keptService d;
    pid_t keeper = d.keeper();
    ASSERT_GT(keeper, 0);
    auto a = member(d.first);
    auto [pid, gen] = spawnOn(*a, "s", {"sleep", "300"});
    ASSERT_GT(pid, 0);

    // Another process gets hold of the service's end of the socket pair:
    // what it sends (the session is gone; the service ends on purpose) is
    // refused, since it does not come from the service's process. Only
    // where the kernel tells a message's sender: the portable build cannot.
    if (!th::portableBuild) {
        int pidfd = int(::syscall(SYS_pidfd_open, d.first.pid, 0));
        ASSERT_GE(pidfd, 0);
        int stolen = -1;
        for (int n = 3; n < 64 && stolen < 0; n++) {
            int f = int(::syscall(SYS_pidfd_getfd, pidfd, n, 0));
            if (f < 0) continue;
            int type = 0;
            socklen_t len = sizeof type;
            if (::getsockopt(f, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET)
                stolen = f;
            else
                ::close(f);
        }
        ::close(pidfd);
        if (stolen < 0) GTEST_SKIP() << "cannot take a descriptor of another process here";
        struct {
            uint32_t kind;
            int32_t pid, status;
            uint32_t flags;
        } gone{5, pid, 0, 0}, bye{6, 0, 0, 0};
        EXPECT_EQ(::send(stolen, &gone, sizeof gone, 0), ssize_t(sizeof gone));
        EXPECT_EQ(::send(stolen, &bye, sizeof bye, 0), ssize_t(sizeof bye));
        // Nor does a message larger than any the keeper takes end its link.
        std::string huge(100 << 10, 'h');
        std::memcpy(huge.data(), &gone, sizeof gone);
        EXPECT_EQ(::send(stolen, huge.data(), huge.size(), 0), ssize_t(huge.size()));
        ::close(stolen);
    }
    // A session whose record is too large to keep is not kept, and ends
    // nothing else: the keeper still hears its service, so a session
    // started after both is kept.
    std::string huge_id(70 << 10, 'i');
    ASSERT_GT(spawnOn(*a, huge_id, {"sleep", "300"}).first, 0);
    auto later = spawnOn(*a, "later", {"sleep", "300"});
    ASSERT_GT(later.first, 0);

    // While the service is stopped, a connection waits in the listening
    // socket: the keeper, which holds it too, accepts nothing.
    ::kill(d.first.pid, SIGSTOP);
    th::conn waiting(d.first.port);
    waiting.send("hello\t" + d.first.token + "\t2");
    EXPECT_TRUE(waiting.out.quiet(300ms));
    ::kill(d.first.pid, SIGKILL);
    auto now = d.replaced(d.first.pid);
    ASSERT_TRUE(now);
    auto hello = waiting.out.line(th::slack(5000ms));
    EXPECT_EQ(hello.value_or(""), "hello\t" + std::to_string(now->pid) + "\t2");
    auto l = listOn(waiting);
    EXPECT_EQ(l["sessions"]["s"]["pid"], pid) << l.dump();
    EXPECT_EQ(l["sessions"]["later"]["pid"], later.first) << l.dump();
    EXPECT_TRUE(th::alive(pid));
    EXPECT_TRUE(th::alive(later.first));
}

// The keeper's copy of a terminal goes when the session's does, so a kill
// still hangs the terminal up: a program that ignores SIGHUP sees the end
// of its input (and notes it) before the hard kill comes. And a hard kill
// still due when the service dies is sent by the next one.
TEST(Keeper, AKilledSessionEndsThoughTheKeeperHeldACopyOrTheServiceDied) {
    keptService d;
    auto a = member(d.first);
    std::string noted = d.t / "hung-up";
    auto [pid, gen] = spawnOn(
        *a, "deaf",
        {"sh", "-c",
         "trap '' HUP; echo ready; while read x; do :; done; echo eof > " + noted + "; sleep 60"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(a->out.dataUntil(
        "deaf", [](auto& o) { return o.find("ready") != o.npos; }, th::slack(5000ms)));
    a->send("kill\tdeaf");
    EXPECT_TRUE(
        th::eventually([&] { return th::readFileText(noted) == "eof\n"; }, th::slack(3000ms)));
    EXPECT_TRUE(th::eventually([&] { return !th::alive(pid); }, th::slack(5000ms)));

    auto deaf = spawnOn(*a, "deaf2", {"sh", "-c", "trap '' HUP; echo ready; exec sleep 300"});
    ASSERT_GT(deaf.first, 0);
    ASSERT_TRUE(a->out.dataUntil(
        "deaf2", [](auto& o) { return o.find("ready") != o.npos; }, th::slack(5000ms)));
    a->send("kill\tdeaf2");
    a->send("list\tK");
    ASSERT_TRUE(a->out.msg("reply", "K", th::slack(5000ms)));
    ::kill(d.first.pid, SIGKILL);
    ASSERT_TRUE(d.replaced(d.first.pid));
    EXPECT_TRUE(th::eventually([&] { return !th::alive(deaf.first); }, th::slack(5000ms)));
    ::kill(deaf.first, SIGKILL);
}

// An upgrade hands the rings over by descriptor and keeps the keeper: a
// crash after it is taken over by the build the service was upgraded to,
// with the bytes recorded before and after the upgrade.
TEST(Keeper, ACrashAfterAnUpgradeIsTakenOverByTheNewBuild) {
    keptService d;
    pid_t keeper = d.keeper();
    auto a = member(d.first);
    auto [pid, gen] = spawnOn(*a, "sh", {"sh"});
    ASSERT_GT(pid, 0);
    a->send("write\tsh\t" + th::b64("echo before$((6*7))\n"));
    ASSERT_TRUE(a->out.dataUntil(
        "sh", [](auto& o) { return o.find("before42") != o.npos; }, th::slack(5000ms)));
    auto up = th::runProgram({OSTREL_HOST_B, "--upgrade", d.path}, th::slack(15000ms));
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    a->send("write\tsh\t" + th::b64("echo after$((6*7))\n"));
    ASSERT_TRUE(a->out.dataUntil(
        "sh", [](auto& o) { return o.find("after42") != o.npos; }, th::slack(5000ms)));

    ::kill(d.first.pid, SIGKILL);
    auto now = d.replaced(d.first.pid);
    ASSERT_TRUE(now);
    EXPECT_EQ(kit::parentOf(now->pid), keeper);
    // The program the upgraded service ran, from its descriptor.
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(now->pid) + "/exe");
    EXPECT_EQ(th::buildOf(exe.string()), th::buildOf(OSTREL_HOST_B));
    auto b = member(*now);
    int64_t used = -1;
    auto replay = resume(*b, "sh", gen, 0, &used, [](auto& o) {
        return o.find("before42") != o.npos && o.find("after42") != o.npos;
    });
    EXPECT_TRUE(replay) << "the ring lost what was recorded before or after the upgrade";
    EXPECT_EQ(used, 0);
    b->send("kill\tsh");
}

// How many of a process's descriptors are terminal controllers.
int terminals(pid_t pid) {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
        auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target == "/dev/ptmx" || target.rfind("/dev/pts/ptmx", 0) == 0) n++;
    }
    return n;
}

// More messages for the keeper than its socket holds: every resize is one.
void floodTheLink(th::conn& c, const std::string& id, int n) {
    for (int i = 0; i < n; i++)
        c.send("resize\t" + id + "\t" + std::to_string(40 + i % 80) + "\t24");
    c.send("list\tF");
    ASSERT_TRUE(c.out.msg("reply", "F", th::slack(10000ms)));
}

// A keeper that reads nothing for a while (stopped as a debugger or a
// frozen cgroup would) is brought up to date once it reads again: the
// sessions started while it was stopped are protected, the ones that ended
// meanwhile are not brought back.
TEST(Keeper, AKeeperThatFallsBehindIsBroughtUpToDate) {
    keptService d;
    pid_t keeper = d.keeper();
    ASSERT_GT(keeper, 0);
    auto a = member(d.first);
    std::map<std::string, pid_t> alive;
    alive["before"] = spawnOn(*a, "before", {"sleep", "300"}).first;
    pid_t ended = spawnOn(*a, "ended", {"sleep", "300"}).first;
    ASSERT_GT(ended, 0);

    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
    for (int i = 0; i < 100; i++) {
        std::string id = "n" + std::to_string(i);
        alive[id] = spawnOn(*a, id, {"sleep", "300"}).first;
        ASSERT_GT(alive[id], 0);
    }
    floodTheLink(*a, "before", 900);
    a->send("kill\tended");
    EXPECT_TRUE(th::eventually([&] { return !th::alive(ended); }, th::slack(5000ms)));
    ASSERT_EQ(::kill(keeper, SIGCONT), 0);

    // Once it has read up, the keeper holds every live session's terminal.
    EXPECT_TRUE(
        th::eventually([&] { return terminals(keeper) == int(alive.size()); }, th::slack(10000ms)))
        << terminals(keeper);
    ::kill(d.first.pid, SIGKILL);
    auto now = d.replaced(d.first.pid);
    ASSERT_TRUE(now);
    auto b = member(*now);
    auto l = listOn(*b);
    EXPECT_EQ(l["sessions"].size(), alive.size()) << l.dump();
    EXPECT_FALSE(l["sessions"].contains("ended"));
    for (auto& [id, pid] : alive) {
        EXPECT_EQ(l["sessions"][id]["pid"], pid) << id;
        EXPECT_TRUE(th::alive(pid)) << id;
    }
}

// A quit while the keeper reads nothing still ends everything, the keeper
// included, within the quit's bound.
TEST(Keeper, QuitEndsAKeeperThatReadsNothing) {
    keptService d;
    pid_t keeper = d.keeper();
    ASSERT_GT(keeper, 0);
    auto a = member(d.first);
    pid_t child = spawnOn(*a, "s", {"sh", "-c", "trap '' HUP; exec sleep 300"}).first;
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
    floodTheLink(*a, "s", 600);
    a->send("quit");
    EXPECT_TRUE(th::eventually(
        [&] { return !th::alive(keeper) && !th::alive(d.first.pid) && !th::alive(child); },
        th::slack(5000ms)));
    EXPECT_TRUE(kit::servicesOf(d.path).empty());
    EXPECT_TRUE(kit::keepersOf(d.path).empty());
    ::kill(keeper, SIGCONT);
}

// The service killed while its keeper reads nothing, then the keeper let
// run again: a front end of the service that takes over, and its list.
std::pair<std::unique_ptr<th::conn>, json> takenOverAfterTheStop(keptService& d, pid_t keeper) {
    ::kill(d.first.pid, SIGKILL);
    ::kill(keeper, SIGCONT);
    auto now = d.replaced(d.first.pid);
    EXPECT_TRUE(now);
    if (!now) return {nullptr, json()};
    auto b = member(*now);
    auto l = listOn(*b);
    return {std::move(b), l};
}

// A session killed while the keeper reads nothing, whose service dies
// before the hard kill is due: the next service does not bring it back and
// sends the hard kill at once.
TEST(Keeper, ASessionKilledJustBeforeACrashStaysKilled) {
    keptService d;
    pid_t keeper = d.keeper();
    ASSERT_GT(keeper, 0);
    auto a = member(d.first);
    pid_t deaf = spawnOn(*a, "deaf", {"sh", "-c", "trap '' HUP; echo ready; exec sleep 300"}).first;
    ASSERT_GT(deaf, 0);
    ASSERT_TRUE(a->out.dataUntil(
        "deaf", [](auto& o) { return o.find("ready") != o.npos; }, th::slack(5000ms)));
    ASSERT_GT(spawnOn(*a, "pad", {"sleep", "300"}).first, 0);
    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
    floodTheLink(*a, "pad", 600);
    a->send("kill\tdeaf");
    a->send("list\tK");
    ASSERT_TRUE(a->out.msg("reply", "K", th::slack(5000ms)));
    auto [b, l] = takenOverAfterTheStop(d, keeper);
    ASSERT_TRUE(b);
    EXPECT_TRUE(l["sessions"].contains("pad")) << l.dump();
    EXPECT_FALSE(l["sessions"].contains("deaf")) << l.dump();
    EXPECT_TRUE(th::eventually([&] { return !th::alive(deaf); }, th::slack(3000ms)));
    ::kill(deaf, SIGKILL);
}

// A process that takes the number of a session's child once that child is
// gone: the session, left in a copy the keeper could not be told to drop,
// is never brought back, and nothing signals the process that has its number.
TEST(Keeper, AGhostNeverComesBackAndItsNumberIsNeverSignalled) {
    TH_NEEDS(
        "process descriptors nor subreaper, by which the keeper proves that a child "
        "is still the session's: a number init collected and gave to another "
        "process is taken for the session's");
    keptService d;
    pid_t keeper = d.keeper();
    ASSERT_GT(keeper, 0);
    auto a = member(d.first);
    ASSERT_GT(spawnOn(*a, "pad", {"sleep", "300"}).first, 0);
    pid_t ghost = spawnOn(*a, "ghost", {"sleep", "300"}).first;
    ASSERT_GT(ghost, 0);
    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
    floodTheLink(*a, "pad", 600);
    a->send("kill\tghost");
    // Collected by the service: its number is free for anyone.
    EXPECT_TRUE(
        th::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(ghost)); },
                       th::slack(5000ms)));

    // Where the system lets this process choose the next number (root), a
    // stranger in a process group of its own takes the ghost's number.
    std::string hup = d.t / "stranger-hung-up";
    pid_t stranger = -1;
    for (int tries = 0; tries < 50 && stranger != ghost; tries++) {
        if (stranger > 0) ::kill(stranger, SIGKILL), ::waitpid(stranger, nullptr, 0);
        stranger = -1;
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        if (!last) break;
        last << ghost - 1 << std::flush;
        if (!last) break;
        last.close();
        stranger = ::fork();
        if (stranger == 0) {
            ::setsid();
            int f = ::open(hup.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            static int out = -1;
            out = f;
            struct sigaction sa {};
            sa.sa_handler = [](int) { (void)!::write(out, "hup\n", 4); };
            ::sigaction(SIGHUP, &sa, nullptr);
            for (;;)
                ::pause();
        }
    }
    bool reused = stranger == ghost;

    auto [b, l] = takenOverAfterTheStop(d, keeper);
    ASSERT_TRUE(b);
    EXPECT_TRUE(l["sessions"].contains("pad")) << l.dump();
    EXPECT_FALSE(l["sessions"].contains("ghost")) << l.dump();
    b->send("kill\tghost");
    b->send("quit");
    EXPECT_TRUE(th::eventually([&] { return !th::alive(keeper); }, th::slack(5000ms)));
    if (stranger > 0) {
        EXPECT_TRUE(th::alive(stranger));
        EXPECT_EQ(th::readFileText(hup), "") << "the stranger was signalled";
        ::kill(stranger, SIGKILL);
        ::waitpid(stranger, nullptr, 0);
    }
    if (!reused) GTEST_SKIP() << "the ghost's number could not be given to a stranger here";
}

// A service that stops answering (stopped, or a new program that hangs once
// it has taken over from an upgrade) is ended by the keeper and taken over,
// every session alive. Neither the keeper nor the service ends by a hang-up.
TEST(Keeper, AServiceThatHangsIsTakenOver) {
    struct hangCase {
        const char* name;
        bool upgrade;  // hang in a new program that has taken over
    };
    for (auto c : {hangCase{"stopped", false}, hangCase{"fault-hang-taken", true}}) {
        SCOPED_TRACE(c.name);
        keptService d;
        pid_t keeper = d.keeper();
        ASSERT_GT(keeper, 0);
        auto a = member(d.first);
        auto [pid, gen] = spawnOn(*a, "s", {"sleep", "300"});
        ASSERT_GT(pid, 0);
        ::kill(keeper, SIGHUP);
        ::kill(d.first.pid, SIGHUP);
        std::unique_ptr<th::conn> asker;
        if (c.upgrade) {
            std::string program = d.t / c.name;
            std::filesystem::copy_file(OSTREL_HOST_FAULT, program);
            ::chmod(program.c_str(), 0755);
            asker = member(d.first);
            asker->send("upgrade\tU\t" + th::b64(program));
        } else {
            ASSERT_EQ(::kill(d.first.pid, SIGSTOP), 0);
        }
        auto t0 = std::chrono::steady_clock::now();
        auto now = d.replaced(d.first.pid, 25000ms);
        ASSERT_TRUE(now);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 5000ms);
        EXPECT_TRUE(th::alive(keeper));
        EXPECT_EQ(kit::parentOf(now->pid), keeper);
        auto b = member(*now);
        auto l = listOn(*b);
        EXPECT_EQ(l["sessions"]["s"]["pid"], pid) << l.dump();
        EXPECT_TRUE(th::alive(pid));
        // The asker is not left waiting: its connection ended with the
        // program that hung.
        if (asker) {
            EXPECT_TRUE(asker->out.ended(th::slack(5000ms)));
        }
    }
}

// A screen as attach by screen gives it over c: the answer's screen and the
// data after it, in a model of the screen's size.
struct shownScreen {
    bool screen = false;  // the answer held a screen line
    std::string snapshot, text;
};
shownScreen attachByScreen(th::conn& c, const std::string& id) {
    c.send("attach\t" + id + "\t\t0\tscreen\t0");
    shownScreen s;
    std::string bytes, data;
    int cols = 0, rows = 0;
    while (auto l = c.out.line(th::slack(10000ms))) {
        auto f = th::split(*l);
        if (f[0] == "screen" && f[1] == id) {
            s.screen = true;
            cols = std::stoi(f[2]);
            rows = std::stoi(f[3]);
            bytes = th::unb64(f[4]);
        }
        if (f[0] == "data" && f[1] == id) data += th::unb64(f[2]);
        if (f[0] == "replayed" && f[1] == id) break;
    }
    if (!s.screen) return s;
    screenModel m(cols, rows);
    m.feed(bytes);
    m.feed(data);
    s.snapshot = m.snapshot(0);
    s.text = screenText(m.state(), 0, false);
    return s;
}

// The stream offset session id has written up to, from the rich list.
int64_t endOf(th::conn& c, const std::string& id) {
    auto l = listOn(c);
    auto& e = l["sessions"][id]["end"];
    return e.is_number() ? e.get<int64_t>() : -1;
}

std::unique_ptr<th::conn> screenMember(const kit::discovery& d) {
    auto c = member(d);
    c->send("features\tF\tscreen,replayend,richlist");
    EXPECT_TRUE(c->out.msg("reply", "F", th::slack(5000ms)));
    return c;
}

// A line sent to the session, then output awaited until it holds a text.
struct screenStep {
    std::string line;   // "": none
    std::string until;  // "": nothing awaited
};

struct screenCase {
    const char* name;
    std::string script;  // run by sh in the test's folder
    int cols, rows;
    std::vector<screenStep> steps;  // once it runs
};

std::string keys(const std::string& k) {
    return "write\ts\t" + th::b64(k);
}

// Programs whose screen was drawn long before the last 2 MiB of output:
// after a crash of the service, attach by screen shows exactly what it
// showed before.
TEST(Keeper, ScreensComeBackAsTheyWereAfterACrash) {
    // vi pages forward one page at a time: a page a key typed ahead would skip.
    std::vector<screenStep> pages(250, {keys("\x06"), "line "});
    pages.push_back({keys(":echo 'paged'\r"), "paged"});
    const std::string inPlace =
        "awk 'BEGIN { for (i = 0; i <= 80000; i++) printf \"\\033[3;1Hstep %d of 80000"
        "\\033[K\\033[5;1H\\033[1m%d%%\\033[0m\\r\", i, i / 800 }';";
    const screenCase cases[] = {
        {"a status display redrawn in place, with no line feed",
         "printf '\\033]2;status title\\007\\033[H\\033[2J\\033[44;97m== build ==\\033[0m';" +
             inPlace + " printf '\\033[7;1Hall steps done'; exec cat",
         80,
         24,
         {{"", "all steps done"}}},
        {"a status display resized after its last checkpoint",
         "printf '\\033[?1049h'; " + inPlace +
             " printf '\\033[7;1Hdrawn'; read x; printf '\\033[9;1H%0100d redrawn' 7; exec cat",
         80,
         24,
         {{"", "drawn"}, {"resize\ts\t60\t20", ""}, {keys("\r"), "redrawn"}}},
        {"vi paging through a file",
         "awk 'BEGIN { for (i = 0; i < 16000; i++) printf \"line %05d %0180d\\n\", i, i }' > file;"
         " exec vi -u NONE -N file",
         200, 60, pages},
        {"top", "exec top -d 0.02", 160, 50, {}},
    };
    constexpr int64_t wrapped = (2 << 20) + (256 << 10);
    for (auto& sc : cases) {
        SCOPED_TRACE(sc.name);
        keptService d;
        auto a = screenMember(d.first);
        a->send(kit::spawnLine("s", {"sh", "-c", sc.script}, sc.cols, sc.rows, d.t.path()));
        auto sp = a->out.msg("spawned", "s", th::slack(5000ms));
        ASSERT_TRUE(sp);
        pid_t pid = pid_t(std::stol(th::split(*sp)[2]));
        for (auto& st : sc.steps) {
            if (!st.line.empty()) a->send(st.line);
            if (st.until.empty()) continue;
            ASSERT_TRUE(a->out.dataUntil(
                "s",
                [&](const std::string& o) {
                    return o.find(st.until, o.size() > 65536 ? o.size() - 65536 : 0) != o.npos;
                },
                th::slack(30000ms)))
                << "never wrote " << st.until;
        }
        // It has written more than the ring holds, and then nothing for a moment.
        ASSERT_TRUE(th::eventually([&] { return endOf(*a, "s") > wrapped; }, th::slack(30000ms)))
            << endOf(*a, "s");
        ::kill(pid, SIGSTOP);
        ASSERT_TRUE(th::eventually(
            [&] {
                int64_t end = endOf(*a, "s");
                std::this_thread::sleep_for(200ms);
                return endOf(*a, "s") == end;
            },
            th::slack(10000ms)));
        auto before = attachByScreen(*a, "s");
        ASSERT_TRUE(before.screen);

        ::kill(d.first.pid, SIGKILL);
        auto now = d.replaced(d.first.pid);
        ASSERT_TRUE(now);
        auto b = screenMember(*now);
        auto after = attachByScreen(*b, "s");
        EXPECT_TRUE(after.screen);
        EXPECT_EQ(after.text, before.text);
        // Everything else the snapshot holds: modes, cursor, title, pen.
        EXPECT_TRUE(after.snapshot == before.snapshot)
            << "a snapshot of " << after.snapshot.size() << " bytes against "
            << before.snapshot.size() << " before the crash";
        ::kill(pid, SIGKILL);
        ::kill(pid, SIGCONT);
    }
}

}  // namespace
