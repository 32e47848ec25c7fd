// Screen models are kept apart from the sessions: whatever a program writes,
// and whatever happens to the process that models the screens, the host and
// every session live on, and screens come back.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "screen.h"
#include "testkit/discovery.h"
#include "testkit/procfs.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The model process of host pid, 0 while none runs.
pid_t modelProcess(pid_t host) {
    for (pid_t p : kit::childrenOf(host)) {
        auto a = kit::argsOf(p);
        if (a.size() > 1 && a[1] == "--screens" && !kit::zombie(p)) return p;
    }
    return 0;
}

long rssKiB(pid_t pid) {
    auto s = th::readFileText("/proc/" + std::to_string(pid) + "/status");
    auto at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(s.substr(at + 6));
}

// A re-attach by screen: the screen line's bytes (empty when the host fell
// back to a raw replay) and the raw data that came with it.
struct reattach {
    bool answered = false;
    std::string screen, data;
};
reattach attachByScreen(th::host& h, const std::string& id) {
    reattach r;
    h.send("attach\t" + id + "\t" + h.genOf(id) + "\t0\tscreen\t0");
    while (auto l = h.out.line(th::slack(10000ms))) {
        auto f = th::split(*l);
        if (f[0] == "screen" && f[1] == id) r.screen = th::unb64(f[4]);
        if (f[0] == "data" && f[1] == id) r.data += th::unb64(f[2]);
        if (f[0] == "replayed" && f[1] == id) {
            r.answered = true;
            break;
        }
    }
    return r;
}

// The plain session beside answers a keystroke at once.
void expectEcho(th::host& h, const std::string& id, const std::string& word) {
    h.send("write\t" + id + "\t" + th::b64(word + "\n"));
    EXPECT_TRUE(h.dataUntil(
        id, [&](const std::string& o) { return o.find(word) != std::string::npos; },
        th::slack(5000ms)))
        << "the session beside did not echo";
}

struct hostile {
    const char* name;
    std::string out;  // what the program writes
    int cols, rows;
    int resizeCols = 0, resizeRows = 0;  // a resize once it is written
    std::string after;                   // written after the resize
};

std::string repeated(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

TEST(ScreenContain, HostileOutputEndsNoSessionAndStaysBounded) {
    const std::vector<hostile> cases = {
        {"insert mode, then U+0080, then a character", "\x1b[4h\xc2\x80x", 80, 24, 0, 0, ""},
        {"the largest size with a wide character", "\xe4\xb8\x80", 80, 24, 65535, 65535,
         "\xe4\xb8\x80\x1b[65535b"},
        {"a region low on a tall screen, shrunk, then line feeds", "\x1b[40;50r\x1b[45H", 80, 50,
         80, 24, repeated("\n", 100) + "x"},
        {"repeats of the largest count", "x" + repeated("\x1b[65535b", 2000), 80, 24, 0, 0, ""},
        {"a very wide screen, then repeats", "y", 80, 24, 65535, 2,
         repeated("y\x1b[65535b\x1b[2J", 12)},
    };
    th::tempDir d;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        th::host h;
        h.send("features\tF\tscreen,replayend");
        ASSERT_TRUE(h.out.msg("reply", "F"));
        ASSERT_GT(h.spawn("plain", {"cat"}), 0);
        std::string outFile = d / "out", afterFile = d / "after";
        std::ofstream(outFile, std::ios::binary) << c.out;
        std::ofstream(afterFile, std::ios::binary) << c.after;
        ASSERT_GT(h.spawn("bad",
                          {"/bin/sh", "-c",
                           "cat " + outFile + "; echo; echo written; read x; cat " + afterFile +
                               "; echo; echo done; exec cat"},
                          c.cols, c.rows),
                  0);
        ASSERT_TRUE(h.dataUntil(
            "bad", [](const std::string& o) { return o.find("written") != std::string::npos; },
            th::slack(10000ms)));
        if (c.resizeCols)
            h.send("resize\tbad\t" + std::to_string(c.resizeCols) + "\t" +
                   std::to_string(c.resizeRows));
        h.send("write\tbad\t" + th::b64("\n"));
        ASSERT_TRUE(h.dataUntil(
            "bad", [](const std::string& o) { return o.find("done") != std::string::npos; },
            th::slack(10000ms)));
        auto r = attachByScreen(h, "bad");
        EXPECT_TRUE(r.answered) << "the screen request was never answered";
        EXPECT_TRUE(kit::alive(h.pid()));
        expectEcho(h, "plain", "still-here");
        expectEcho(h, "bad", "bad-too");
        if (pid_t m = modelProcess(h.pid())) {
            // Models are capped whatever the size and the output; sanitizer
            // builds carry their own shadow memory.
            long bound = th::slack(1ms) == 1ms ? 100 * 1024 : 600 * 1024;
            EXPECT_LT(rssKiB(m), bound) << "the model process grew without bound";
        }
    }
}

// A full-screen program drawn once (alternate screen, modes, title), then
// quiet; and a flood beside it.
const char* framed =
    "printf '\\033]2;framed title\\007\\033[?1049h\\033[?2004h\\033[H\\033[2J\\033[1;31mframe "
    "top\\033[0m\\033[5;3Hmiddle'; read x; printf '\\033[?1049lback'; exec cat";

TEST(ScreenContain, ModelProcessKilledWhileSessionsFloodComesBackWithEveryScreen) {
    th::host h;
    h.send("features\tF\tscreen,replayend");
    ASSERT_TRUE(h.out.msg("reply", "F"));
    ASSERT_GT(h.spawn("framed", {"/bin/sh", "-c", framed}, 60, 20), 0);
    ASSERT_TRUE(h.dataUntil(
        "framed", [](const std::string& o) { return o.find("middle") != std::string::npos; },
        th::slack(5000ms)));
    // Its model is checkpointed once it has been quiet for a moment.
    std::this_thread::sleep_for(1500ms);
    ASSERT_GT(
        h.spawn("flood", {"/bin/sh", "-c", "seq 1 400000; echo flood-done; exec cat"}, 80, 24), 0);
    pid_t first = 0;
    ASSERT_TRUE(th::eventually([&] { return (first = modelProcess(h.pid())) > 0; }, 5000ms));
    // Killed twice while the flood runs: each time the host starts it again.
    for (int i = 0; i < 2; i++) {
        pid_t m = 0;
        ASSERT_TRUE(
            th::eventually([&] { return (m = modelProcess(h.pid())) > 0; }, th::slack(5000ms)));
        ::kill(m, SIGKILL);
        // The next fault only once the models are rebuilt and have taken
        // what came since (a screen answers then): two faults on the same
        // output would give the model up.
        auto w = attachByScreen(h, "flood");
        ASSERT_TRUE(w.answered);
        ASSERT_FALSE(w.screen.empty()) << "the flood's model was given up";
    }
    // The flood's screen once it has ended: its last lines.
    reattach f;
    EXPECT_TRUE(th::eventually(
        [&] {
            f = attachByScreen(h, "flood");
            return f.screen.find("flood-done") != std::string::npos;
        },
        th::slack(30000ms)));
    EXPECT_NE(f.screen.find("399999"), std::string::npos);
    ASSERT_TRUE(kit::alive(h.pid()));

    // The screen drawn before the faults comes back whole: the title, the
    // alternate screen and its cells.
    auto r = attachByScreen(h, "framed");
    ASSERT_TRUE(r.answered);
    ASSERT_FALSE(r.screen.empty()) << "no screen: the model was given up";
    screenModel seen(60, 20);
    seen.feed(r.screen);
    EXPECT_TRUE(seen.alternate());
    EXPECT_EQ(seen.title(), "framed title");
    EXPECT_NE(seen.paint().find("middle"), std::string::npos);
    EXPECT_NE(seen.paint().find("frame top"), std::string::npos);
    EXPECT_NE(modelProcess(h.pid()), first) << "the model process was not started again";
}

TEST(ScreenContain, ALateModelStartsAtACleanPointOfTheRing) {
    // The session keeps no screen until one is asked for, long after the
    // ring wrapped in the middle of coloured text.
    th::host h;
    std::string line = "\x1b[1;32mgreen\x1b[0m \x1b[7minverse\x1b[27m text\r\n";
    std::string file;
    while (file.size() < (3u << 20))
        file += line;
    th::tempDir d;
    std::ofstream(d / "colours", std::ios::binary) << file;
    ASSERT_GT(
        h.spawn("s", {"/bin/sh", "-c", "cat " + (d / "colours") + "; echo end; exec cat"}, 80, 24),
        0);
    ASSERT_TRUE(h.dataUntil(
        "s", [](const std::string& o) { return o.find("end") != std::string::npos; },
        th::slack(20000ms)));
    h.send("features\tF\tscreen,replayend");
    ASSERT_TRUE(h.out.msg("reply", "F"));
    auto r = attachByScreen(h, "s");
    ASSERT_TRUE(r.answered);
    screenModel seen(80, 24);
    seen.feed(r.screen);
    std::string painted = seen.paint();
    // Every "[" of the repaint opens a sequence: none is text.
    for (size_t at = painted.find('['); at != std::string::npos; at = painted.find('[', at + 1))
        ASSERT_TRUE(at > 0 && painted[at - 1] == '\x1b') << "an escape fragment shown as text";
    EXPECT_NE(painted.find("inverse"), std::string::npos);
}

}  // namespace

namespace {

TEST(ScreenContain, ScreensCrossAnUpgradeExactly) {
    th::tempDir t;
    std::string dir = t / "data";
    pid_t service = 0;
    {
        th::host r({"--data", dir});
        r.send("features\tF\tscreen,replayend");
        ASSERT_TRUE(r.out.msg("reply", "F"));
        ASSERT_GT(r.spawn("framed", {"/bin/sh", "-c", framed}, 60, 20), 0);
        ASSERT_TRUE(r.dataUntil(
            "framed", [](const std::string& o) { return o.find("middle") != std::string::npos; },
            th::slack(5000ms)));
        auto discovery = kit::readDiscovery(dir);
        ASSERT_TRUE(discovery);
        service = pid_t(discovery->pid);
        // Another build takes the service over with the screen as it stands.
        auto up = th::runProgram({OSTREL_HOST_B, "--upgrade", dir}, th::slack(15000ms));
        ASSERT_EQ(up.status, 0) << up.out << up.err;

        auto got = attachByScreen(r, "framed");
        ASSERT_TRUE(got.answered);
        screenModel seen(60, 20);
        seen.feed(got.screen);
        seen.feed(got.data);
        EXPECT_TRUE(seen.alternate());
        EXPECT_EQ(seen.title(), "framed title");
        EXPECT_NE(seen.paint().find("middle"), std::string::npos);
        // The program leaves the alternate screen: the shell's screen behind it was kept too.
        r.send("write\tframed\t" + th::b64("\n"));
        auto more = r.dataUntil(
            "framed", [](const std::string& o) { return o.find("back") != std::string::npos; },
            th::slack(5000ms));
        ASSERT_TRUE(more);
        seen.feed(*more);
        EXPECT_FALSE(seen.alternate());
        r.send("quit");
        // The relay ends with the service, once quit has reached it.
        EXPECT_EQ(r.wait(th::slack(10000ms)), 3);
    }
    EXPECT_TRUE(th::eventually([&] { return !kit::alive(service); }, th::slack(10000ms)));
}

}  // namespace
