// The screen model's snapshot: written into a fresh terminal it must leave
// the same cells, cursor, modes and title as a terminal that saw everything,
// and output that follows must go on the same way in both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen.h"
#include "screen_ref.h"

namespace {

std::string lines(int from, int to, const std::string& pad = "") {
    std::string s;
    for (int i = from; i < to; i++)
        s += "line " + std::to_string(i) + pad + "\r\n";
    return s;
}

// A full-screen program: a coloured frame, a title, and a status line with
// a counter redrawn many times.
std::string framedCounter(int updates, bool shortUpdates) {
    std::string s =
        "\x1b]2;counter window\x07\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000h\x1b[?1006h"
        "\x1b[H\x1b[2J\x1b[44;97m+----------------- frame -----------------+\x1b[0m";
    for (int r = 2; r < 10; r++)
        s += "\x1b[" + std::to_string(r) + ";1H\x1b[1m|\x1b[0m row " + std::to_string(r) + "\x1b[" +
             std::to_string(r) + ";43H\x1b[1m|";
    s += "\x1b[0m";
    for (int i = 0; i < updates; i++)
        s += shortUpdates ? "\x1b[12;5H\x1b[32mcount " + std::to_string(i) + "\x1b[0m"
                          : "\x1b[12;5H\x1b[38;2;10;200;30mcount \x1b[7m" + std::to_string(i) +
                                "\x1b[27m of the run\x1b[0m\x1b[K";
    return s;
}

struct snapCase {
    const char* name;
    std::string before;  // what the program wrote
    std::string after;   // what it writes once the snapshot is taken
};

// Feeds the model and a reference the same bytes, writes the snapshot into a
// fresh reference, and compares the two; then both take the same next bytes.
void expectSameScreen(const snapCase& c, int cols, int rows, int resizeCols = 0,
                      int resizeRows = 0) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(cols) + "x" + std::to_string(rows));
    screenModel model(cols, rows, scrollbackLimit);
    reference seen(cols, rows);
    // In pieces of odd sizes, so sequences are split between pieces.
    for (size_t i = 0; i < c.before.size(); i += 977) {
        model.feed(std::string_view(c.before).substr(i, 977));
        seen.feed(std::string_view(c.before).substr(i, 977));
    }
    if (resizeCols) {
        model.resize(resizeCols, resizeRows);
        seen.resize(resizeCols, resizeRows);
        cols = resizeCols;
        rows = resizeRows;
    }
    std::string snap = model.snapshot(0);
    reference fresh(cols, rows);
    fresh.feed(snap);
    EXPECT_TRUE(sameScreen(fresh.dump(), seen.dump()));
    EXPECT_FALSE(asksSomething(snap)) << "the snapshot asks the terminal something";
    fresh.feed(c.after);
    seen.feed(c.after);
    EXPECT_TRUE(sameScreen(fresh.dump(), seen.dump())) << "after the snapshot";
}

TEST(Screen, SnapshotRebuildsWhatATerminalThatSawEverythingShows) {
    const std::vector<snapCase> cases = {
        {"shell after a flood and clear", lines(0, 3000) + "\x1b[H\x1b[2Jhello\r\n$ ",
         "ls\r\nout\r\n$ "},
        {"the alternate screen, then back to the shell",
         lines(0, 400) + "$ vim\r\n" + framedCounter(50, false),
         "\x1b[?1049l\x1b[?1l\x1b>$ after\r\n"},
        {"a frame and a title, then many updates", framedCounter(5000, false), "\x1b[12;5Hnext"},
        {"short updates", framedCounter(8000, true), "\x1b[?1049lback"},
        {"47 does not clear or save", "main text\r\n\x1b[?47hAAA\x1b[5;5HBBB", "\x1b[?47lmore"},
        {"scroll region, origin mode, line drawing and a pen left on",
         lines(0, 30) + "\x1b[3;8r\x1b[?6h\x1b[2;4Hin region\x1b(0lqqk\x1b[1;31m",
         "xy\r\n\r\n\r\n\r\n\r\n\r\n\r\nbottom\x1b(B text"},
        {"wide characters, colours and attributes",
         "\xe4\xb8\xad\xe6\x96\x87 wide\r\n\x1b[38;5;202morange\x1b[48;2;1;2;3m "
         "rgb\x1b[0m\x1b[4;9mu\x1b[21md"
         "\x1b[0m\x1b[3;5;7mirv\x1b[0m\r\n\xc3\xa9t\xc3\xa9",
         " more"},
        {"modes: wrap off, hidden cursor, keypad, focus",
         "\x1b[?7l\x1b[?25l\x1b=\x1b[?1004h" + std::string(100, 'x'),
         std::string(20, 'y') + "\r\nz"},
        {"stale queries and a bell in the output",
         "\x1b[6n\x1b[c\x1b[>c\x07\x1b]52;c;aGVsbG8=\x07\x1b]777;notify;t;b\x07prompt$ ", "x"},
        {"a long line that wraps, in colour", "\x1b[33m" + std::string(300001, 'w') + "\x1b[0m$ ",
         "more"},
        {"repeats of the last character", "x\x1b[7b\r\nn\xc3\xa9\x1b[b\x1b[5;1H-\x1b[20b|",
         "\x1b[2b"},
        {"a full reset",
         "\x1b[?1049h\x1b[?1hstuff\x1b"
         "cfresh",
         "x"},
        {"a title by OSC 0 ended by ST, and a soft reset",
         "\x1b]0;my title\x1b\\\x1b[?1h\x1b[5;9r\x1b[!ptext", "\r\nmore"},
    };
    for (auto& c : cases) {
        expectSameScreen(c, 80, 24);
        expectSameScreen(c, 132, 43);
    }
}

TEST(Screen, SnapshotAfterAResizeMatches) {
    for (auto& c : std::vector<snapCase>{
             {"shell", lines(0, 100) + "$ ", "echo\r\n"},
             {"alternate screen", lines(0, 50) + framedCounter(100, false), "\x1b[?1049l"}}) {
        expectSameScreen(c, 80, 24, 100, 30);
        expectSameScreen(c, 80, 24, 60, 20);
    }
}

// The lines asked for come first, and scroll off into the fresh terminal's
// own scrollback in order; the screen is the same as without them.
TEST(Screen, SnapshotCarriesTheScrollbackAskedFor) {
    screenModel model(80, 24, scrollbackLimit);
    model.feed(lines(0, 5000) + "$ ");
    EXPECT_EQ(model.scrollbackLines(), scrollbackLimit);
    reference fresh(80, 24), plain(80, 24);
    fresh.feed(model.snapshot(50));
    plain.feed(model.snapshot(0));
    EXPECT_EQ(fresh.dump(), plain.dump());
    ASSERT_EQ(fresh.scrolled().size(), 50u);
    EXPECT_EQ(fresh.scrolled().front(), "line 4927");
    EXPECT_EQ(fresh.scrolled().back(), "line 4976");
    EXPECT_EQ(plain.scrolled().size(), 0u);
    reference all(80, 24);
    all.feed(model.snapshot(100000));
    EXPECT_EQ(all.scrolled().size(), scrollbackLimit);
}

// A repeat with no character before it, or with a count in the billions, is
// written out by the model itself: libvterm alone would loop for ever on the
// first and for minutes on the second, holding up every session's model.
TEST(Screen, RepeatsEndWhateverTheirCount) {
    screenModel m(20, 5, 10);
    m.feed("\x1b[b\x1b[5bab\x1b[3b");
    reference fresh(20, 5, 0);
    fresh.feed(m.snapshot(0));
    EXPECT_EQ(fresh.dump().substr(0, 6), "abbbb\n");

    m.feed("\r\n-\x1b[99999999999999999999b");
    reference full(20, 5, 0);
    full.feed(m.snapshot(0));
    EXPECT_EQ(full.dump().substr(0, 20), std::string(20, '-'));
}

// Control sequences no terminal has a use for never reach libvterm as they
// are: more than 16 parameters (libvterm 0.1.4 writes past its array on
// them) are cut to 16, and an overlong sequence is dropped whole.
TEST(Screen, OversizedSequencesAreTamed) {
    screenModel m(40, 5, 10);
    m.feed("a\x1b[?014" + std::string(40, ';') +
           "hb\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;31mc");
    m.feed("\x1b[" + std::string(600, '1') + "md\r\n");
    // Controls between the escape and its bracket leave the sequence going on.
    m.feed(std::string("\x1b\0\0\n[", 5) + std::string(40, ';') + "me");
    reference fresh(40, 5, 0);
    fresh.feed(m.snapshot(0));
    EXPECT_EQ(fresh.dump().substr(0, 3), "abc") << fresh.dump();
    EXPECT_NE(fresh.dump().find("d"), std::string::npos);
    EXPECT_NE(fresh.dump().find("e"), std::string::npos);
    EXPECT_EQ(fresh.dump().find("1111"), std::string::npos)
        << "the end of a dropped sequence shows";
}

}  // namespace
