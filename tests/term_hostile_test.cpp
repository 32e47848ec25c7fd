// The client keeps a screen model too: output that once crashed models, and
// sizes far beyond any screen, leave it running and its screen right.

#include <gtest/gtest.h>

#include "term_tmux.h"

namespace {

using namespace std::chrono_literals;

TEST(TermHostile, OutputThatOnceCrashedModelsLeavesTheClientRunning) {
    tt::dataDir d;
    tt::outer t(d, 80, 24);
    tt::clientRun run(t, d, "");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    pid_t client = tt::clientPid(t);
    ASSERT_GT(client, 0);
    // Insert mode then U+0080; a wide character; repeats of the largest count;
    // a region low on the screen and line feeds; then everything put back.
    t.line(
        "printf '\\033[4h\\302\\200x\\033[4l'; printf '\\344\\270\\200'; "
        "for i in 1 2 3 4 5 6 7 8; do printf 'r\\033[65535b'; done; "
        "printf '\\033[20;24r\\033[22H\\n\\n\\n\\033[r\\033[H\\033[2J'; echo alive-$((6*7))");
    ASSERT_TRUE(t.waitFor("alive-42", 15000ms)) << t.screen();
    EXPECT_TRUE(th::alive(client));
    // Detached and attached again, the session's screen comes back from the host's model.
    t.detachKey();
    ASSERT_TRUE(t.waitFor(run.status(0))) << t.screen();
    tt::clearOuter(t);
    tt::clientRun again(t, d, "attach");
    ASSERT_TRUE(t.waitFor("alive-42", 15000ms)) << t.screen();
    t.line("exit");
    EXPECT_TRUE(t.waitFor(again.status(0))) << t.screen();
}

}  // namespace
