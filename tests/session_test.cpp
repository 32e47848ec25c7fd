// Sessions end to end in local mode: real pseudo-terminals and real children.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "harness.h"
#include "json.h"

using namespace th;
using namespace std::chrono_literals;

namespace {

// Drives a host process through its line protocol and checks both what it prints and what becomes
// of the child processes. Commands are tab-separated lines in which program, folder and
// environment travel as base64; spawnLine, argv and sh build the spawn command. The answers are
// read from h.out in order: collect gathers one session's output up to its exit, attach gathers
// one replay, and listJSON returns the session table. Reading consumes lines, so a test that needs
// the spawned line must take it before calling collect.
std::string spawnLine(const std::string& id, const std::string& argvField, int cols = 0,
                      int rows = 0, const std::string& dir = "", const std::string& env = "") {
    return "spawn\t" + id + "\t" + std::to_string(cols) + "\t" + std::to_string(rows) + "\t" +
           argvField + "\t" + b64(dir) + "\t" + b64(env);
}

std::string argv(const std::vector<std::string>& a) {
    // The arguments become one JSON array before encoding, so blanks, quotes and tabs inside them
    // cannot break the tab-separated line.
    return b64(jsonStrings(a));
}

std::string sh(const std::string& script) {
    return argv({"sh", "-c", script});
}

// Everything the session sends up to its "exit": the output and the code.
struct ending {
    std::string output;
    // Stays empty when time runs out before an exit arrives, so comparing it with a number fails
    // instead of passing on a default 0.
    std::optional<long> code;
};

// Joins the decoded data in order of arrival. Lines of other sessions are dropped, so calling this
// while another session still matters loses that session's messages.
ending collect(host& h, const std::string& id, ms timeout = 5000ms) {
    ending e;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // Each wait gets only what is left of the total, so a steady flow of lines cannot stretch
        // the timeout.
        auto l = h.out.line(std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now()));
        if (!l) break;
        auto f = split(*l);
        if (f.size() < 3 || f[1] != id) continue;
        if (f[0] == "data") e.output += unb64(f[2]);
        if (f[0] == "exit") {
            e.code = std::stol(f[2]);
            break;
        }
    }
    return e;
}

// An empty string stands for a missing reply. It equals none of the tables the tests expect, so a
// silent host fails them.
std::string listJSON(host& h, const std::string& rid = "L") {
    h.send("list\t" + rid);
    auto l = h.out.msg("reply", rid);
    return l ? unb64(split(*l)[2]) : "";
}

TEST(Spawn, SpawnedComesFirstThenOutputThenExit) {
    host h;
    h.send(spawnLine("a", sh("echo hello")));
    auto first = h.out.line();
    ASSERT_TRUE(first);
    auto f = split(*first);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "spawned");
    EXPECT_EQ(f[1], "a");
    EXPECT_GT(std::stol(f[2]), 0);
    // The generation is eight lowercase hex digits; attach takes it back later to tell this
    // session from another under the same id.
    ASSERT_EQ(f[3].size(), 8u);
    EXPECT_EQ(f[3].find_first_not_of("0123456789abcdef"), std::string::npos);
    auto e = collect(h, "a");
    // The child writes a bare newline, which the terminal turns into carriage return and newline.
    EXPECT_EQ(e.output, "hello\r\n");
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(listJSON(h), R"({"mode":"local","sessions":{}})");
}

// A normal end reports the program's own status. Death by a signal has none and is reported as -1.
TEST(Spawn, ExitCodes) {
    host h;
    h.send(spawnLine("zero", sh("exit 0")));
    EXPECT_EQ(collect(h, "zero").code, 0);
    h.send(spawnLine("three", sh("exit 3")));
    EXPECT_EQ(collect(h, "three").code, 3);
    pid_t pid = h.spawn("sig", {"sleep", "100"});
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(collect(h, "sig").code, -1);
}

TEST(Spawn, AllOutputArrivesBeforeExit) {
    host h;
    // A child can end while its last bytes still sit in the terminal, so an exit sent on the
    // child's death alone would cut the output short.
    h.send(spawnLine("a", sh("head -c 300000 /dev/zero | tr '\\0' x; exit 7")));
    auto e = collect(h, "a", 10s);
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(e.output, std::string(300000, 'x'));
}

// stty prints rows before columns, so 120 by 40 is expected as "40 120". The sizes 0, 1 and -5
// give the default of 100 columns and 30 rows, while 2 by 2 is taken as given.
TEST(Spawn, WindowSizeDefaultsAndResize) {
    struct {
        int cols, rows;
        const char* want;
    } cases[] = {
        {0, 0, "30 100"}, {1, 1, "30 100"}, {-5, -5, "30 100"}, {2, 2, "2 2"}, {120, 40, "40 120"},
    };
    host h;
    for (auto& c : cases) {
        h.send(spawnLine("s", sh("stty size"), c.cols, c.rows));
        EXPECT_EQ(collect(h, "s").output, std::string(c.want) + "\r\n") << c.cols << "x" << c.rows;
    }
    // Each read holds the shell until a newline is written, so a resize sent before that newline
    // is handled by the time stty looks.
    ASSERT_GT(h.spawn("r", {"sh", "-c", "read a; stty size; read b; stty size"}, 80, 24), 0);
    h.send("resize\tr\t1\t50");        // too small: ignored
    h.send("resize\tr\t90\tabc");      // not a number: ignored
    h.send("write\tr\t" + b64("\n"));  // first stty
    // Had either bad resize been applied, even in part, its 50 rows or 90 columns would show here.
    auto out = h.dataUntil("r", [](auto& s) { return s.find("24 80\r\n") != std::string::npos; });
    ASSERT_TRUE(out);
    h.send("resize\tr\t120\t40");
    h.send("write\tr\t" + b64("\n"));
    EXPECT_TRUE(
        h.dataUntil("r", [](auto& s) { return s.find("40 120\r\n") != std::string::npos; }));
}

// The first three writes carry broken base64, no bytes and an unknown id. None of them may
// complete the read, which waits for the fourth.
TEST(Spawn, WriteReachesTheChildAndBadWritesDoNothing) {
    host h;
    ASSERT_GT(h.spawn("c", {"sh", "-c", "stty -echo; read a; echo got:$a"}), 0);
    h.send("write\tc\t!!notbase64");
    h.send("write\tc\t");
    h.send("write\tnobody\t" + b64("x\n"));
    h.send("write\tc\t" + b64("hi\n"));
    auto e = collect(h, "c");
    // Searched rather than compared whole, since the terminal echoes input that arrives before
    // stty has switched echo off.
    EXPECT_NE(e.output.find("got:hi"), std::string::npos) << e.output;
    EXPECT_EQ(e.output.find("notbase64"), std::string::npos);
}

// A refused spawn still clears its id: the sleep started before each case must die although no new
// session takes its place.
TEST(Spawn, BadCommandLinesAreRefusedAndEndTheEarlierSession) {
    const std::string cases[] = {
        b64("[]"), b64("null"), b64("{}"), b64("[1]"), b64("[\"a\"] x"), b64("\"sh\""), "", "%%%%",
    };
    host h;
    for (auto& c : cases) {
        pid_t old = h.spawn("a", {"sleep", "100"});
        ASSERT_GT(old, 0);
        h.send(spawnLine("a", c));
        EXPECT_EQ(h.out.msg("error", "a"), "error\ta\t" + b64("bad command")) << c;
        EXPECT_TRUE(eventually([&] { return !alive(old); }, 1000ms));
        EXPECT_EQ(listJSON(h), R"({"mode":"local","sessions":{}})");
    }
}

TEST(Spawn, StartFailuresAreReportedAndLeaveNothing) {
    host h;
    // The answered init proves that the host is up, so the descriptor count taken next is a
    // settled baseline for the leak check at the end.
    h.send("init\t0");
    ASSERT_TRUE(h.out.msg("reply", "0"));
    int fds = fdCount(h.pid());
    h.send(spawnLine("a", argv({"no-such-program-xyz"})));
    EXPECT_EQ(
        h.out.msg("error", "a"),
        "error\ta\t" + b64("exec: \"no-such-program-xyz\": executable file not found in $PATH"));
    // The explicit length of 5 keeps the NUL and the y; without it the string would stop at "A=x".
    h.send(spawnLine("b", argv({"true"}), 0, 0, "", std::string("A=x\0y", 5)));
    EXPECT_EQ(h.out.msg("error", "b"),
              "error\tb\t" + b64("exec: environment variable contains NUL"));
    // This file exists but may not be executed, so the error carries the system's words. The check
    // below leaves out the first letter to accept either capitalisation.
    h.send(spawnLine("c", argv({"/etc/passwd"})));
    auto l = h.out.msg("error", "c");
    ASSERT_TRUE(l);
    EXPECT_NE(unb64(split(*l)[2]).find("ermission denied"), std::string::npos);
    EXPECT_EQ(listJSON(h), R"({"mode":"local","sessions":{}})");
    EXPECT_EQ(fdCount(h.pid()), fds);
    EXPECT_TRUE(childrenOf(h.pid()).empty());
}

// The host's HOME is a fresh folder, so a fallback cannot be mistaken for the folder the tests run
// in. pwd -P prints physical paths, which is why starting in link is expected to show dir.
TEST(Spawn, FolderFallsBackToHome) {
    tempDir home, work;
    ::mkdir((work / "dir").c_str(), 0755);
    writeFileText(work / "file", "x");
    ::symlink((work / "dir").c_str(), (work / "link").c_str());
    std::vector<std::string> env{"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
    host h({}, env);
    struct {
        std::string dir, want;
    } cases[] = {
        {"", home.path()},
        {work / "missing", home.path()},
        {work / "file", home.path()},
        {work / "dir", work / "dir"},
        {work / "link", work / "dir"},
    };
    for (auto& c : cases) {
        h.send(spawnLine("p", argv({"pwd", "-P"}), 0, 0, c.dir));
        EXPECT_EQ(collect(h, "p").output, c.want + "\r\n") << c.dir;
    }
}

// The host's TERM=dumb is replaced, LANG is supplied, and the entries of the spawn command,
// separated by newlines, win over the host's own: X=1 becomes empty and Y is added, hence the
// empty third field.
TEST(Spawn, ChildEnvironmentAndDescriptors) {
    host h({}, {"PATH=/usr/bin:/bin", "HOME=/tmp", "TERM=dumb", "X=1"});
    h.send(spawnLine("e", sh("echo $TERM,$LANG,$X,$Y"), 0, 0, "", "Y=2\nX="));
    EXPECT_EQ(collect(h, "e").output, "xterm-256color,en_US.UTF-8,,2\r\n");
    // Only the terminal as 0, 1, 2 and ls's own directory descriptor.
    h.send(spawnLine("fds", argv({"ls", "/proc/self/fd"})));
    auto out = collect(h, "fds").output;
    EXPECT_EQ(out, "0  1  2  3\r\n");
}

// The shell prints the id of its background sleep so that both processes can be watched.
// Signalling the shell alone would leave the sleep running.
TEST(Kill, HangsUpTheGroupAndSendsNoExit) {
    host h;
    h.send(spawnLine("k", sh("sleep 100 & echo $!; wait")));
    auto spawned = h.out.msg("spawned", "k");
    ASSERT_TRUE(spawned);
    pid_t child = std::stoi(split(*spawned)[2]);
    auto out = h.dataUntil("k", [](auto& s) { return s.find("\r\n") != std::string::npos; });
    ASSERT_TRUE(out);
    // Conversion stops at the carriage return, leaving just the digits before it.
    pid_t grandchild = std::stoi(*out);
    auto t0 = std::chrono::steady_clock::now();
    h.send("kill\tk");
    EXPECT_TRUE(eventually([&] { return !alive(child) && !alive(grandchild); }, 1000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);  // the hang-up, not the hard kill
    EXPECT_TRUE(h.out.quiet(2000ms)) << h.out.skipped.back();
    EXPECT_EQ(listJSON(h), R"({"mode":"local","sessions":{}})");
    h.send("kill\tk");  // nothing left: nothing happens
    h.send("init\t1");
    // Taking the next line without a search shows that the second kill printed nothing before this
    // reply.
    EXPECT_EQ(h.out.line(), "reply\t1\tb2s=");
}

// The shell must still live one second after the kill and be gone within two more, which puts the
// hard kill roughly 1 to 3 seconds after the command.
TEST(Kill, HardKillFollowsForAChildThatIgnoresTheHangUp) {
    host h;
    h.send(spawnLine("k", sh("trap '' HUP; echo ready; while :; do sleep 0.05; done")));
    ASSERT_TRUE(h.dataUntil("k", [](auto& s) { return s.find("ready") != std::string::npos; }));
    // dataUntil has already read past the spawned line, so it is looked up among the skipped ones.
    auto spawned = std::find_if(h.out.skipped.begin(), h.out.skipped.end(),
                                [](auto& l) { return l.rfind("spawned\tk", 0) == 0; });
    ASSERT_NE(spawned, h.out.skipped.end());
    pid_t pid = std::stoi(split(*spawned)[2]);
    h.send("kill\tk");
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(eventually([&] { return !alive(pid); }, 2000ms));
}

// The new generation matters to a client that still holds the old one: its offset counts bytes of
// the replaced session and must not be applied to this one.
TEST(Spawn, SameIdReplacesTheRunningSessionWithoutExit) {
    host h;
    h.send(spawnLine("a", argv({"sleep", "100"})));
    auto first = split(*h.out.msg("spawned", "a"));
    h.send(spawnLine("a", argv({"sleep", "100"})));
    auto second = split(*h.out.msg("spawned", "a"));
    EXPECT_NE(first[3], second[3]);
    pid_t oldPid = std::stoi(first[2]);
    EXPECT_TRUE(eventually([&] { return !alive(oldPid); }, 1000ms));
    EXPECT_TRUE(h.out.quiet(500ms));
    auto json = listJSON(h);
    EXPECT_EQ(json, R"({"mode":"local","sessions":{"a":{"gen":")" + second[3] + R"(","pid":)" +
                        second[2] + R"(,"exited":false,"owned":false}}})");
}

// Output of exactly n bytes of a repeated pattern, then silence.
std::string produce(size_t n) {
    // The final sleep keeps the session alive and silent, so offsets stay fixed while a test
    // attaches repeatedly.
    return sh("head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x; exec sleep 100");
}

// pieces holds the decoded size of each data message and bytes their joined content, so splitting
// and content can be checked apart.
struct attachReply {
    std::string attached;
    std::vector<size_t> pieces;
    std::string bytes;
};

// The init acts as an end mark: its reply comes after the whole replay. Without it, an empty
// replay could be told from a slow one only by waiting.
attachReply attach(host& h, const std::string& id, const std::string& gen, const std::string& off) {
    h.send("attach\t" + id + "\t" + gen + "\t" + off);
    h.send("init\tdone");
    attachReply r;
    while (auto l = h.out.line()) {
        if (*l == "reply\tdone\tb2s=") break;
        auto f = split(*l);
        if (f[0] == "attached") r.attached = *l;
        if (f[0] == "data" && f[1] == id) {
            auto b = unb64(f[2]);
            r.pieces.push_back(b.size());
            r.bytes += b;
        }
    }
    return r;
}

// An offset counts bytes since the session began: of 100000 written, 100000 replays nothing and
// 99000 the last 1000. A wrong generation, even a prefix of the right one, voids the offset and
// replays from 0; so does an offset that is not a number, is negative or lies past the end.
TEST(Attach, ReplaysFromTheOffsetOrEverythingForAnotherGeneration) {
    host h;
    h.send(spawnLine("a", produce(100000)));
    auto sp = split(*h.out.msg("spawned", "a"));
    std::string pid = sp[2], gen = sp[3];
    // All output must be in before the first attach, or fresh bytes would mix with the replay and
    // change the counts.
    ASSERT_TRUE(h.dataUntil("a", [](auto& s) { return s.size() >= 100000; }));

    auto r = attach(h, "a", gen, "100000");
    EXPECT_EQ(r.attached, "attached\ta\t" + pid + "\t" + gen + "\t100000");
    EXPECT_TRUE(r.pieces.empty());

    r = attach(h, "a", gen, "99000");
    EXPECT_EQ(r.attached, "attached\ta\t" + pid + "\t" + gen + "\t99000");
    EXPECT_EQ(r.bytes, std::string(1000, 'x'));

    for (std::string wrong : {std::string(), std::string("00000000"), gen.substr(0, 7)}) {
        r = attach(h, "a", wrong, "99000");
        EXPECT_EQ(r.attached, "attached\ta\t" + pid + "\t" + gen + "\t0");
        // 49152 + 49152 + 1696 = 100000: full messages first, then the rest.
        EXPECT_EQ(r.pieces, (std::vector<size_t>{49152, 49152, 1696}));
    }
    for (std::string off : {"abc", "-5", "200000", "0"}) {
        r = attach(h, "a", gen, off);
        EXPECT_EQ(r.attached, "attached\ta\t" + pid + "\t" + gen + "\t0") << off;
        EXPECT_EQ(r.bytes.size(), 100000u);
    }
    h.send("attach\tnobody\t\t0");
    EXPECT_EQ(h.out.line(), "noattach\tnobody");
}

TEST(Attach, ReplayAfterMoreThanTheRingHoldsStartsAtTheOldestRetainedByte) {
    // The ring keeps the last 2097152 bytes. Of these 3145745 the first 1048593 are gone, so a
    // request for offset 0 is answered with 1048593, which tells the client where its bytes begin.
    const size_t total = 3 * 1024 * 1024 + 17;
    host h;
    h.send(spawnLine("a", produce(total)));
    auto sp = split(*h.out.msg("spawned", "a"));
    ASSERT_TRUE(h.dataUntil(
        "a", [&](auto& s) { return s.size() >= total; }, 20s));
    auto r = attach(h, "a", sp[3], "0");
    EXPECT_EQ(r.attached,
              "attached\ta\t" + sp[2] + "\t" + sp[3] + "\t" + std::to_string(total - 2097152));
    EXPECT_EQ(r.bytes.size(), 2097152u);
}

// A session without an owner still takes writes, so the newline ends the child after the release.
// The exit code waits in the table until an attach collects it, and then the entry goes.
TEST(Attach, ExitWhileUnownedIsKeptAndDeliveredOnce) {
    host h;
    ASSERT_GT(h.spawn("a", {"sh", "-c", "read x; echo bye; exit 5"}), 0);
    h.send("release\ta");
    h.send("write\ta\t" + b64("\n"));
    EXPECT_TRUE(
        eventually([&] { return listJSON(h).find("\"exited\":true") != std::string::npos; }));
    // listJSON has read past what was sent so far, so an exit that went out early would be among
    // the skipped lines.
    EXPECT_TRUE(std::none_of(h.out.skipped.begin(), h.out.skipped.end(),
                             [](auto& l) { return l.rfind("exit\t", 0) == 0; }));
    h.send("attach\ta\t\t0");
    auto att = h.out.msg("attached", "a");
    ASSERT_TRUE(att);
    auto e = collect(h, "a");
    EXPECT_NE(e.output.find("bye"), std::string::npos);
    EXPECT_EQ(e.code, 5);
    EXPECT_EQ(listJSON(h), R"({"mode":"local","sessions":{}})");
    h.send("attach\ta\t\t0");
    EXPECT_EQ(h.out.msg("noattach"), "noattach\ta");
}

TEST(Kill, NeverSignalsAStrangerForASessionThatEndedLongAgo) {
    // The ended child stays unreaped while its session may still be killed, so
    // its process id (the group id kill signals) cannot be handed out again.
    host h;
    pid_t pid = h.spawn("a", {"sh", "-c", "read x; exit 5"});
    ASSERT_GT(pid, 0);
    // Releasing first keeps the ended session in the table; with an owner the exit would be
    // delivered and the entry removed before the kill.
    h.send("release\ta");
    h.send("write\ta\t" + b64("\n"));
    EXPECT_TRUE(
        eventually([&] { return listJSON(h).find("\"exited\":true") != std::string::npos; }));
    EXPECT_TRUE(zombie(pid));
    h.send("kill\ta");
    // Reaped once the hard kill has been sent.
    EXPECT_TRUE(eventually([&] { return !zombie(pid); }, 3000ms));
    EXPECT_TRUE(childrenOf(h.pid()).empty());
}

TEST(Write, AChildThatNeverReadsDoesNotFreezeLaterCommands) {
    host h;
    pid_t pid = h.spawn("w", {"sleep", "100"});
    ASSERT_GT(pid, 0);
    // Sent eight times this makes 2 MiB, far more than a terminal accepts while nobody reads. A
    // host that waited for room would never reach the init.
    std::string big = b64(std::string(256 * 1024, 'z'));
    for (int i = 0; i < 8; i++)
        h.send("write\tw\t" + big);
    h.send("init\t1");
    EXPECT_EQ(h.out.msg("reply", "1", 2000ms), "reply\t1\tb2s=");
    h.send("kill\tw");
    EXPECT_TRUE(eventually([&] { return !alive(pid); }, 1000ms));
    h.send("init\t2");
    EXPECT_EQ(h.out.msg("reply", "2", 2000ms), "reply\t2\tb2s=");
}

TEST(Write, LargeWritesArriveWholeAndInOrder) {
    tempDir d;
    host h;
    std::string file = d / "got";
    // Raw mode must be set before the data arrives, since a terminal in line mode would hold back
    // bytes without a newline; hence the wait for "ready". The half-second sleep lets the writes
    // pile up unread.
    ASSERT_GT(h.spawn("w", {"sh", "-c",
                            "stty raw -echo; echo ready; sleep 0.5; head -c 600000 > " + file +
                                "; echo done"}),
              0);
    ASSERT_TRUE(h.dataUntil("w", [](auto& s) { return s.find("ready") != std::string::npos; }));
    std::string expect;
    for (int i = 0; i < 6; i++) {
        // One letter per chunk, a to f, so a lost or swapped chunk changes the file. Six chunks
        // make the 600000 bytes head waits for.
        std::string chunk(100000, char('a' + i));
        expect += chunk;
        h.send("write\tw\t" + b64(chunk));
    }
    h.send("init\t1");
    EXPECT_EQ(h.out.msg("reply", "1", 2000ms), "reply\t1\tb2s=");
    ASSERT_TRUE(h.dataUntil(
        "w", [](auto& s) { return s.find("done") != std::string::npos; }, 10s));
    EXPECT_EQ(readFileText(file), expect);
}

TEST(Quit, EndsEverySessionButNotLocalMode) {
    host h;
    pid_t a = h.spawn("a", {"sleep", "100"});
    pid_t b = h.spawn("b", {"sleep", "100"});
    h.send("quit");
    EXPECT_EQ(listJSON(h), R"({"mode":"local","sessions":{}})");
    EXPECT_TRUE(eventually([&] { return !alive(a) && !alive(b); }, 1000ms));
    h.send("init\t1");
    EXPECT_EQ(h.out.msg("reply", "1"), "reply\t1\tb2s=");
}

TEST(LocalEnd, ClosingInputHangsUpEverySessionAndExits) {
    host h;
    pid_t a = h.spawn("a", {"sleep", "100"});
    // The sleep runs in the background because a shell delays a trap until its foreground command
    // ends, whereas a signal interrupts wait at once.
    h.send(spawnLine("b", sh("trap 'echo hup > /dev/null; exit 0' HUP; sleep 100 & wait")));
    ASSERT_TRUE(h.out.msg("spawned", "b"));
    auto t0 = std::chrono::steady_clock::now();
    h.closeIn();
    EXPECT_EQ(h.wait(3000ms), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 180ms);
    EXPECT_LT(took, 1400ms);
    EXPECT_TRUE(eventually([&] { return !alive(a); }, 1000ms));
}

TEST(LocalEnd, ChildrenThatIgnoreTheHangUpAreKilledBeforeTheHostExits) {
    host h;
    std::vector<pid_t> pids;
    for (int i = 0; i < 100; i++) {
        // An ignored signal stays ignored across exec, so each sleep itself outlives the hang-up
        // and needs the hard kill.
        pid_t p = h.spawn("h" + std::to_string(i), {"sh", "-c", "trap '' HUP; exec sleep 100"});
        ASSERT_GT(p, 0);
        pids.push_back(p);
    }
    h.closeIn();
    EXPECT_EQ(h.wait(5000ms), 0);
    EXPECT_TRUE(eventually(
        [&] { return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return alive(p); }); },
        2000ms));
}

TEST(Lifetime, NoZombiesOrDescriptorsLeftAfterManySessions) {
    host h;
    h.send("init\t0");
    ASSERT_TRUE(h.out.msg("reply", "0"));
    int fds = fdCount(h.pid());
    // Each round takes both ways out, one child ending by itself and one killed, so a leak on
    // either path adds up over thirty rounds.
    for (int i = 0; i < 30; i++) {
        std::string id = "s" + std::to_string(i);
        h.send(spawnLine(id, argv({"true"})));
        ASSERT_EQ(collect(h, id).code, 0);
        ASSERT_GT(h.spawn("k" + std::to_string(i), {"sleep", "100"}), 0);
        h.send("kill\tk" + std::to_string(i));
    }
    EXPECT_TRUE(eventually([&] { return childrenOf(h.pid()).empty(); }, 4000ms));
    EXPECT_TRUE(eventually([&] { return fdCount(h.pid()) == fds; }, 2000ms));
}

// One loop serves every session: 500 idle sessions and a query that starts
// the workers leave the host with at most four threads, and one per child
// where the system has no process descriptors (its waiter).
TEST(Lifetime, FiveHundredIdleSessionsNeedAtMostFourThreads) {
    host h;
    std::string batch;
    for (int i = 0; i < 500; i++)
        batch += spawnLine("i" + std::to_string(i), argv({"sleep", "1000"})) + "\n";
    h.sendRaw(batch);
    for (int i = 0; i < 500; i++)
        ASSERT_TRUE(h.out.msg("spawned", "i" + std::to_string(i), 20000ms)) << i;
    h.send("procs\tP");
    h.send("findfile\tF\t" + b64("nothing-here") + "\t0\t0\t0\t");
    // The two replies come in either order.
    std::set<std::string> replies;
    for (int i = 0; i < 2; i++) {
        auto l =
            h.out.until([](const std::string& l) { return l.rfind("reply\t", 0) == 0; }, 20000ms);
        ASSERT_TRUE(l);
        replies.insert(split(*l)[1]);
    }
    EXPECT_EQ(replies, (std::set<std::string>{"P", "F"}));
    EXPECT_LE(threadCount(h.pid()), 4 + (th::portableBuild ? 500 : 0));
}

// owned is false both for a, which nobody holds after the release, and for b, which the asker
// itself holds. Names come out sorted, not in order of spawning, and <, & and > are escaped in the
// JSON.
TEST(List, ReportsOwnershipRelativeToTheAsker) {
    host h;
    h.send(spawnLine("b<&>", argv({"sleep", "100"})));
    auto b = split(*h.out.msg("spawned", "b<&>"));
    h.send(spawnLine("a", argv({"sleep", "100"})));
    auto a = split(*h.out.msg("spawned", "a"));
    h.send("release\ta");
    h.send("release\tnobody");
    EXPECT_EQ(listJSON(h, "x"),
              R"({"mode":"local","sessions":{"a":{"gen":")" + a[3] + R"(","pid":)" + a[2] +
                  R"(,"exited":false,"owned":false},"b\u003c\u0026\u003e":{"gen":")" + b[3] +
                  R"(","pid":)" + b[2] + R"(,"exited":false,"owned":false}}})");
}

}  // namespace
