// Upgrading the service in place: the program is replaced, the process, its
// children, its front ends and every byte of their streams stay.

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"
#include "term_tmux.h"
#include "testkit/discovery.h"
#include "testkit/wire.h"

namespace {

using namespace std::chrono_literals;
using th::ms;
using clock_ = std::chrono::steady_clock;
using json = nlohmann::json;

std::string hostB() {
    return OSTREL_HOST_B;
}
std::string hostP3() {
    return OSTREL_HOST_P3;
}

// A copy of program at path whose modification time lies age in the past,
// which orders it among builds.
std::string copyBuild(const std::string& program, const std::string& path, std::chrono::hours age) {
    std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= age.count() * 3600;
    t[1] = t[0];
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
    return path;
}

std::vector<std::string> cmdline(pid_t pid) {
    return th::split(th::readFileText("/proc/" + std::to_string(pid) + "/cmdline"), '\0');
}

long rssKiB(pid_t pid) {
    auto s = th::readFileText("/proc/" + std::to_string(pid) + "/status");
    auto at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(s.substr(at + 6));
}

// A data folder in a temporary folder; its services are killed at the end.
struct dataDir {
    th::tempDir t{"upgrade"};
    std::string path = t / "data";
    ~dataDir() { kit::killServicesOf(path); }
    json announced() const {
        return json::parse(th::readFileText(path + "/host.json"), nullptr, false);
    }
};

// A front end on the service's TCP port that has passed the handshake.
std::unique_ptr<th::conn> member(const dataDir& d) {
    auto a = d.announced();
    auto c = std::make_unique<th::conn>(a["port"].get<int>());
    c->send("hello\t" + a["token"].get<std::string>() + "\t2");
    auto hello = c->out.line(th::slack(5000ms));
    EXPECT_TRUE(hello && hello->rfind("hello\t", 0) == 0) << hello.value_or("<none>");
    return c;
}

using kit::spawnLine;

template <typename F>
std::pair<pid_t, std::string> spawnOn(F& fe, const std::string& id,
                                      const std::vector<std::string>& argv) {
    fe.send(spawnLine(id, argv));
    auto l = fe.out.msg("spawned", id, th::slack(5000ms));
    if (!l) return {0, ""};
    auto f = th::split(*l);
    return {pid_t(std::stol(f[2])), f[3]};
}

template <typename F>
json listOn(F& fe, const std::string& id = "L") {
    fe.send("list\t" + id);
    auto l = fe.out.msg("reply", id, th::slack(8000ms));
    if (!l) return json();
    return json::parse(th::unb64(th::split(*l)[2]), nullptr, false);
}

// Decoded "data" of id from in until pred holds on it, with the longer wait
// an upgrade may need; other lines are kept in in.skipped.
std::optional<std::string> dataUntil(th::lineIn& in, const std::string& id,
                                     const std::function<bool(const std::string&)>& pred,
                                     ms timeout = 10000ms) {
    return in.dataUntil(id, pred, timeout);
}

// Checks that text is the numbers from first on, one per line (CR LF), with
// none missing or repeated; returns the next number expected.
int64_t checkCounting(const std::string& text, int64_t first, std::string& carry) {
    carry += text;
    size_t at = 0;
    int64_t want = first;
    for (size_t nl; (nl = carry.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = carry.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        EXPECT_EQ(line, std::to_string(want)) << "at number " << want;
        if (line != std::to_string(want)) return -1;
        want++;
    }
    carry.erase(0, at);
    return want;
}

const std::vector<std::string> counter = {"awk", "BEGIN{for(i=0;;i++) print i}"};

th::ran upgrade(const std::string& program, const dataDir& d) {
    return th::runProgram({program, "--upgrade", d.path}, th::slack(15000ms));
}

// ---- one upgrade with everything a service can hold ----

TEST(Upgrade, EverySessionByteAndFrontEndCrossesTheExec) {
    dataDir d;
    th::host r({"--data", d.path});
    ASSERT_EQ(listOn(r)["mode"], "service");
    auto m = member(d);
    auto hostJson = th::readFileText(d.path + "/host.json");
    pid_t svc = d.announced()["pid"].get<pid_t>();

    // The relay's sessions: an interactive shell, idle programs, one with
    // input still waiting, and a flood nobody reads during the upgrade.
    auto shell = spawnOn(r, "sh", {"/bin/sh"});
    std::vector<pid_t> sleepers;
    for (int i = 0; i < 3; i++)
        sleepers.push_back(spawnOn(r, "idle" + std::to_string(i), {"sleep", "10000"}).first);
    std::string paste(300000, 'p');
    for (size_t i = 0; i < paste.size(); i += 97)
        paste[i] = char('a' + (i / 97) % 26);
    std::string pasteFile = d.t / "paste.out";
    std::string go = d.t / "go";
    // The paste is written once the terminal is raw: a canonical terminal
    // keeps at most 4,095 bytes of a line without its end and drops the rest.
    // The program reads only once told to, after the upgrade, so the input
    // certainly waits in the service across the exec.
    auto input = spawnOn(
        r, "input",
        {"/bin/sh", "-c",
         "stty raw -echo; echo raw-now; while [ ! -e " + go + " ]; do sleep 0.05; done; head -c " +
             std::to_string(paste.size()) + " > " + pasteFile});
    ASSERT_TRUE(r.out.dataUntil("input", [](auto& s) { return s.find("raw-now") != s.npos; }));
    r.send("write\tinput\t" + th::b64(paste));
    auto flood = spawnOn(r, "flood", counter);
    ASSERT_TRUE(flood.first && shell.first && input.first);

    // The TCP front end's sessions: one that ends while nobody owns it, one
    // whose hard kill is due, and an echo loop.
    auto ended = spawnOn(*m, "ended", {"/bin/sh", "-c", "sleep 0.3; exit 5"});
    m->send("release\tended");
    auto doomed = spawnOn(*m, "doomed", {"/bin/sh", "-c", "trap '' HUP; exec sleep 1000"});
    auto echo = spawnOn(*m, "echo", {"/bin/sh", "-c", "while read l; do echo \"got-$l\"; done"});
    ASSERT_TRUE(ended.first && doomed.first && echo.first);
    ASSERT_TRUE(th::eventually([&] { return listOn(*m)["sessions"]["ended"]["exited"] == true; }));
    // The TCP front end follows the relay's shell.
    m->send("follow\tsh\t" + shell.second + "\t0");
    ASSERT_TRUE(m->out.msg("following", "sh", th::slack(5000ms)));

    // Some of the flood is read; the rest waits in the service's queue.
    std::string carry;
    auto part = dataUntil(r.out, "flood", [](auto& s) { return s.size() > 100000; });
    ASSERT_TRUE(part);
    int64_t next = checkCounting(*part, 0, carry);

    m->send("kill\tdoomed");
    auto killedAt = clock_::now();
    // Watched from the side, so the time of death is seen when it comes.
    std::atomic<int64_t> diedAfterMs{-1};
    std::thread watch([&] {
        auto end = killedAt + 10s;
        while (th::alive(doomed.first) && clock_::now() < end)
            std::this_thread::sleep_for(5ms);
        if (!th::alive(doomed.first))
            diedAfterMs = std::chrono::duration_cast<ms>(clock_::now() - killedAt).count();
    });
    struct joiner {
        std::thread& t;
        ~joiner() {
            if (t.joinable()) t.join();
        }
    } joinWatch{watch};
    auto before = listOn(*m);
    int fdsBefore = th::fdCount(svc);
    auto up = upgrade(hostB(), d);
    EXPECT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_NE(up.out.find("every session kept"), std::string::npos) << up.out;

    // The same process runs the other program and took its state along:
    // no descriptor more or less once the asking tool has gone, but the
    // memory file of the killed session's ring, which does not cross.
    EXPECT_TRUE(th::alive(svc));
    // (A slow build may take longer than the hard kill's delay; the killed
    // session's process descriptor is then gone as well.)
    EXPECT_TRUE(th::eventually(
        [&] {
            bool killed = !th::alive(doomed.first) && !th::zombie(doomed.first);
            return th::fdCount(svc) == fdsBefore - 1 - (killed ? 1 : 0);
        },
        2000ms))
        << "before " << fdsBefore << ", now " << th::fdCount(svc);
    auto args = cmdline(svc);
    EXPECT_NE(std::find(args.begin(), args.end(), "--restore"), args.end());
    EXPECT_EQ(th::buildOf(d.path + "/host/ostrel-p2"), th::buildOf(hostB()));
    EXPECT_EQ(th::readFileText(d.path + "/host.json"), hostJson);
    EXPECT_EQ(kit::servicesOf(d.path), std::vector<pid_t>{svc});

    // Every child is still the service's, under the same generation.
    auto after = listOn(*m);
    EXPECT_EQ(after["sessions"], before["sessions"]);
    for (pid_t p : sleepers) {
        EXPECT_TRUE(th::alive(p));
        EXPECT_EQ(kit::parentOf(p), svc);
    }
    EXPECT_EQ(kit::parentOf(shell.first), svc);

    // The flood goes on from exactly where it stopped.
    auto rest = dataUntil(
        r.out, "flood", [](auto& s) { return s.size() > 3000000; }, 20000ms);
    ASSERT_TRUE(rest);
    EXPECT_GT(checkCounting(*rest, next, carry), next);
    r.send("kill\tflood");

    // The Unix socket crossed too: a new front end reaches the service there.
    {
        int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = d.path + "/host.sock";
        path.copy(a.sun_path, std::min(path.size(), sizeof a.sun_path - 1));
        ASSERT_EQ(::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        th::lineIn in(f);
        std::string hello = "hello\t" + d.announced()["token"].get<std::string>() + "\t2\n";
        ASSERT_EQ(::write(f, hello.data(), hello.size()), ssize_t(hello.size()));
        EXPECT_TRUE(in.msg("hello", "\x01", th::slack(5000ms)));
        ::close(f);
    }

    // Both front ends carry on without a new handshake.
    r.send("write\tsh\t" + th::b64("echo hi-$((6*7))\n"));
    EXPECT_TRUE(dataUntil(r.out, "sh", [](auto& s) { return s.find("hi-42") != s.npos; }));
    // The follower still follows.
    EXPECT_TRUE(dataUntil(m->out, "sh", [](auto& s) { return s.find("hi-42") != s.npos; }));
    m->send("write\techo\t" + th::b64("after\n"));
    EXPECT_TRUE(dataUntil(m->out, "echo", [](auto& s) { return s.find("got-after") != s.npos; }));
    for (auto& l : m->out.skipped)
        EXPECT_NE(th::split(l)[0], "hello") << "the connection was not started again";

    // The waiting input reached the program whole and in order.
    th::writeFileText(go, "");
    EXPECT_TRUE(
        th::eventually([&] { return th::readFileText(pasteFile) == paste; }, th::slack(10000ms)));

    // The kept exit is reported once, to the next owner.
    m->send("attach\tended\t" + ended.second + "\t0");
    EXPECT_EQ(m->out.msg("exit", "ended").value_or(""), "exit\tended\t5");
    EXPECT_FALSE(listOn(*m)["sessions"].contains("ended"));

    // The hard kill came when it was due, 1.5 s after the kill.
    watch.join();
    EXPECT_GT(diedAfterMs, 1000);
    EXPECT_LT(diedAfterMs, th::slack(2500ms).count());
}

// ---- many upgrades under load ----

TEST(Upgrade, BackAndForthUnderChurnLosesNothing) {
    dataDir d;
    th::host r({"--data", d.path});
    ASSERT_EQ(listOn(r)["mode"], "service");
    pid_t svc = d.announced()["pid"].get<pid_t>();
    std::vector<pid_t> idle;
    for (int i = 0; i < 5; i++)
        idle.push_back(spawnOn(r, "idle" + std::to_string(i), {"sleep", "10000"}).first);
    auto flood = spawnOn(r, "flood", counter);

    // The flood is read and checked all along.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> counted{0};
    struct stopper {
        std::atomic<bool>& flag;
        std::vector<std::thread*> threads;
        ~stopper() {
            flag = true;
            for (auto* t : threads)
                if (t->joinable()) t->join();
        }
    };
    std::thread reader([&] {
        std::string carry;
        int64_t next = 0;
        while (!stop && next >= 0) {
            auto l = r.out.line(1000ms);
            if (!l) continue;
            auto f = th::split(*l);
            if (f[0] == "data" && f.size() > 2 && f[1] == "flood")
                next = checkCounting(th::unb64(f[2]), next, carry);
            counted = next;
        }
    });
    // Another front end spawns, attaches and kills short sessions meanwhile.
    std::atomic<int> churned{0};
    std::thread churn([&] {
        auto m = member(d);
        for (int i = 0; !stop; i++) {
            std::string id = "c" + std::to_string(i % 4);
            m->send(spawnLine(id, {"/bin/sh", "-c", "echo one-" + id + "; sleep 0.05"}));
            if (!m->out.msg("spawned", id, 10000ms)) break;
            m->send("attach\t" + id + "\tx\t0");
            m->send("kill\t" + id);
            churned++;
        }
    });

    // A hundred round trips; fewer in the slower sanitizer builds.
    stopper stopAll{stop, {&reader, &churn}};
    const int rounds = th::slack(1000ms) > 1000ms ? 10 : 100;
    int fds = -1;
    long rss = -1;
    for (int i = 0; i < rounds; i++) {
        auto up = upgrade(i % 2 == 0 ? hostB() : th::hostBin(), d);
        ASSERT_EQ(up.status, 0) << "round " << i << ": " << up.out << up.err;
        if (i == 1) {
            fds = th::fdCount(svc);
            rss = rssKiB(svc);
        }
    }
    int64_t before = counted;
    EXPECT_TRUE(th::eventually([&] { return counted > before + 10000; }, 10000ms));
    stop = true;
    reader.join();
    churn.join();
    EXPECT_GT(churned, 10);
    EXPECT_GT(counted, 0) << "the flood arrived whole and in order";

    EXPECT_EQ(kit::servicesOf(d.path), std::vector<pid_t>{svc});
    for (pid_t p : idle) {
        EXPECT_TRUE(th::alive(p));
        EXPECT_EQ(kit::parentOf(p), svc);
    }
    EXPECT_TRUE(th::alive(flood.first));
    // The churning front end is gone and its sessions killed or ended;
    // what the service holds is what it held after the first round trip.
    r.send("kill\tflood");
    EXPECT_TRUE(th::eventually([&] { return th::fdCount(svc) <= fds; }, 5000ms))
        << "descriptors grew from " << fds << " to " << th::fdCount(svc);
    EXPECT_LT(rssKiB(svc), rss + 20 * 1024) << "memory grew from " << rss << " KiB";
}

// ---- failures leave the service as it was ----

TEST(Upgrade, FailedUpgradeLeavesTheServiceServing) {
    dataDir d;
    th::host r({"--data", d.path});
    ASSERT_EQ(listOn(r)["mode"], "service");
    pid_t svc = d.announced()["pid"].get<pid_t>();
    auto echo = spawnOn(r, "echo", {"/bin/sh", "-c", "while read l; do echo \"got-$l\"; done"});
    ASSERT_TRUE(echo.first);

    auto place = [&](const std::string& name, const std::string& from, mode_t mode) {
        std::string p = d.t / name;
        std::filesystem::copy_file(from, p, std::filesystem::copy_options::overwrite_existing);
        ::chmod(p.c_str(), mode);
        return p;
    };
    // A script is refused before it runs: its interpreter would open it
    // again by name.
    std::string script = d.t / "script";
    th::writeFileText(script, "#!/bin/sh\necho 'ostrel-host state 1'\n");
    ::chmod(script.c_str(), 0755);
    std::string others = place("others", hostB(), 0777);
    std::string foreign = place("foreign", hostB(), 0755);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    std::string noExec = place("noexec", hostB(), 0644);
    std::string link = d.t / "link";
    ASSERT_EQ(::symlink(hostB().c_str(), link.c_str()), 0);
    std::string open = d.t / "open";
    ::mkdir(open.c_str(), 0777);
    ::chmod(open.c_str(), 0777);
    std::string inOpen = place("open/host", hostB(), 0755);

    struct failCase {
        std::string name, program, reason;
    };
    const std::vector<failCase> cases = {
        {"missing", d.t / "none", "No such file"},
        {"relative", "ostrel-host", "absolute path"},
        {"a folder", d.t.path(), "not a regular file"},
        {"writable by others", others, "written by others"},
        {"another user's", foreign, "does not belong"},
        {"not executable", noExec, "not executable"},
        {"a script", script, "not a compiled program"},
        {"check fails", "/bin/false", "does not take over"},
        {"a link as the last step", link, "symbolic link"},
        {"in a folder others may write", inOpen, "the folder " + open + " may be written"},
    };
    int i = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "u" + std::to_string(i++);
        r.send("upgrade\t" + id + "\t" + th::b64(c.program));
        auto l = r.out.msg("reply", id, th::slack(10000ms));
        ASSERT_TRUE(l);
        auto a = json::parse(th::unb64(th::split(*l)[2]), nullptr, false);
        EXPECT_EQ(a["ok"], false);
        EXPECT_NE(a["reason"].get<std::string>().find(c.reason), std::string::npos) << a.dump();
        // Still the same program, with its sessions, answering at once.
        r.send("write\techo\t" + th::b64(id + "\n"));
        EXPECT_TRUE(
            dataUntil(r.out, "echo", [&](auto& s) { return s.find("got-" + id) != s.npos; }));
        auto args = cmdline(svc);
        EXPECT_EQ(std::find(args.begin(), args.end(), "--restore"), args.end());
    }
    EXPECT_EQ(kit::servicesOf(d.path), std::vector<pid_t>{svc});
    EXPECT_TRUE(th::alive(echo.first));
}

// The answer to an upgrade to program asked on fe.
template <typename F>
json askUpgrade(F& fe, const std::string& id, const std::string& program) {
    fe.send("upgrade\t" + id + "\t" + th::b64(program));
    auto l = fe.out.msg("reply", id, th::slack(20000ms));
    if (!l) return json();
    return json::parse(th::unb64(th::split(*l)[2]), nullptr, false);
}

// A copy of the fault-injecting build named name (its fault).
std::string faultProgram(const dataDir& d, const std::string& name) {
    std::string p = d.t / name;
    std::filesystem::copy_file(OSTREL_HOST_FAULT, p,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(p.c_str(), 0755);
    return p;
}

// The live processes whose first argument is program.
std::vector<pid_t> running(const std::string& program) {
    std::vector<pid_t> out;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto args = cmdline(std::stoi(name));
        if (!args.empty() && args[0] == program) out.push_back(std::stoi(name));
    }
    return out;
}

// ---- the check is bounded ----

TEST(Upgrade, CheckThatFloodsOrHangsIsStoppedAndLeavesNothing) {
    dataDir d;
    th::host r({"--data", d.path});
    ASSERT_EQ(listOn(r)["mode"], "service");
    pid_t svc = d.announced()["pid"].get<pid_t>();
    long rss = rssKiB(svc);
    struct checkCase {
        std::string name, reason;
    };
    const std::vector<checkCase> cases = {
        {"fault-check-flood", "printed more than 4096 bytes"},
        {"fault-check-hang", "did not answer its check within 5 s"},
    };
    int i = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string program = faultProgram(d, c.name);
        auto t0 = clock_::now();
        auto a = askUpgrade(r, "c" + std::to_string(i++), program);
        EXPECT_LT(clock_::now() - t0, th::slack(8000ms));
        EXPECT_EQ(a["ok"], false);
        EXPECT_NE(a.value("reason", "").find(c.reason), std::string::npos) << a.dump();
        // Nothing of the check is left: not the program, not what it started,
        // not a zombie.
        EXPECT_TRUE(th::eventually([&] { return running(program).empty(); }, 2000ms));
        EXPECT_TRUE(th::childrenOf(svc).empty());
    }
    EXPECT_LT(rssKiB(svc), rss + 16 * 1024) << "from " << rss << " KiB";
    // A later upgrade goes through.
    auto a = askUpgrade(r, "later", hostB());
    EXPECT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a["pid"], svc);
}

// ---- a new program that cannot take over hands everything back ----

TEST(Upgrade, NewProgramThatCannotTakeOverHandsEverythingBack) {
    dataDir d;
    th::host r({"--data", d.path});
    ASSERT_EQ(listOn(r)["mode"], "service");
    pid_t svc = d.announced()["pid"].get<pid_t>();
    auto m = member(d);
    auto echo = spawnOn(*m, "echo", {"/bin/sh", "-c", "while read l; do echo \"got-$l\"; done"});
    std::vector<pid_t> idle;
    for (int i = 0; i < 3; i++)
        idle.push_back(spawnOn(*m, "idle" + std::to_string(i), {"sleep", "10000"}).first);
    auto flood = spawnOn(r, "flood", counter);
    ASSERT_TRUE(echo.first && flood.first);

    // The relay's flood is read and checked all along.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> counted{0};
    std::thread reader([&] {
        std::string carry;
        int64_t next = 0;
        while (!stop && next >= 0) {
            auto l = r.out.line(1000ms);
            if (!l) continue;
            auto f = th::split(*l);
            if (f[0] == "data" && f.size() > 2 && f[1] == "flood")
                next = checkCounting(th::unb64(f[2]), next, carry);
            counted = next;
        }
    });
    struct stopper {
        std::atomic<bool>& stop;
        std::thread& t;
        ~stopper() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } stopReader{stop, reader};
    auto before = listOn(*m);
    int fds = th::fdCount(svc);

    struct faultCase {
        std::string name, reason;
    };
    const std::vector<faultCase> cases = {
        {"fault-exit", "the new program ended before it took over"},
        {"fault-crash", "segmentation fault (signal 11) before it took over"},
        {"fault-reject", "the new program cannot read the state"},
        {"fault-hang", "the new program did not take over within 5 s"},
    };
    int i = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "f" + std::to_string(i++);
        int64_t was = counted;
        auto a = askUpgrade(*m, id, faultProgram(d, c.name));
        EXPECT_EQ(a["ok"], false);
        EXPECT_NE(a.value("reason", "").find(c.reason), std::string::npos) << a.dump();
        // The same process serves every session and both front ends again.
        EXPECT_EQ(kit::servicesOf(d.path), std::vector<pid_t>{svc});
        EXPECT_EQ(listOn(*m)["sessions"], before["sessions"]);
        m->send("write\techo\t" + th::b64(id + "\n"));
        EXPECT_TRUE(
            dataUntil(m->out, "echo", [&](auto& s) { return s.find("got-" + id) != s.npos; }));
        EXPECT_TRUE(th::eventually([&] { return counted > was + 1000; }, 10000ms));
    }
    for (pid_t p : idle) {
        EXPECT_TRUE(th::alive(p));
        EXPECT_EQ(kit::parentOf(p), svc);
    }
    // Nothing was left open by the programs that came and went.
    EXPECT_TRUE(th::eventually([&] { return th::fdCount(svc) == fds; }, 2000ms))
        << "before " << fds << ", now " << th::fdCount(svc);
    // And a program that can take over does.
    auto a = askUpgrade(*m, "good", hostB());
    EXPECT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(listOn(*m)["sessions"], before["sessions"]);
    int64_t was = counted;
    EXPECT_TRUE(th::eventually([&] { return counted > was + 1000; }, 10000ms));
    stop = true;
    reader.join();
    EXPECT_GT(counted, 0) << "the flood arrived whole and in order";
}

// ---- another user cannot put their program in the service's place ----

TEST(Upgrade, AnotherUserSwappingNamesNeverBecomesTheService) {
    passwd* pw = ::getpwnam("nobody");
    if (::geteuid() != 0 || !pw) GTEST_SKIP() << "needs root to act as another user";
    uid_t other = pw->pw_uid;
    gid_t otherGroup = pw->pw_gid;
    dataDir d;
    th::host r({"--data", d.path});
    ASSERT_EQ(listOn(r)["mode"], "service");
    pid_t svc = d.announced()["pid"].get<pid_t>();
    ::chmod(d.t.path().c_str(), 0755);

    // Their program leaves a trace of whoever runs it.
    std::string trace = d.t / "trace";
    auto theirs = [&](const std::string& path) {
        th::writeFileText(path, "#!/bin/sh\nid -u >> " + trace + "\necho 'ostrel-host state 1'\n");
        ::chmod(path.c_str(), 0755);
        ASSERT_EQ(::chown(path.c_str(), other, otherGroup), 0);
    };
    auto ours = [&](const std::string& path) {
        std::filesystem::copy_file(hostB(), path);
        ::chmod(path.c_str(), 0755);
    };
    auto folder = [&](const std::string& path, mode_t mode, uid_t owner) {
        ::mkdir(path.c_str(), mode);
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(::chown(path.c_str(), owner, otherGroup), 0);
        return path;
    };
    // A folder everyone may write, without the sticky bit.
    std::string open = folder(d.t / "open", 0777, 0);
    ours(open + "/prog");
    theirs(open + "/evil");
    // A folder of theirs holding a folder with our program and one with theirs.
    std::string mine = folder(d.t / "mine", 0755, other);
    folder(mine + "/a", 0755, 0);
    folder(mine + "/b", 0755, other);
    ours(mine + "/a/prog");
    theirs(mine + "/b/prog");
    // A sticky folder: our entry stays ours; one of theirs is refused.
    std::string sticky = folder(d.t / "sticky", 01777, 0);
    ours(sticky + "/prog");
    theirs(sticky + "/evil");
    theirs(sticky + "/theirs");

    std::string build = th::buildOf(sticky + "/prog");
    // The other user swaps names and folders without pause.
    std::string openProg = open + "/prog", openEvil = open + "/evil";
    std::string mineA = mine + "/a", mineB = mine + "/b";
    std::string stickyProg = sticky + "/prog", stickyEvil = sticky + "/evil";
    pid_t swapper = ::fork();
    if (swapper == 0) {
        if (::setgid(otherGroup) != 0 || ::setuid(other) != 0) ::_exit(1);
        for (;;) {
            ::syscall(SYS_renameat2, AT_FDCWD, openProg.c_str(), AT_FDCWD, openEvil.c_str(),
                      RENAME_EXCHANGE);
            ::syscall(SYS_renameat2, AT_FDCWD, mineA.c_str(), AT_FDCWD, mineB.c_str(),
                      RENAME_EXCHANGE);
            ::syscall(SYS_renameat2, AT_FDCWD, stickyProg.c_str(), AT_FDCWD, stickyEvil.c_str(),
                      RENAME_EXCHANGE);
        }
    }
    ASSERT_GT(swapper, 0);
    struct killer {
        pid_t pid;
        ~killer() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } stopSwapper{swapper};

    struct askCase {
        std::string program, reason;  // an empty reason: it takes over
    };
    const std::vector<askCase> cases = {
        {openProg, "the folder " + open + " may be written by others"},
        {mineA + "/prog", "the folder " + mine + " belongs to another user"},
        {stickyProg, ""},
        {sticky + "/theirs", "belongs to another user in the shared folder " + sticky},
    };

    for (int i = 0; i < 40; i++) {
        auto& c = cases[size_t(i) % cases.size()];
        SCOPED_TRACE(c.program);
        auto a = askUpgrade(r, "s" + std::to_string(i), c.program);
        ASSERT_TRUE(a.is_object()) << "round " << i << " unanswered";
        if (c.reason.empty()) {
            EXPECT_EQ(a["ok"], true) << a.dump();
            EXPECT_EQ(a["build"], build);
        } else {
            EXPECT_EQ(a["ok"], false);
            EXPECT_NE(a.value("reason", "").find(c.reason), std::string::npos) << a.dump();
        }
        EXPECT_EQ(a.value("pid", svc), svc);
    }
    EXPECT_TRUE(th::alive(swapper)) << "the other user stopped swapping";
    // Their program never ran as us (nor at all), the service is ours.
    EXPECT_FALSE(std::filesystem::exists(trace)) << th::readFileText(trace);
    EXPECT_EQ(kit::servicesOf(d.path), std::vector<pid_t>{svc});
    struct stat exe, good;
    ASSERT_EQ(::stat(("/proc/" + std::to_string(svc) + "/exe").c_str(), &exe), 0);
    ASSERT_EQ(::stat(stickyProg.c_str(), &good), 0);
    EXPECT_EQ(exe.st_ino, good.st_ino);

    // Through the ordinary route, a data folder others may write is refused.
    ::chmod(d.path.c_str(), 0777);
    auto up = upgrade(hostB(), d);
    ::chmod(d.path.c_str(), 0700);
    EXPECT_EQ(up.status, 1);
    EXPECT_NE(up.err.find("the folder " + d.path + " may be written by others"), std::string::npos)
        << up.err;
    EXPECT_EQ(listOn(r, "after")["mode"], "service");
}

// ---- who asks for an upgrade ----

TEST(Upgrade, RelayOfALaterBuildUpgradesTheServiceAndAnEarlierOneUsesIt) {
    dataDir d;
    std::string older = copyBuild(th::hostBin(), d.t / "older", std::chrono::hours(2));
    std::string newer = copyBuild(hostB(), d.t / "newer", std::chrono::hours(1));
    th::host a({"--data", d.path}, {}, older);
    ASSERT_EQ(listOn(a)["mode"], "service");
    pid_t svc = d.announced()["pid"].get<pid_t>();
    auto s = spawnOn(a, "s", {"sleep", "10000"});

    // A later build takes the service over in place, sessions and all.
    th::host b({"--data", d.path}, {}, newer);
    auto l = listOn(b);
    EXPECT_EQ(l["sessions"]["s"]["pid"], s.first);
    EXPECT_EQ(d.announced()["pid"], svc);
    EXPECT_EQ(th::buildOf(d.path + "/host/ostrel-p2"), th::buildOf(newer));

    // An earlier build uses the later service as it is.
    th::host c({"--data", d.path}, {}, older);
    EXPECT_EQ(listOn(c)["sessions"]["s"]["pid"], s.first);
    EXPECT_EQ(th::buildOf(d.path + "/host/ostrel-p2"), th::buildOf(newer));
    EXPECT_EQ(kit::servicesOf(d.path), std::vector<pid_t>{svc});
    EXPECT_TRUE(th::alive(s.first));
    // The first relay was never cut off.
    EXPECT_EQ(listOn(a, "again")["sessions"]["s"]["pid"], s.first);
}

TEST(Upgrade, ProtocolChangesUpgradeForwardAndNeverBackward) {
    dataDir d;
    th::host a({"--data", d.path});
    ASSERT_EQ(listOn(a)["mode"], "service");
    pid_t svc = d.announced()["pid"].get<pid_t>();
    auto s = spawnOn(a, "s", {"sleep", "10000"});

    // A relay of protocol 3 finds a service of protocol 2: upgraded in place.
    th::host b({"--data", d.path}, {}, hostP3());
    auto l = listOn(b);
    EXPECT_EQ(l["mode"], "service");
    EXPECT_EQ(l["sessions"]["s"]["pid"], s.first);
    EXPECT_EQ(d.announced()["pid"], svc);
    EXPECT_EQ(d.announced()["proto"], "3");
    EXPECT_TRUE(std::filesystem::exists(d.path + "/host/ostrel-p3"));

    // A relay of protocol 2 now serves its front end alone, and says why.
    auto old = th::runProgram({th::hostBin(), "--data", d.path});
    EXPECT_EQ(old.status, 0);
    EXPECT_NE(old.err.find("later protocol 3"), std::string::npos) << old.err;
    EXPECT_TRUE(th::alive(svc));
    EXPECT_TRUE(th::alive(s.first));
    EXPECT_EQ(listOn(b, "again")["sessions"]["s"]["pid"], s.first);
}

// ---- the terminal client ----

TEST(Upgrade, AttachedClientSeesNoBreak) {
    tt::dataDir d;
    tt::outer t(d);
    tt::clientRun run(t, d,
                      "new tick -- sh -c 'i=0; while :; do echo tick-$i; i=$((i+1)); sleep 0.2; "
                      "done'");
    ASSERT_TRUE(t.waitFor("tick-3", th::slack(15000ms))) << t.screen();
    auto up = th::runProgram({hostB(), "--upgrade", d.path()}, th::slack(15000ms));
    EXPECT_EQ(up.status, 0) << up.out << up.err;
    // The ticks go on in the same client, with nothing else on the screen.
    auto screen = t.screen();
    int last = 0;
    for (size_t p = screen.find("tick-"); p != std::string::npos; p = screen.find("tick-", p + 1))
        last = std::max(last, std::atoi(screen.c_str() + p + 5));
    ASSERT_TRUE(t.waitFor("tick-" + std::to_string(last + 5), th::slack(10000ms))) << t.screen();
    // The client's own command takes the service back to this build.
    auto back = tt::ostrel(d.path(), {"upgrade"});
    EXPECT_EQ(back.code(), 0) << back.out;
    EXPECT_NE(back.out.find("every session kept"), std::string::npos) << back.out;
    ASSERT_TRUE(t.waitFor("tick-" + std::to_string(last + 10), th::slack(10000ms))) << t.screen();
    screen = t.screen();
    EXPECT_EQ(screen.find("lost"), std::string::npos) << screen;
    t.detachKey();
    EXPECT_TRUE(t.waitFor(run.status(0))) << t.screen();
}

}  // namespace
