// Attaching by screen: a front end that asked for screens and re-attaches
// into a fresh terminal gets a repaint that shows what a front end attached
// all along shows, even after the ring has long wrapped, and the live output
// that follows continues with no gap and no repeat.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "screen_ref.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A full-screen program's output written to a file: a title, the alternate
// screen with modes, a coloured frame drawn once, then a counter redrawn
// until the whole is far larger than the ring.
std::string frameThenCounter(bool shortUpdates) {
    std::string s =
        "$ before the program\r\n\x1b]2;counter window\x07\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h"
        "\x1b[?1000h\x1b[?1006h\x1b[H\x1b[2J\x1b[44;97m+------ frame ------+\x1b[0m";
    for (int r = 2; r < 8; r++)
        s += "\x1b[" + std::to_string(r) + ";1H\x1b[1m|\x1b[0m row " + std::to_string(r) + "\x1b[" +
             std::to_string(r) + ";21H\x1b[1m|\x1b[0m";
    for (int i = 0; s.size() < (3u << 20) + 500000; i++)
        s += shortUpdates ? "\x1b[10;3H\x1b[32mcount " + std::to_string(i % 100000) + "\x1b[0m"
                          : "\x1b[10;3H\x1b[38;2;10;200;30mcount \x1b[7m" + std::to_string(i) +
                                "\x1b[27m of the run\x1b[0m\x1b[K";
    return s;
}

struct attachCase {
    std::string name;
    std::string script;  // run by sh; PROGRAM_FILE names the file written for it
    std::string file;    // the file's bytes
    std::string ready;   // the output holds this once the program is drawn
    std::string keys;    // typed after the re-attach
};

// Data of id until the output holds want and then stays quiet for a moment.
std::string settle(th::host& h, const std::string& id, const std::string& want, std::string& all) {
    // Only the end of what came is searched: floods are long.
    auto got = h.dataUntil(
        id,
        [&](const std::string& o) {
            return o.find(want, o.size() > 8192 ? o.size() - 8192 : 0) != std::string::npos;
        },
        th::slack(20000ms));
    EXPECT_TRUE(got) << "never drew " << want;
    all += got.value_or("");
    while (auto more = h.dataUntil(
               id, [](const std::string& o) { return !o.empty(); }, th::slack(400ms)))
        all += *more;
    return all;
}

// One re-attach: the lines up to "replayed", the screen bytes and the data after.
struct reattach {
    int64_t offset = -1, end = -1;
    std::string before, screen, data;
    int cols = 0, rows = 0;
};
reattach snapshotAttach(th::host& h, const std::string& id, const std::string& gen) {
    reattach r;
    h.send("attach\t" + id + "\t" + gen + "\t0\tscreen\t0");
    while (auto l = h.out.line(th::slack(10000ms))) {
        auto f = th::split(*l);
        if (f[0] == "attached") r.offset = std::stoll(f[4]);
        if (f[0] == "screen") {
            EXPECT_EQ(r.offset >= 0, true) << "screen before attached";
            r.cols = std::stoi(f[2]);
            r.rows = std::stoi(f[3]);
            r.screen = th::unb64(f[4]);
        }
        // Data before "attached" is the earlier attachment's, still on its way.
        if (f[0] == "data") (r.offset < 0 ? r.before : r.data) += th::unb64(f[2]);
        if (f[0] == "replayed") {
            r.end = std::stoll(f[2]);
            break;
        }
    }
    return r;
}

// Runs c at two sizes and after a resize while detached: a re-attach by
// screen shows what a terminal fed every byte shows, and both go on alike.
void repaintEqualsAFrontEndAttachedAllAlong(const attachCase& c) {
    th::tempDir d;
    std::string file = d / "program.out";
    struct size {
        int cols, rows;
        int resizeCols = 0, resizeRows = 0;  // a resize while detached
    };
    {
        if (!c.file.empty()) std::ofstream(file, std::ios::binary) << c.file;
        // Under the sanitizers, where every line a terminal scrolls costs a checked
        // copy of its whole screen, one size (with a resize) stands for all.
        std::vector<size> sizes = {{80, 24, 100, 30}};
        if (th::slack(1ms) == 1ms) sizes = {{80, 24}, {132, 43}, {80, 24, 100, 30}};
        for (size sz : sizes) {
            SCOPED_TRACE(c.name + " at " + std::to_string(sz.cols) + "x" + std::to_string(sz.rows) +
                         (sz.resizeCols ? " resized" : ""));
            th::host h({}, {"PROGRAM_FILE=" + file, "TERM=xterm-256color"});
            h.send("features\tF\tscreen,replayend");
            ASSERT_TRUE(h.out.msg("reply", "F"));
            ASSERT_GT(h.spawn("s", {"/bin/sh", "-c", c.script}, sz.cols, sz.rows), 0);
            std::string all;
            settle(h, "s", c.ready, all);
            std::string gen = h.genOf("s");
            ASSERT_FALSE(gen.empty());
            all += h.takeSkippedData("s");  // output that came while the list was on its way
            reference seen(sz.cols, sz.rows);
            seen.feed(all);

            int cols = sz.cols, rows = sz.rows;
            if (sz.resizeCols) {
                h.send("release\ts");
                h.send("resize\ts\t" + std::to_string(sz.resizeCols) + "\t" +
                       std::to_string(sz.resizeRows));
                cols = sz.resizeCols;
                rows = sz.resizeRows;
                seen.resize(cols, rows);
                // What the program draws for the new size arrives with the re-attach.
            }
            auto r = snapshotAttach(h, "s", gen);
            ASSERT_GE(r.end, 0) << "no replayed line";
            all += r.before;
            seen.feed(r.before);
            EXPECT_EQ(r.offset + int64_t(r.data.size()), r.end) << "a gap or a repeat";
            EXPECT_EQ(r.cols, cols);
            EXPECT_EQ(r.rows, rows);
            // The raw ring from where the first attach left off gives what
            // came since (a redraw for the new size); the repaint stands for
            // a point within it.
            int64_t seenTo = int64_t(all.size());
            h.send("attach\ts\t" + gen + "\t" + std::to_string(seenTo));
            // Live output of the screen attachment may still arrive before
            // this "attached"; the raw replay holds it again from seenTo on.
            std::string raw;
            bool replaying = false;
            while (auto m = h.out.line(th::slack(5000ms))) {
                auto f = th::split(*m);
                if (f[0] == "attached") replaying = true;
                if (f[0] == "data" && replaying) raw += th::unb64(f[2]);
                if (f[0] == "replayed") break;
            }
            ASSERT_GE(r.offset, seenTo);
            ASSERT_LE(r.offset, seenTo + int64_t(raw.size()));
            std::string after = raw.substr(size_t(r.offset - seenTo));
            EXPECT_EQ(after.substr(0, r.data.size()), r.data)
                << "the live output differs from the ring";
            reference fresh(cols, rows);
            fresh.feed(r.screen);
            fresh.feed(after);
            seen.feed(raw);
            EXPECT_TRUE(sameScreen(fresh.dump(), seen.dump()));
            EXPECT_FALSE(asksSomething(r.screen)) << "the repaint asked the terminal something";
            EXPECT_EQ(r.screen.find('\x07'), std::string::npos);

            // Both go on the same way.
            h.send("write\ts\t" + th::b64(c.keys));
            std::string more;
            while (auto m = h.dataUntil(
                       "s", [](const std::string& o) { return !o.empty(); }, th::slack(600ms)))
                more += *m;
            fresh.feed(more);
            seen.feed(more);
            EXPECT_TRUE(sameScreen(fresh.dump(), seen.dump())) << "after " << c.keys;
            h.send("kill\ts");
        }
    }
}

TEST(ScreenAttach, ShellAfterAFloodAndClear) {
    repaintEqualsAFrontEndAttachedAllAlong(
        {"shell", "seq 1 300000; printf '\\033[H\\033[2J'; echo hello; exec cat", "", "hello",
         "typed\n"});
}

TEST(ScreenAttach, ViAfterTheRingWrapped) {
    repaintEqualsAFrontEndAttachedAllAlong(
        {"vi", "seq 1 400000; exec vi -u NONE -N", "", "~", ":q\r"});
}

TEST(ScreenAttach, RedrawsFarBeyondTheRing) {
    const char* script = "cat \"$PROGRAM_FILE\"; read x; printf '\\033[?1049lback'; exec cat";
    repaintEqualsAFrontEndAttachedAllAlong(
        {"redraws", script, frameThenCounter(false), "count", "\n"});
    repaintEqualsAFrontEndAttachedAllAlong(
        {"33-byte updates", script, frameThenCounter(true), "count", "\n"});
}

TEST(ScreenAttach, LessAndTop) {
    repaintEqualsAFrontEndAttachedAllAlong(
        {"less", "seq 1 5000 > \"$PROGRAM_FILE.txt\"; exec less \"$PROGRAM_FILE.txt\"", "", ".txt",
         "G"});
    repaintEqualsAFrontEndAttachedAllAlong({"top", "exec top -d 100", "", "PID", "q"});
}

}  // namespace
