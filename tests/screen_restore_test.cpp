// Real programs come back exact by screen where models used to lose them:
// after the service replaced its program in place, and for a session that
// was spawned without a screen model and is attached by screen later. The
// repaint, and everything after it, equals what a front end that read every
// byte from the start shows.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "screen.h"
#include "testkit/discovery.h"
#include "testkit/procfs.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

struct program {
    std::string name;
    std::string script;  // run by sh
    std::string ready;   // the output holds this once the program is drawn
    std::string keys;    // typed after the re-attach
};

const std::vector<program> programs = {
    {"shell prompt", "PS1='user@host:~/src$ ' exec sh -i", "~/src$ ", "echo typed\r"},
    {"vi", "exec vi -u NONE -N", "~", "ihello\033"},
    {"less", "seq 1 500 > \"$TMPFILE\"; exec less \"$TMPFILE\"", "lines", "G"},
    {"top", "exec top -d 100", "PID", "q"},
    {"status display",
     "printf '\\033]2;status\\007\\033[?1049h\\033[H\\033[2J\\033[44;97m status "
     "\\033[0m\\033[?25l';"
     " for i in 1 2 3; do printf '\\033[3;3H\\033[1mcount %d\\033[0m' $i; done; read x;"
     " printf '\\033[3;3Hcount done'; exec cat",
     "count 3", "\r"},
};

// Data of id until the output holds want and then stays quiet for a moment.
std::string settle(th::host& h, const std::string& id, const std::string& want) {
    std::string all;
    auto got = h.dataUntil(
        id, [&](const std::string& o) { return o.find(want) != std::string::npos; },
        th::slack(15000ms));
    EXPECT_TRUE(got) << "never drew " << want;
    all += got.value_or("");
    while (auto more = h.dataUntil(
               id, [](const std::string& o) { return !o.empty(); }, th::slack(500ms)))
        all += *more;
    return all;
}

// Attaches id by screen and checks the repaint against a model fed every
// byte from the stream's start (all: what came before the attach), then the
// same keys in both.
void expectExactScreen(th::host& h, const program& p, std::string all, int cols, int rows) {
    std::string gen = h.genOf("s");
    all += h.takeSkippedData("s");  // output that came while the list was on its way
    h.send("attach\ts\t" + gen + "\t0\tscreen\t0");
    int64_t offset = -1;
    std::string screen, data;
    while (auto l = h.out.line(th::slack(10000ms))) {
        auto f = th::split(*l);
        if (f[0] == "attached") offset = std::stoll(f[4]);
        if (f[0] == "screen") screen = th::unb64(f[4]);
        if (f[0] == "data") (offset < 0 ? all : data) += th::unb64(f[2]);
        if (f[0] == "replayed") break;
    }
    ASSERT_GE(offset, 0);
    ASSERT_FALSE(screen.empty()) << "no screen line";
    ASSERT_LE(offset, int64_t(all.size() + data.size()));
    std::string stream = all + data;
    screenModel seen(cols, rows), fresh(cols, rows);
    seen.feed(std::string_view(stream).substr(0, size_t(offset)));
    fresh.feed(screen);
    EXPECT_EQ(fresh.snapshot(0), seen.snapshot(0)) << p.name << ": the repaint differs";
    std::string rest = stream.substr(size_t(offset));
    seen.feed(rest);
    fresh.feed(rest);
    h.send("write\ts\t" + th::b64(p.keys));
    while (auto more = h.dataUntil(
               "s", [](const std::string& o) { return !o.empty(); }, th::slack(700ms))) {
        seen.feed(*more);
        fresh.feed(*more);
    }
    EXPECT_EQ(fresh.snapshot(0), seen.snapshot(0)) << p.name << ": after " << p.keys;
}

TEST(ScreenRestore, RealProgramsAfterAnUpgradeInPlace) {
    th::tempDir t;
    std::string dir = t / "data";
    pid_t service = 0;
    // And a frame drawn once, far beyond what the ring holds at the upgrade.
    auto all = programs;
    all.push_back(
        {"a frame beyond the ring",
         "printf '\\033]2;framed\\007\\033[?1049h\\033[H\\033[2J\\033[44;97m frame "
         "\\033[0m'; awk 'BEGIN{for(i=0;i<200000;i++) printf \"\\033[5;3Hcount %d\", i}'; "
         "printf '\\r\\nfinished'; read x; exec cat",
         "finished", "\r"});
    int round = 0;
    for (auto& p : all) {
        SCOPED_TRACE(p.name);
        th::host r({"--data", dir}, {"TERM=xterm-256color", "TMPFILE=" + (t / "lines")});
        r.send("features\tF\tscreen,replayend");
        ASSERT_TRUE(r.out.msg("reply", "F"));
        ASSERT_GT(r.spawn("s", {"/bin/sh", "-c", p.script}, 80, 24), 0);
        std::string all = settle(r, "s", p.ready);
        if (auto discovery = kit::readDiscovery(dir)) service = pid_t(discovery->pid);
        // Back and forth between two builds, so that every round replaces the
        // program (a relay of a later build may have upgraded it already).
        std::string next = round++ % 2 == 0 ? OSTREL_HOST_B : OSTREL_HOST_BIN;
        auto up = th::runProgram({next, "--upgrade", dir}, th::slack(15000ms));
        if (up.out.find("already runs") != std::string::npos) {
            next = next == OSTREL_HOST_B ? OSTREL_HOST_BIN : OSTREL_HOST_B;
            up = th::runProgram({next, "--upgrade", dir}, th::slack(15000ms));
        }
        ASSERT_EQ(up.status, 0) << up.out << up.err;
        ASSERT_NE(up.out.find("every session kept"), std::string::npos) << up.out;
        expectExactScreen(r, p, all, 80, 24);
        r.send("kill\ts");
    }
    th::host r({"--data", dir});
    r.send("quit");
    EXPECT_EQ(r.wait(th::slack(10000ms)), 3);
    EXPECT_TRUE(th::eventually([&] { return !kit::alive(service); }, th::slack(10000ms)));
}

TEST(ScreenRestore, RealProgramsSpawnedWithoutAScreen) {
    th::tempDir t;
    for (auto& p : programs) {
        SCOPED_TRACE(p.name);
        th::host h({}, {"TERM=xterm-256color", "TMPFILE=" + (t / "lines")});
        ASSERT_GT(h.spawn("s", {"/bin/sh", "-c", p.script}, 80, 24), 0);
        std::string all = settle(h, "s", p.ready);
        // Only now does the front end ask for screens.
        h.send("features\tF\tscreen,replayend");
        ASSERT_TRUE(h.out.msg("reply", "F"));
        expectExactScreen(h, p, all, 80, 24);
    }
}

}  // namespace
