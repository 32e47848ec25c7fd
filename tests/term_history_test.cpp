// A session's history in the outer terminal's own scrollback: written once
// on attach, never again by a client that comes back to the same terminal,
// only the history made meanwhile; a repaint leaves nothing there.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "term_tmux.h"

namespace {

using namespace std::chrono_literals;
using tt::clientRun;

bool promptAfter(const std::string& screen, const std::string& last) {
    return screen.find(last + "\ninner$") != std::string::npos;
}

// Whether one of the screen's rows is text (not just a line that holds it).
auto rowIs(const std::string& text) {
    return [text](const std::string& screen) { return tt::linesEqual(screen, text) > 0; };
}

TEST(TermHistory, GoesIntoTheScrollbackOnceThroughDetachesAndNewTerminals) {
    tt::dataDir d;
    tt::outer t(d);
    t.tmux({"set", "-g", "history-limit", "100000"});
    clientRun first(t, d, "new hist");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    t.line("seq 1 500");
    ASSERT_TRUE(t.waitUntil([](const std::string& s) { return promptAfter(s, "500"); }))
        << t.screen();
    EXPECT_EQ(tt::linesEqual(t.history(), "250"), 1);
    t.detachKey();
    ASSERT_TRUE(t.waitFor(first.status(0))) << t.screen();

    // Back in the same terminal: nothing new, nothing written again.
    // The terminal still shows the session's last screen: the attach has
    // painted once the client's own lines are gone.
    clientRun again(t, d, "a hist");
    ASSERT_TRUE(t.waitUntil([](const std::string& s) {
        return promptAfter(s, "500") && s.find("[detached from hist]") == std::string::npos;
    })) << t.screen();
    EXPECT_EQ(tt::linesEqual(t.history(), "250"), 1) << t.history();
    // Output made while detached: only that goes up, once.
    std::string done = d.file("more.done");
    t.line("(sleep 1; seq 1001 1100; touch " + done + ") &");
    t.detachKey();
    ASSERT_TRUE(t.waitFor(again.status(0))) << t.screen();
    ASSERT_TRUE(th::eventually([&] { return ::access(done.c_str(), F_OK) == 0; }, 10000ms));
    clientRun third(t, d, "a hist");
    ASSERT_TRUE(t.waitUntil(rowIs("1100"))) << t.screen();
    // (The rows the session showed at the detach are on the terminal's
    // screen: they go up with it, as its screen is not history.)
    std::string h = t.history();
    for (auto line : {"250", "1050"})
        EXPECT_EQ(tt::linesEqual(h, line), 1) << line << " in\n" << h;
    t.detachKey();
    ASSERT_TRUE(t.waitFor(third.status(0))) << t.screen();

    // Each new terminal gets the history asked for, once (a unique prefix
    // names the session).
    struct fresh {
        std::string args, line;
        int count;
    };
    const std::vector<fresh> cases = {
        {"a hist", "250", 1},
        {"a hist", "1", 1},
        {"a --history 0 hist", "250", 0},
        {"a --history 0 hist", "1099", 1},
        {"a --history 100 hi", "250", 0},
        {"a --history 100 hist", "1050", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args + ": " + c.line);
        std::string w = t.newWindow();
        clientRun r(t, d, c.args, w);
        ASSERT_TRUE(t.waitUntil(rowIs("1100"), 10000ms, w)) << t.screen(w);
        EXPECT_EQ(tt::linesEqual(t.history(w) + t.screen(w), c.line), c.count)
            << t.history(w) << t.screen(w);
        t.detachKey(w);
        ASSERT_TRUE(t.waitFor(r.status(0), 10000ms, w)) << t.screen(w);
    }
    tt::ostrel(d.path(), {"quit", "-y"});
}

}  // namespace
