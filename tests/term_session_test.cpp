// The client end to end, inside tmux as the outer terminal: attach, detach,
// replay and repaint, resizing, exit codes, ls/new/kill, two clients, the
// relay dying or being replaced, signals, and the modes it resets.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "screen.h"
#include "term_tmux.h"
#include "testkit/discovery.h"
#include "tty.h"

namespace {

using namespace std::chrono_literals;
using tt::clearOuter;
using tt::clientPid;
using tt::clientRun;
using tt::relayPid;
using tt::rows;

// A file of n numbered lines, each padded to width characters.
std::string numberedFile(const tt::dataDir& d, int n, size_t width) {
    std::string path = d.file("lines.txt");
    std::ofstream f(path);
    for (int i = 1; i <= n; i++) {
        std::string l = "line-" + std::to_string(i) + " ";
        l.resize(width, 'x');
        f << l << "\n";
    }
    return path;
}

// The outer terminal has none of the modes a full-screen program turns on.
void expectOuterRestored(tt::outer& t, const std::string& target = "") {
    EXPECT_EQ(t.format("#{alternate_on}", target), "0");
    EXPECT_EQ(t.format("#{keypad_cursor_flag}#{keypad_flag}", target), "00");
    EXPECT_EQ(t.format("#{cursor_flag}", target), "1");
    EXPECT_EQ(t.format("#{mouse_any_flag}", target), "0");
}

TEST(TermSession, DetachKeepsTheSessionAndAttachShowsItsOutputAgain) {
    tt::dataDir d;
    tt::outer t(d);
    clientRun first(t, d, "");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    t.line("echo $((6*7))x");
    ASSERT_TRUE(t.waitFor("42x")) << t.screen();
    t.detachKey();
    ASSERT_TRUE(t.waitFor("[detached from main]")) << t.screen();
    ASSERT_TRUE(t.waitFor(first.status(0))) << t.screen();
    EXPECT_TRUE(t.waitFor(first.same())) << t.screen();
    expectOuterRestored(t);

    auto ls = tt::ostrel(d.path(), {"ls"});
    EXPECT_EQ(ls.code(), 0);
    EXPECT_TRUE(std::regex_search(ls.out, std::regex("\nmain +[0-9]+ +running +no "))) << ls.out;

    clearOuter(t);
    clientRun again(t, d, "attach");
    EXPECT_TRUE(t.waitFor("42x")) << t.screen();
    t.line("exit 3");
    EXPECT_TRUE(t.waitFor("[main exited with 3]")) << t.screen();
    EXPECT_TRUE(t.waitFor(again.status(3))) << t.screen();
    EXPECT_TRUE(t.waitFor(again.same())) << t.screen();
    EXPECT_EQ(tt::ostrel(d.path(), {"ls"}).out, "no sessions\n");
}

// Full-screen programs drawn for a 100-column terminal are attached from a
// 60-column one: the replay alone would leave their lines cut and shifted,
// the forced repaint draws them for the new size.
TEST(TermSession, FullScreenProgramsRepaintAfterAttach) {
    for (std::string program : {"vi", "less"}) {
        SCOPED_TRACE(program);
        tt::dataDir d;
        tt::outer t(d);
        std::string file = numberedFile(d, 200, 90);
        clientRun first(t, d, "new fs -- " + program + " " + file);
        ASSERT_TRUE(t.waitFor("line-20 xxx", 15000ms)) << t.screen();
        t.detachKey();
        ASSERT_TRUE(t.waitFor(first.status(0))) << t.screen();
        EXPECT_TRUE(t.waitFor(first.same())) << t.screen();
        expectOuterRestored(t);

        t.resize(60, 20);
        clearOuter(t);
        clientRun again(t, d, "a fs");
        // At 60 columns every 90-character line takes two rows.
        bool repainted = t.waitUntil([](const std::string& s) {
            auto r = rows(s);
            return r.size() >= 20 && r[0].rfind("line-1 x", 0) == 0 &&
                   r[2].rfind("line-2 x", 0) == 0 && r[4].rfind("line-3 x", 0) == 0;
        });
        EXPECT_TRUE(repainted) << t.screen();
        t.detachKey();
        EXPECT_TRUE(t.waitFor(again.status(0))) << t.screen();
        expectOuterRestored(t);
    }
}

// At the same size, after more output than the ring keeps: the replay no
// longer holds the program's first full drawing, so only the repaint brings
// it back.
TEST(TermSession, AProgramRepaintsWhenTheRingNoLongerHoldsItsScreen) {
    tt::dataDir d;
    tt::outer t(d);
    std::string script = d.file("draw.sh");
    th::writeFileText(script,
                      "draw() { printf '\\033[H\\033[2Jtitle-%s\\n' \"$(stty size)\"; }\n"
                      "trap draw WINCH\n"
                      "draw\n"
                      "i=0\n"
                      "while [ $i -lt 25000 ]; do\n"
                      "    printf '\\033[5;1Hfiller-%090d' $i\n"
                      "    i=$((i+1))\n"
                      "done\n"
                      "printf '\\n%sready\\n' $((40+2))\n"
                      "while :; do sleep 0.1; done\n");
    clientRun first(t, d, "new w -- sh " + script);
    ASSERT_TRUE(t.waitFor("42ready", 30000ms)) << t.screen();
    EXPECT_TRUE(t.waitFor("title-30 100")) << t.screen();
    t.detachKey();
    ASSERT_TRUE(t.waitFor(first.status(0))) << t.screen();

    clearOuter(t);
    clientRun again(t, d, "a w");
    EXPECT_TRUE(t.waitFor("title-30 100")) << t.screen();
    t.detachKey();
    EXPECT_TRUE(t.waitFor(again.status(0))) << t.screen();
}

TEST(TermSession, ASessionIsNotAttachedFromInsideItself) {
    tt::dataDir d;
    tt::outer t(d);
    clientRun run(t, d, "");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    t.line("ostrel; echo in:$?:");
    EXPECT_TRUE(t.waitFor("ostrel: already inside session main")) << t.screen();
    EXPECT_TRUE(t.waitFor("in:1:")) << t.screen();
    // Another session is attached from inside only when asked to, with a
    // detach key of its own: the outer client takes ^\.
    t.line("ostrel new other -- true; echo in:$?:");
    EXPECT_TRUE(t.waitFor("give -f to nest anyway (^] then detaches other")) << t.screen();
    EXPECT_TRUE(t.waitFor("in:1:")) << t.screen();
    t.line("ostrel new -f other -- sh -c 'echo $((6*7))x; exit 5'; echo in:$?:");
    EXPECT_TRUE(t.waitFor("[other exited with 5]")) << t.screen();
    // Said before the nested session took the whole window: above it.
    EXPECT_NE((t.history() + t.screen()).find("nested in session main: ^] detaches other"),
              std::string::npos)
        << t.history() << t.screen();
    EXPECT_TRUE(t.waitFor("in:5:")) << t.screen();
    t.detachKey();
    EXPECT_TRUE(t.waitFor(run.status(0))) << t.screen();
}

TEST(TermSession, ResizingTheOuterTerminalReachesTheSession) {
    tt::dataDir d;
    tt::outer t(d);
    clientRun run(t, d, "new r");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    t.line("stty size");
    EXPECT_TRUE(t.waitFor("30 100")) << t.screen();
    t.resize(90, 25);
    t.line("stty size");
    EXPECT_TRUE(t.waitFor("25 90")) << t.screen();
    t.detachKey();
    EXPECT_TRUE(t.waitFor(run.status(0))) << t.screen();
}

TEST(TermSession, LsNewAndKillWorkOnNamedSessions) {
    tt::dataDir d;
    tt::outer t(d);
    clientRun a(t, d, "new a");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    t.line("cd /usr && sleep 300");
    th::eventually(
        [&] { return tt::ostrel(d.path(), {"ls"}).out.find("sleep 300") != std::string::npos; });
    t.detachKey();
    ASSERT_TRUE(t.waitFor(a.status(0))) << t.screen();

    auto ls = tt::ostrel(d.path(), {"ls"});
    EXPECT_TRUE(std::regex_search(
        ls.out, std::regex("^NAME +PID +STATE +ATTACHED +SIZE +AGE +FOLDER +RUNNING\na +[0-9]+ "
                           "+running +no +[0-9]+x[0-9]+ +[0-9]+[smhd] +/usr +sleep 300\n$")))
        << ls.out;

    clientRun dup(t, d, "new a");
    EXPECT_TRUE(t.waitFor(dup.status(1))) << t.screen();
    EXPECT_TRUE(t.waitFor("session a exists already")) << t.screen();
    EXPECT_TRUE(t.waitFor(dup.same())) << t.screen();

    clientRun bad(t, d, "new b -- no-such-program-here");
    EXPECT_TRUE(
        t.waitFor("ostrel: cannot start b: exec: \"no-such-program-here\": executable file "
                  "not found in $PATH"))
        << t.screen();
    EXPECT_TRUE(t.waitFor(bad.status(1))) << t.screen();
    EXPECT_TRUE(t.waitFor(bad.same())) << t.screen();

    auto k = tt::ostrel(d.path(), {"kill", "a"});
    EXPECT_EQ(k.code(), 0) << k.out;
    EXPECT_EQ(tt::ostrel(d.path(), {"ls"}).out, "no sessions\n");
    auto again = tt::ostrel(d.path(), {"kill", "a"});
    EXPECT_EQ(again.code(), 1);
    EXPECT_EQ(again.out, "ostrel: no session a (see ostrel ls)\n");

    // A command that ends while nobody is attached keeps its code for the next attach.
    clientRun e(t, d, "new e -- sh -c 'echo $((40+2))started; sleep 1; exit 4'");
    ASSERT_TRUE(t.waitFor("42started", 15000ms)) << t.screen();
    t.detachKey();
    ASSERT_TRUE(t.waitFor(e.status(0))) << t.screen();
    EXPECT_TRUE(th::eventually(
        [&] {
            return std::regex_search(
                tt::ostrel(d.path(), {"ls"}).out,
                std::regex("\ne +[0-9]+ +exited [0-9]+ +no +[0-9]+x[0-9]+ +[0-9]+[smhd] +- +"));
        },
        5000ms));
    clientRun collect(t, d, "a e");
    EXPECT_TRUE(t.waitFor("[e exited with 4]")) << t.screen();
    EXPECT_TRUE(t.waitFor(collect.status(4))) << t.screen();
}

TEST(TermSession, QuitAsksThenEndsTheServiceAndItsSessions) {
    tt::dataDir d;
    tt::outer t(d);
    std::string second = t.newWindow();
    clientRun attached(t, d, "", second);
    ASSERT_TRUE(t.waitFor("inner$", 15000ms, second)) << t.screen(second);
    pid_t service = std::stoi(std::regex_replace(th::readFileText(d.path() + "/host.json"),
                                                 std::regex(R"(.*"pid":([0-9]+).*)"), "$1"));
    ASSERT_TRUE(th::alive(service));

    clientRun no(t, d, "quit");
    EXPECT_TRUE(t.waitFor("End the service and its 1 session? [y/N]")) << t.screen();
    t.line("n");
    EXPECT_TRUE(t.waitFor("nothing ended")) << t.screen();
    EXPECT_TRUE(t.waitFor(no.status(0))) << t.screen();
    EXPECT_TRUE(th::alive(service));

    auto asked = tt::ostrel(d.path(), {"quit"});
    EXPECT_EQ(asked.code(), 1);
    EXPECT_NE(asked.out.find("-y"), std::string::npos) << asked.out;

    clientRun yes(t, d, "quit");
    EXPECT_TRUE(t.waitFor("[y/N]")) << t.screen();
    t.line("y");
    EXPECT_TRUE(t.waitFor(yes.status(0))) << t.screen();
    EXPECT_TRUE(th::eventually([&] { return !th::alive(service); }, 5000ms));
    EXPECT_TRUE(t.waitFor("[main ended with the service]", 10000ms, second)) << t.screen(second);
    EXPECT_TRUE(t.waitFor(attached.status(1), 10000ms, second)) << t.screen(second);
    EXPECT_EQ(tt::ostrel(d.path(), {"ls"}).out, "no sessions\n");
    EXPECT_EQ(tt::ostrel(d.path(), {"quit", "-y"}).out, "no service running\n");
}

TEST(TermSession, AKilledSessionEndsItsClient) {
    tt::dataDir d;
    tt::outer t(d);
    clientRun run(t, d, "new k");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    auto k = tt::ostrel(d.path(), {"kill", "k"});
    EXPECT_EQ(k.code(), 0) << k.out;
    // The host tells the client at once; no check of the list is waited for.
    EXPECT_TRUE(t.waitFor("[k was killed]", th::slack(1000ms))) << t.screen();
    EXPECT_TRUE(t.waitFor(run.status(1))) << t.screen();
    EXPECT_TRUE(t.waitFor(run.same())) << t.screen();
}

TEST(TermSession, ASecondClientTakesTheSessionOver) {
    tt::dataDir d;
    tt::outer t(d);
    std::string second = t.newWindow();
    clientRun one(t, d, "");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    t.line("echo $((6*7))x");
    ASSERT_TRUE(t.waitFor("42x")) << t.screen();
    clientRun two(t, d, "attach main", second);
    EXPECT_TRUE(t.waitFor("[main attached elsewhere]")) << t.screen();
    EXPECT_TRUE(t.waitFor(one.status(0))) << t.screen();
    EXPECT_TRUE(t.waitFor(one.same())) << t.screen();
    EXPECT_TRUE(t.waitFor("42x", 5000ms, second)) << t.screen(second);
    t.line("echo $((7*8))y", second);
    EXPECT_TRUE(t.waitFor("56y", 5000ms, second)) << t.screen(second);
    t.detachKey(second);
    EXPECT_TRUE(t.waitFor(two.status(0), 5000ms, second)) << t.screen(second);
}

// Without a service the client's host is the relay child serving it alone:
// when that is killed, the client ends with the terminal restored.
TEST(TermSession, AKilledRelayEndsTheClientWithTheTerminalRestored) {
    tt::dataDir d;
    tt::outer t(d);
    std::string file = numberedFile(d, 50, 20);
    clientRun run(t, d, "-d /proc/forbidden new v -- vi " + file);
    ASSERT_TRUE(t.waitFor("line-20 xxx", 15000ms)) << t.screen();
    EXPECT_EQ(t.format("#{alternate_on}"), "1");
    pid_t relay = relayPid(clientPid(t));
    ASSERT_GT(relay, 0);
    ::kill(relay, SIGKILL);
    EXPECT_TRUE(t.waitFor("ostrel: lost the connection to the host")) << t.screen();
    EXPECT_TRUE(t.waitFor(run.status(1))) << t.screen();
    EXPECT_TRUE(t.waitFor(run.same())) << t.screen();
    expectOuterRestored(t);
}

// A local client talks to its service over a connection of its own, with no
// relay child. An upgrade in place, to another build and back, keeps that
// connection and the session on it; a service that dies is started again by
// the client's reconnect, which finds the session gone with it.
TEST(TermSession, ALocalClientHasNoRelayAndKeepsItsConnectionThroughUpgrades) {
    tt::dataDir d;
    tt::outer t(d);
    clientRun run(t, d, "new w");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    pid_t client = clientPid(t);
    ASSERT_GT(client, 0);
    EXPECT_TRUE(th::childrenOf(client).empty());
    auto service = kit::readDiscovery(d.path());
    ASSERT_TRUE(service && service->pid > 0);

    int n = 0;
    for (std::string program : {OSTREL_HOST_B, OSTREL_HOST_BIN}) {
        SCOPED_TRACE(program);
        auto up = th::runProgram({program, "--upgrade", d.path()}, th::slack(30000ms));
        EXPECT_EQ(up.status, 0) << up.out << up.err;
        EXPECT_NE(up.out.find("every session kept"), std::string::npos) << up.out;
        n++;
        t.line("echo $((" + std::to_string(n) + "*111))z");
        EXPECT_TRUE(t.waitFor(std::to_string(n * 111) + "z")) << t.screen();
        EXPECT_TRUE(th::childrenOf(client).empty());
        auto now = kit::readDiscovery(d.path());
        EXPECT_TRUE(now && now->pid == service->pid);
    }
    EXPECT_EQ(t.screen().find("connection lost"), std::string::npos) << t.screen();

    // A service killed outright is replaced by its keeper with the session
    // kept: the client reconnects to the new one and goes on.
    ::kill(service->pid, SIGKILL);
    EXPECT_TRUE(th::eventually(
        [&] {
            auto again = kit::readDiscovery(d.path());
            return again && again->pid != service->pid && th::alive(again->pid);
        },
        th::slack(5000ms)));
    bool typed = false;
    for (int i = 0; i < 10 && !typed; i++) {
        t.line("echo $((7*111))z");
        typed = t.waitFor("777z", th::slack(1000ms));
    }
    EXPECT_TRUE(typed) << t.screen();
    EXPECT_EQ(t.screen().find("is gone"), std::string::npos) << t.screen();
}

TEST(TermSession, SignalsEndTheClientWithTheTerminalRestored) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        tt::dataDir d;
        tt::outer t(d);
        std::string file = numberedFile(d, 50, 20);
        clientRun run(t, d, "new s -- vi " + file);
        ASSERT_TRUE(t.waitFor("line-20 xxx", 15000ms)) << t.screen();
        pid_t client = clientPid(t);
        ASSERT_GT(client, 0);
        ::kill(client, sig);
        EXPECT_TRUE(t.waitFor(run.status(128 + sig))) << t.screen();
        EXPECT_TRUE(t.waitFor(run.same())) << t.screen();
        expectOuterRestored(t);
        EXPECT_NE(tt::ostrel(d.path(), {"ls"}).out.find("\ns "), std::string::npos);
    }
}

// A relay command that runs the local host without exec: when the host is
// killed the command exits with a status, which the client takes for a lost
// connection and resumes from the byte it had reached.
TEST(TermSession, RelayCommandCarriesTheProtocolAndResumesAfterALostConnection) {
    tt::dataDir d;
    tt::outer t(d);
    std::string starts = d.file("starts");
    // "; true" keeps sh from running the host in its own place.
    std::string relay =
        "echo started >>" + starts + "; " + OSTREL_HOST_BIN + " --data " + d.path() + "; true";
    clientRun run(t, d, "--relay \"" + relay + "\" new w");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    t.line("echo $((6*7))x");
    ASSERT_TRUE(t.waitFor("42x")) << t.screen();
    EXPECT_EQ(th::readFileText(starts), "started\n");

    auto ls = tt::ostrel(d.path(), {"--relay", relay, "ls"});
    EXPECT_NE(ls.out.find("\nw "), std::string::npos) << ls.out;

    pid_t wrapper = relayPid(clientPid(t));
    pid_t host = relayPid(wrapper);
    ASSERT_GT(host, 0);
    ::kill(host, SIGKILL);
    EXPECT_TRUE(th::eventually(
        [&] { return tt::occurrences(th::readFileText(starts), "started") == 3; }, 5000ms))
        << th::readFileText(starts);
    // Keys typed while the connection is down are dropped: type once it is back.
    EXPECT_TRUE(th::eventually([&] {
        return std::regex_search(tt::ostrel(d.path(), {"ls"}).out,
                                 std::regex("\nw +[0-9]+ +running +yes "));
    }));
    t.line("echo $((7*8))y");
    EXPECT_TRUE(t.waitFor("56y")) << t.screen();
    EXPECT_EQ(tt::occurrences(t.screen(), "42x"), 1) << t.screen();
    t.detachKey();
    EXPECT_TRUE(t.waitFor(run.status(0))) << t.screen();
}

// A relay that serves the client alone reaches no service: ls says so in one
// line and fails.
TEST(TermSession, LocalModeIsWarnedAboutOnce) {
    tt::dataDir d;
    auto ls = tt::ostrel(d.path(), {"--relay", OSTREL_HOST_BIN, "ls"});
    EXPECT_EQ(ls.code(), 1);
    EXPECT_EQ(tt::occurrences(ls.out, "\n"), 1) << ls.out;
    EXPECT_NE(ls.out.find("could not start a service"), std::string::npos) << ls.out;
}

// Each mode is turned on in a tmux pane, seen on through tmux's own flags,
// and seen off after the client's reset sequence.
TEST(TermReset, ModesProgramsLeaveOnAreTurnedOff) {
    struct modeCase {
        std::string on;    // printf text that turns the mode on
        std::string flag;  // tmux format
        std::string onValue, offValue;
    };
    const std::vector<modeCase> cases = {
        {"\\033[?1049h", "#{alternate_on}", "1", "0"},
        {"\\033[?1h", "#{keypad_cursor_flag}", "1", "0"},
        {"\\033=", "#{keypad_flag}", "1", "0"},
        {"\\033[?1000h", "#{mouse_standard_flag}", "1", "0"},
        {"\\033[?1002h", "#{mouse_button_flag}", "1", "0"},
        {"\\033[?1003h", "#{mouse_all_flag}", "1", "0"},
        {"\\033[?1005h", "#{mouse_utf8_flag}", "1", "0"},
        {"\\033[?1006h", "#{mouse_sgr_flag}", "1", "0"},
        {"\\033[?25l", "#{cursor_flag}", "0", "1"},
        {"\\033[4h", "#{insert_flag}", "1", "0"},
        {"\\033[?7l", "#{wrap_flag}", "0", "1"},
    };
    tt::dataDir d;
    tt::outer t(d);
    th::writeFileText(d.file("reset"), modeReset(true));
    // One at a time: tmux keeps only one of the mouse modes 1000, 1002, 1003.
    for (size_t i = 0; i < cases.size(); i++) {
        auto& c = cases[i];
        SCOPED_TRACE(c.flag);
        std::string n = std::to_string(i);
        t.line("printf '" + c.on + "'; echo on-$((" + n + "+0))");
        ASSERT_TRUE(t.waitFor("on-" + n)) << t.screen();
        EXPECT_EQ(t.format(c.flag), c.onValue);
        t.line("cat " + d.file("reset") + "; echo off-$((" + n + "+0))");
        ASSERT_TRUE(t.waitFor("off-" + n)) << t.screen();
        EXPECT_EQ(t.format(c.flag), c.offValue);
    }
}

// Leaving a screen one is not on puts the cursor back in common terminals,
// so the reset for the main screen must leave the cursor alone.
TEST(TermReset, TheMainScreenResetLeavesTheCursorWhereItIs) {
    tt::dataDir d;
    tt::outer t(d);
    th::writeFileText(d.file("reset"), modeReset(false));
    // A program went to the alternate screen and back, as vi does.
    t.line("printf '\\033[?1049h\\033[?1049l'; echo a; echo b; echo c; cat " + d.file("reset") +
           "; echo done-$((1+1))");
    ASSERT_TRUE(t.waitFor("done-2")) << t.screen();
    auto r = rows(t.screen());
    size_t done = 0;
    while (done < r.size() && r[done] != "done-2")
        done++;
    ASSERT_GE(done, 3u) << t.screen();
    EXPECT_EQ(r[done - 1], "c");
    EXPECT_EQ(r[done - 3], "a");
}

TEST(TermReset, TheAlternateScreenIsFollowedAcrossChunks) {
    struct trackCase {
        std::vector<std::string> chunks;
        bool alternate;
    };
    const std::vector<trackCase> cases = {
        {{"plain text"}, false},
        {{"\x1b[?1049h"}, true},
        {{"\x1b[?1049h", "text", "\x1b[?1049l"}, false},
        {{"\x1b[?10", "49h"}, true},
        {{"\x1b", "[?1049h"}, true},
        {{"\x1b[?1049hx\x1b[?1049l\x1b[?1049h"}, true},
        {{"\x1b[?1047h"}, true},
        {{"\x1b[?47h", "\x1b[?47l"}, false},
        {{"\x1b[?1049h", "\x1b[?1049"}, true},
        {{"\x1b[?1049h", "\x1b[?104", "9l"}, false},
        {{"\x1b[?1048h"}, false},
    };
    for (auto& c : cases) {
        screenModel s(80, 24);
        for (auto& ch : c.chunks)
            s.feed(ch);
        EXPECT_EQ(s.alternate(), c.alternate) << ::testing::PrintToString(c.chunks);
    }
}

}  // namespace
