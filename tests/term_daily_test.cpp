// The client as a daily tool, inside tmux as the outer terminal: stopped and
// continued, honest about a data folder it cannot use, patient when its relay
// dies, and quick to paint a session it attaches to again.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>

#include "term_tmux.h"

namespace {

using namespace std::chrono_literals;
using tt::clientPid;
using tt::clientRun;
using tt::relayPid;

// Whether a process runs with exactly this command line (arguments joined by blanks).
bool processRuns(const std::string& cmdline) {
    DIR* d = ::opendir("/proc");
    if (!d) return false;
    bool found = false;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string c = th::readFileText(std::string("/proc/") + e->d_name + "/cmdline");
        for (auto& ch : c)
            if (ch == '\0') ch = ' ';
        if (c == cmdline + " ") found = true;
    }
    ::closedir(d);
    return found;
}

// The screen's last non-empty row.
std::string lastRow(const std::string& screen) {
    auto r = tt::rows(screen);
    while (!r.empty() && r.back().empty())
        r.pop_back();
    return r.empty() ? "" : r.back();
}

TEST(TermStop, StopAndContinueGiveTheTerminalBackAndTakeItAgain) {
    tt::dataDir d;
    tt::outer t(d);
    t.line("stty -g >" + d.file("before") + "; PS1=\"$IN\" ostrel new s");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    pid_t client = clientPid(t);
    ASSERT_GT(client, 0);
    ::kill(client, SIGTSTP);
    // The outer shell has its terminal back, as it was.
    ASSERT_TRUE(t.waitFor("outer$", 5000ms)) << t.screen();
    t.line("stty -g | cmp -s - " + d.file("before") + " && echo stopped-sa''me");
    EXPECT_TRUE(t.waitFor("stopped-same")) << t.screen();
    // A window change while stopped is seen at continue.
    t.resize(90, 25);
    t.line("fg");
    ASSERT_TRUE(t.waitFor("inner$")) << t.screen();
    t.line("stty size; echo $((6*7))x");
    EXPECT_TRUE(t.waitFor("25 90")) << t.screen();
    EXPECT_TRUE(t.waitFor("42x")) << t.screen();
    // Raw mode again: the line is echoed once, by the session alone.
    EXPECT_EQ(tt::occurrences(t.screen(), "stty size; echo"), 1) << t.screen();
    // Ctrl-\ is the detach key, not SIGQUIT for the client and its relay.
    t.detachKey();
    EXPECT_TRUE(t.waitFor("[detached from s]")) << t.screen();
    t.line("echo fg:$?:; stty -g | cmp -s - " + d.file("before") + " && echo after-sa''me");
    EXPECT_TRUE(t.waitFor("fg:0:")) << t.screen();
    EXPECT_TRUE(t.waitFor("after-same")) << t.screen();
    EXPECT_NE(tt::ostrel(d.path(), {"ls"}).out.find("\ns "), std::string::npos);
}

// ls, kill and quit on a data folder where no service can run say where,
// which step failed and the system's words, and fail.
TEST(TermErrors, AFolderThatCannotBeUsedIsNamedWithTheFailingStep) {
    tt::dataDir d;
    th::writeFileText(d.file("plain"), "x");
    struct folderCase {
        std::string dir, step, why;
    };
    const std::vector<folderCase> cases = {
        {"/proc/forbidden", "mkdir /proc/forbidden", "No such file or directory"},
        {d.file("plain") + "/d", "mkdir " + d.file("plain"), "Not a directory"},
    };
    for (auto& c : cases)
        for (std::vector<std::string> cmd :
             {std::vector<std::string>{"ls"}, {"kill", "x"}, {"quit", "-y"}}) {
            SCOPED_TRACE(c.dir + " " + cmd[0]);
            auto r = tt::ostrel(c.dir, cmd);
            EXPECT_EQ(r.code(), 1);
            EXPECT_EQ(tt::occurrences(r.out, "\n"), 1) << r.out;
            EXPECT_NE(r.out.find("ostrel: no service can run for " + c.dir + ": " + c.step),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
        }
}

// Without a service the session ends with the client: said before it
// starts, and the detach key says "ended".
TEST(TermErrors, TheLocalFallbackWarnsAtOnceAndItsKeySaysEnded) {
    tt::dataDir d;
    tt::outer t(d);
    clientRun run(t, d, "-d /proc/forbidden new lx -- sh -c 'echo in-lo''cal; sleep 299.5'");
    ASSERT_TRUE(t.waitFor("in-local", 15000ms)) << t.screen();
    // Said before the session starts: the session's screen takes the whole
    // window, so the warning is right above it, in the scrollback.
    auto s = t.history() + t.screen();
    auto warning = s.find("ostrel: warning: no service can run for /proc/forbidden (mkdir");
    EXPECT_NE(warning, std::string::npos) << s;
    EXPECT_LT(warning, s.find("in-local")) << s;
    EXPECT_NE(s.find("session lx ends when this client exits"), std::string::npos) << s;
    EXPECT_TRUE(th::eventually([] { return processRuns("sleep 299.5"); }, 5000ms));
    t.detachKey();
    EXPECT_TRUE(t.waitFor("[lx ended with this client]")) << t.screen();
    EXPECT_TRUE(t.waitFor(run.status(1))) << t.screen();
    EXPECT_TRUE(t.waitFor(run.same())) << t.screen();
    EXPECT_FALSE(t.screen().find("[detached") != std::string::npos) << t.screen();
    EXPECT_TRUE(th::eventually([] { return !processRuns("sleep 299.5"); }, 5000ms));
}

// A relay that refuses while a file is missing, and speaks on standard error
// when it does. The client keeps trying, shows one status line, drops what is
// typed meanwhile, resumes without loss, and shows the relay's words only
// after it has left the session's screen.
TEST(TermRelay, ALostConnectionIsRetriedWithPatienceAndTheRelaysWordsWait) {
    tt::dataDir d;
    tt::outer t(d);
    std::string allow = d.file("allow");
    th::writeFileText(allow, "");
    std::string relay = "test -e " + allow + " && exec " + OSTREL_HOST_BIN + " --data " + d.path() +
                        "; echo refused-by-relay-$((40+2)) >&2; exit 255";
    clientRun run(t, d, "--relay \"" + relay + "\" new w");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    t.line("echo $((6*7))x");
    ASSERT_TRUE(t.waitFor("42x")) << t.screen();

    // The link drops and the relay refuses for a while.
    ::unlink(allow.c_str());
    pid_t host = relayPid(clientPid(t));
    ASSERT_GT(host, 0);
    ::kill(host, SIGKILL);
    ASSERT_TRUE(t.waitFor("reconnecting for", 5000ms)) << t.screen();
    EXPECT_TRUE(t.waitFor("(refused-by-relay-42)", 5000ms)) << t.screen();
    EXPECT_NE(lastRow(t.screen()).find("connection lost"), std::string::npos) << t.screen();
    EXPECT_EQ(tt::occurrences(t.screen(), "connection lost"), 1) << t.screen();
    t.line("echo typed-while-$((1+1))-down");

    th::writeFileText(allow, "");
    EXPECT_TRUE(th::eventually(
        [&] {
            return std::regex_search(tt::ostrel(d.path(), {"ls"}).out,
                                     std::regex("\nw +[0-9]+ +running +yes "));
        },
        10000ms));
    EXPECT_TRUE(t.waitUntil(
        [](const std::string& s) { return s.find("connection lost") == std::string::npos; },
        5000ms))
        << t.screen();
    t.line("echo $((7*8))y");
    EXPECT_TRUE(t.waitFor("56y")) << t.screen();
    EXPECT_EQ(tt::occurrences(t.screen(), "42x"), 1) << t.screen();
    EXPECT_EQ(t.screen().find("typed-while"), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("refused-by-relay"), std::string::npos) << t.screen();

    // Lost again: the detach key ends the wait.
    ::unlink(allow.c_str());
    host = relayPid(clientPid(t));
    ::kill(host, SIGKILL);
    ASSERT_TRUE(t.waitFor("reconnecting for", 5000ms)) << t.screen();
    t.detachKey();
    EXPECT_TRUE(t.waitFor("[detached from w]", 5000ms)) << t.screen();
    EXPECT_TRUE(t.waitFor(run.status(0))) << t.screen();
    EXPECT_TRUE(t.waitFor(run.same())) << t.screen();
    // Now that the terminal is back, what the relay said is shown.
    EXPECT_TRUE(t.waitFor("refused-by-relay-42")) << t.screen();
    EXPECT_NE(tt::ostrel(d.path(), {"ls"}).out.find("\nw "), std::string::npos);
}

// Attaching again paints the screen as it is, with its colours and the modes
// the program left on, and adds at most one screen to the outer scrollback
// however much the session wrote.
TEST(TermAttach, AttachingAgainPaintsTheScreenOnce) {
    tt::dataDir d;
    tt::outer t(d);
    t.tmux({"set", "-g", "history-limit", "100000"});
    std::string script = d.file("modes.sh");
    th::writeFileText(script,
                      "seq 1 300000\n"
                      "printf '\\033[?1049h\\033[?1h\\033[?1000h\\033[?1006h\\033[?25l'\n"
                      "printf '\\033[3;5H\\033[31mred-%s\\033[0m plain' $((1+1))\n"
                      "while :; do sleep 1; done\n");
    clientRun first(t, d, "new p -- sh " + script);
    ASSERT_TRUE(t.waitFor("red-2 plain", 30000ms)) << t.screen();
    t.detachKey();
    ASSERT_TRUE(t.waitFor(first.status(0))) << t.screen();

    t.line("clear");
    t.tmux({"clear-history"});
    clientRun again(t, d, "a p");
    ASSERT_TRUE(t.waitFor("red-2 plain", 10000ms)) << t.screen();
    EXPECT_LE(std::stoi("0" + t.format("#{history_size}")), 30);
    struct flagCase {
        std::string flag, value;
    };
    for (auto& c : std::vector<flagCase>{{"#{alternate_on}", "1"},
                                         {"#{keypad_cursor_flag}", "1"},
                                         {"#{mouse_standard_flag}", "1"},
                                         {"#{mouse_sgr_flag}", "1"},
                                         {"#{cursor_flag}", "0"},
                                         {"#{cursor_x},#{cursor_y}", "15,2"}})
        EXPECT_EQ(t.format(c.flag), c.value) << c.flag;
    auto coloured = t.tmux({"capture-pane", "-p", "-e"}).out;
    EXPECT_TRUE(std::regex_search(coloured, std::regex("    \x1b\\[31mred-2\x1b\\[[0-9;]*m plain")))
        << coloured;
    t.detachKey();
    EXPECT_TRUE(t.waitFor(again.status(0))) << t.screen();
    EXPECT_EQ(t.format("#{alternate_on}"), "0");
    EXPECT_EQ(t.format("#{cursor_flag}"), "1");
}

// A full-screen program that redrew itself far beyond what the ring keeps:
// attaching again shows its screen at once from the host's screen model, and
// when it leaves the alternate screen the shell lines from before it are back.
TEST(TermAttach, AFullScreenProgramComesBackWithTheScreenItHides) {
    tt::dataDir d;
    tt::outer t(d);
    t.tmux({"set", "-g", "history-limit", "100000"});
    std::string script = d.file("full.sh");
    th::writeFileText(script,
                      "printf 'before-%s\\n' 1 2 3 4 5\n"
                      "printf '\\033[?1049h\\033[H\\033[2J\\033[7m[ frame %s ]\\033[0m' $((2+2))\n"
                      "awk 'BEGIN { for (i = 0; i < 120000; i++) "
                      "printf \"\\033[5;3Hcount %d of the redraws xxxxxxxx\", i }'\n"
                      "printf '\\033[7;3Hdone-%s' $((3*3))\n"
                      "read x\n"
                      "printf '\\033[?1049lafter-%s\\n' $((5+5))\n"
                      "while :; do sleep 1; done\n");
    clientRun first(t, d, "new full -- sh " + script);
    ASSERT_TRUE(t.waitFor("done-9", 30000ms)) << t.screen();
    t.detachKey();
    ASSERT_TRUE(t.waitFor(first.status(0))) << t.screen();

    t.line("clear");
    t.tmux({"clear-history"});
    clientRun again(t, d, "a full");
    ASSERT_TRUE(t.waitFor("done-9", 5000ms)) << t.screen();
    auto s = t.screen();
    EXPECT_NE(s.find("[ frame 4 ]"), std::string::npos) << s;
    EXPECT_NE(s.find("count 119999 of the redraws"), std::string::npos) << s;
    EXPECT_LE(std::stoi("0" + t.format("#{history_size}")), 30) << "the outer scrollback grew";

    t.line("");
    ASSERT_TRUE(t.waitFor("after-10")) << t.screen();
    s = t.screen();
    for (auto want : {"before-1", "before-5"})
        EXPECT_NE(s.find(want), std::string::npos) << want << " is gone:\n" << s;
    t.detachKey();
    EXPECT_TRUE(t.waitFor(again.status(0))) << t.screen();
}

// Two people on one session: a read-only watcher sees the owner's output and
// its keys go nowhere; a shared one types along; the owner stays attached
// and keeps the size.
TEST(TermShare, WatchersSeeTheOwnersSessionAndOnlySharedOnesType) {
    tt::dataDir d;
    tt::outer t(d);
    std::string watcher = t.newWindow();
    clientRun owner(t, d, "");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    t.line("echo $((6*7))x");
    ASSERT_TRUE(t.waitFor("42x")) << t.screen();

    clientRun ro(t, d, "a -r main", watcher);
    EXPECT_TRUE(t.waitFor("42x", 5000ms, watcher)) << t.screen(watcher);
    t.line("echo $((7*8))y");
    EXPECT_TRUE(t.waitFor("56y", 5000ms, watcher)) << t.screen(watcher);
    t.line("echo typed-by-$((1+1))-watcher", watcher);
    t.line("echo $((8*9))z");
    ASSERT_TRUE(t.waitFor("72z", 5000ms, watcher)) << t.screen(watcher);
    EXPECT_EQ(t.screen().find("typed-by-2-watcher"), std::string::npos)
        << "a read-only watcher's keys reached the session:\n"
        << t.screen();
    t.detachKey(watcher);
    EXPECT_TRUE(t.waitFor(ro.status(0), 5000ms, watcher)) << t.screen(watcher);

    clientRun rw(t, d, "a -s main", watcher);
    ASSERT_TRUE(t.waitFor("72z", 5000ms, watcher)) << t.screen(watcher);
    t.line("echo shared-$((5*5))", watcher);
    EXPECT_TRUE(t.waitFor("shared-25")) << "the owner sees what the watcher typed:\n" << t.screen();
    EXPECT_EQ(t.screen().find("attached elsewhere"), std::string::npos) << t.screen();
    t.detachKey(watcher);
    EXPECT_TRUE(t.waitFor(rw.status(0), 5000ms, watcher)) << t.screen(watcher);

    // The owner is still attached and in charge.
    t.line("echo still-$((3*3))");
    EXPECT_TRUE(t.waitFor("still-9")) << t.screen();
    t.detachKey();
    EXPECT_TRUE(t.waitFor(owner.status(0))) << t.screen();
}

// Ctrl-C on a flood brings the prompt back as soon as in a shell inside
// tmux in the same outer terminal: the client is sent the latest screen, not
// the output it fell behind on.
TEST(TermPacing, CtrlCOnAFloodIsAsQuickAsInTmux) {
    tt::dataDir d;
    tt::outer t(d, 100, 30);
    t.tmux({"set", "-g", "history-limit", "1000000"});
    // The same shell in an inner tmux, in a window of its own. The inner
    // server is the test's, so it ends with the test however the test ends.
    kit::tmuxServer innerServer(d.file("inner"),
                                std::chrono::steady_clock::now() + th::slack(5000ms),
                                {"PS1=inner$ ", "ENV="});
    std::string inner = t.newWindow();
    t.line("tmux -S " + innerServer.socket() + " -f /dev/null new sh", inner);
    ASSERT_TRUE(t.waitFor("inner$", 10000ms, inner)) << t.screen(inner);
    tt::clientRun client(t, d, "new p -- sh");
    ASSERT_TRUE(t.waitFor("inner$")) << t.screen();
    // Seconds from Ctrl-C until the prompt is back on target's screen.
    auto interrupt = [&](const std::string& target) {
        // Lines of some length, so that a model that parses slowly (under
        // the sanitizers) is not drowned in scrolls.
        t.line("clear; yes flood-flood-flood-flood-flood-flood-flood-flood", target);
        EXPECT_TRUE(t.waitUntil(
            [](const std::string& s) { return tt::occurrences(s, "flood-flood\n") > 10; }, 10000ms,
            target));
        std::this_thread::sleep_for(2s);
        t.keys({"C-c"}, target);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(t.waitUntil(
            [](const std::string& s) {
                auto r = tt::rows(s);
                return std::any_of(r.begin(), r.end(),
                                   [](auto& l) { return l.rfind("inner$", 0) == 0; });
            },
            th::slack(20000ms), target))
            << t.screen(target);
        return std::chrono::duration_cast<th::ms>(std::chrono::steady_clock::now() - t0);
    };
    th::ms inTmux = interrupt(inner);
    t.tmux({"clear-history"});
    th::ms inOstrel = interrupt("");
    // What was skipped never reached the outer terminal's scrollback: it
    // holds a few screens, not the flood (yes writes hundreds of thousands
    // of lines in those two seconds).
    EXPECT_LT(std::stol("0" + t.format("#{history_size}")), 20000);
    std::cout << "Ctrl-C to prompt: ostrel " << inOstrel.count() << " ms, tmux " << inTmux.count()
              << " ms\n";
    // Polled every 50 ms; the machine's load counts for both alike. Under the
    // sanitizers the screen model parses a line of yes many times slower
    // than tmux, which is not instrumented: there the times say nothing.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(inOstrel, std::max(2 * inTmux, th::slack(1000ms)));
#endif
    t.line("exit");
    EXPECT_TRUE(t.waitFor(client.status(130), 10000ms)) << t.screen();
}

}  // namespace
