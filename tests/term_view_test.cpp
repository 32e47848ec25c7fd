// What the client shows besides the session's own screen: a watcher of
// another size sees the owner's screen cut or padded with a line saying the
// owner's size; a frozen link says so and never holds up a detach; the
// session's title goes with the client.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "term_tmux.h"

namespace {

using namespace std::chrono_literals;
using tt::clientRun;

TEST(TermView, AWatcherOfAnotherSizeSeesTheOwnersScreenCutOrPaddedNeverWrapped) {
    tt::dataDir d;
    tt::outer t(d);  // the owner's window: 100x30
    std::string script = d.file("draw.sh");
    // A 90-column row at row 20 and a status row at the bottom, with the
    // cursor after it, as an editor leaves them.
    th::writeFileText(script,
                      "printf '\\033[H\\033[2J\\033[20;1H%090d\\033[30;1HSTATUS-%s' 0 OK\n"
                      "read x\n");
    clientRun owner(t, d, "new w -- sh " + script);
    ASSERT_TRUE(t.waitFor("STATUS-OK", 15000ms)) << t.screen();
    const std::string zeros90(90, '0');

    struct watcherCase {
        int cols, rows;
        int longRow;           // where the 90-column row shows
        std::string longText;  // as it shows there
        int statusRow;         // where the owner's bottom row shows
    };
    const std::vector<watcherCase> cases = {
        // 14 rows of the owner's 30 fit above the size line: those around
        // the cursor, rows 17 to 30.
        {60, 15, 3, std::string(60, '0'), 13},
        {120, 40, 19, zeros90, 29},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        std::string w = t.newWindow();
        t.tmux(
            {"resize-window", "-t", w, "-x", std::to_string(c.cols), "-y", std::to_string(c.rows)});
        clientRun ro(t, d, "a -r w", w);
        ASSERT_TRUE(t.waitFor("owner's window is 100x30", 10000ms, w)) << t.screen(w);
        auto rows = tt::rows(t.screen(w));
        ASSERT_EQ(int(rows.size()), c.rows) << t.screen(w);
        EXPECT_EQ(rows[size_t(c.longRow)], c.longText) << t.screen(w);
        EXPECT_EQ(rows[size_t(c.longRow) + 1], "") << "wrapped again:\n" << t.screen(w);
        EXPECT_EQ(rows[size_t(c.statusRow)].rfind("STATUS-OK", 0), 0u) << t.screen(w);
        EXPECT_NE(rows.back().find("this one is " + std::to_string(c.cols) + "x" +
                                   std::to_string(c.rows)),
                  std::string::npos)
            << t.screen(w);
        t.detachKey(w);
        EXPECT_TRUE(t.waitFor(ro.status(0), 5000ms, w)) << t.screen(w);
    }
    // The owner's screen is its own all along.
    auto rows = tt::rows(t.screen());
    ASSERT_EQ(rows.size(), 30u);
    EXPECT_EQ(rows[19], zeros90);
    t.keys({"Enter"});
    EXPECT_TRUE(t.waitFor(owner.status(0))) << t.screen();
}

// A relay that stops answering (stopped here, as ssh over a dead network
// is): keys typed get no answer, a line says so after 3 s, and the detach key
// gives the prompt back at once rather than after the relay's end.
TEST(TermView, AFrozenLinkIsShownAndDoesNotHoldUpTheDetach) {
    tt::dataDir d;
    tt::outer t(d);
    // "; true" keeps sh from running the host in its own place: the relay
    // is the host, a child of sh, stopped below.
    std::string relay = std::string(OSTREL_HOST_BIN) + " --data " + d.path() + "; true";
    clientRun run(t, d, "--relay \"" + relay + "\" new f");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    // The session's title is the outer terminal's while attached, not after.
    t.line("printf '\\033]2;session-%s\\007' title");
    ASSERT_TRUE(th::eventually([&] { return t.format("#{pane_title}") == "session-title"; }));

    pid_t sh = tt::relayPid(tt::clientPid(t));
    ASSERT_GT(sh, 0);
    std::vector<pid_t> hosts = th::childrenOf(sh);
    ASSERT_FALSE(hosts.empty());
    for (pid_t h : hosts)
        ::kill(h, SIGSTOP);
    t.keys({"x"});
    EXPECT_TRUE(t.waitFor("no answer from the host for", 10000ms)) << t.screen();
    auto start = std::chrono::steady_clock::now();
    t.detachKey();
    EXPECT_TRUE(t.waitFor(run.status(0), 10000ms)) << t.screen();
    auto took = std::chrono::steady_clock::now() - start;
    // Waiting for the stopped relay to end took over 3 s before; a loaded
    // machine is given some slack over the 150 ms the client waits.
    EXPECT_LT(took, th::slack(2000ms));
    EXPECT_NE(t.format("#{pane_title}"), "session-title");
    for (pid_t h : hosts)
        ::kill(h, SIGCONT);
    tt::ostrel(d.path(), {"quit", "-y"});
}

}  // namespace
