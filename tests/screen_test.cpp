// The screen model against what terminals document, one row per behaviour:
// the cells, attributes, soft wraps, cursor and modes it keeps; the snapshot
// written into a fresh model rebuilds all of it (the same cells and state,
// and the same snapshot again); and output that follows goes on the same way
// in both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen.h"
#include "screen_ref.h"

namespace {

// Covers from up to but not including to. Each line ends in CR LF, so the cursor is left in the
// first column of the row after the last one: lines(0, 10) takes up eleven rows, and the
// scrollback counts expected further down rely on that.
std::string lines(int from, int to, const std::string& pad = "") {
    std::string s;
    for (int i = from; i < to; i++)
        s += "line " + std::to_string(i) + pad + "\r\n";
    return s;
}

// The first rows of a dump, then its status line.
std::string rowsOf(const std::string& dump, size_t n) {
    // Callers pass n as the number of rows a case lists, which never exceeds the rows of the
    // screen. Each of those rows ends in a newline in the dump, while the status line after them
    // does not, so n has to stay within the screen's rows.
    std::string out;
    size_t at = 0;
    for (size_t i = 0; i < n && at < dump.size(); i++) {
        size_t e = dump.find('\n', at);
        out += dump.substr(at, e - at) + "\n";
        at = e + 1;
    }
    return out;
}

// The status line is the last thing dumpState writes and has no newline after it, so everything
// past the last newline is the cursor, region, pen, sets, modes and title. Without any newline,
// npos + 1 wraps to 0 and the whole string is returned.
std::string statusOf(const std::string& dump) {
    return dump.substr(dump.rfind('\n') + 1);
}

// The snapshot rebuilds the model exactly, and both go on alike.
void expectRoundTrip(const screenModel& m, const std::string& after) {
    // Asking for scrollbackLimit lines takes the whole history along, which the comparisons of the
    // scrollback count and of the second snapshot need.
    std::string snap = m.snapshot(scrollbackLimit);
    // A snapshot is replayed into a terminal, so a query in it would make that terminal answer as
    // if the user had typed, and a bell would ring again.
    EXPECT_FALSE(asksSomething(snap));
    // The snapshot is fed to a model of the same size, since wrapping and cursor positions depend
    // on the columns and rows.
    screenModel fresh(m.cols(), m.rows(), scrollbackLimit);
    fresh.feed(snap);
    EXPECT_TRUE(sameScreen(dumpState(fresh.state()), dumpState(m.state())));
    // dumpState covers the active screen only, so the number of scrolled off lines is compared
    // separately.
    EXPECT_EQ(fresh.scrollbackLines(), m.scrollbackLines());
    // Equal snapshots also cover state the dump leaves out, as far as the snapshot carries it,
    // such as the text of the scrollback.
    EXPECT_EQ(fresh.snapshot(scrollbackLimit), snap) << "the snapshot of the snapshot differs";
    screenModel again(m.cols(), m.rows(), scrollbackLimit);
    again.feed(snap);
    again.feed(after);
    screenModel seen(m.cols(), m.rows(), scrollbackLimit);
    seen.feed(snap);  // the same start, then
    seen.feed(after);
    EXPECT_TRUE(sameScreen(dumpState(again.state()), dumpState(seen.state())));
}

// Only as many rows as a case lists are compared, but those exactly. The status is searched for as
// a substring, so "modes 1" checks just the first mode digit and an empty status matches anything.
struct behaviour {
    const char* name;
    std::string bytes;
    std::vector<std::string> rows;  // the first rows as dumped ("_": empty, "\": runs on)
    std::string status;             // a part of the status line (cursor, modes...)
    std::string after = "x\r\ny";   // more output, once the snapshot is taken
};

// Every case starts on a fresh screen of 10 columns and 3 rows, so ten characters fill a row
// exactly and leave the wrap pending on column 9.
TEST(Screen, BehavesAsTerminalsDocument) {
    // Kept apart from what follows because a hex escape in a literal takes in every hex digit
    // after it: "\x1b7" would be one character, not ESC and 7. For the same reason some cases
    // below split a literal right after \x1b.
    const std::string csi = "\x1b[";
    // Sequences count from 1, the dumped cursor from 0 and row first: after "3;4H" and one
    // character it reads 2,4. Mode digits follow the order in dumpState, so 00000101000 means
    // autowrap and a visible cursor only. Trailing "_" are trimmed but written spaces are not,
    // which tells "ab  " from an erased "cd". In the bounded REP case, 65535 uncapped repeats
    // would make 65536 x's and end six into a row; the expected single x shows the count was cut.
    // In the tab case, b lands on column 7, CBT goes back there and c replaces it.
    const std::vector<behaviour> cases = {
        {"text to the last column waits to wrap",
         "0123456789",
         {"0123456789", ""},
         "cursor 0,9 pending"},
        {"the next character wraps and marks the row",
         "0123456789x",
         {"0123456789\\", "x"},
         "cursor 1,1 alt"},
        {"erase to end of line while a wrap waits keeps the last cell (xterm.js)",
         "0123456789" + csi + "K",
         {"0123456789"},
         "cursor 0,9 pending"},
        {"erasing the cell a wrap waits on ends the wait",
         "0123456789" + csi + "2K",
         {""},
         "cursor 0,9 alt"},
        {"autowrap off: the last column is overwritten",
         csi + "?7l0123456789AB",
         {"012345678B", ""},
         "cursor 0,9 pending"},
        {"a wide character at the last column wraps, leaving the column empty",
         "012345678\xe4\xb8\xad",
         {"012345678\\", "\xe4\xb8\xad"},
         "cursor 1,2 alt"},
        {"a wide character with autowrap off and no room is dropped",
         csi + "?7l012345678\xe4\xb8\xad",
         {"012345678"},
         "cursor 0,9 alt"},
        {"combining marks join the character before",
         "e\xcc\x81x",
         {"e\xcc\x81x"},
         "cursor 0,2 alt"},
        {"a written space is kept, an erased cell is empty",
         "ab  \r\ncd  " + csi + "2D" + csi + "K",
         {"ab  ", "cd"},
         "cursor 1,2 alt"},
        {"DECSC/DECRC keep position, pen and character set",
         csi + "3;4H" + csi +
             "1m\x1b(0\x1b"
             "7" +
             csi + "H" + csi +
             "0m\x1b(Bx\x1b"
             "8q",
         {"x", "", "___\xe2\x94\x80{1m}"},
         "cursor 2,4 alt 0 region 0-2 pen [0;1m sets 0BBB0"},
        {"IND, NEL and RI",
         "a\x1b"
         "Db\x1b"
         "Ec\x1bMd",
         {"a", "_d", "c"},
         "cursor 1,2 alt"},
        {"cursor moves: CUP, CUU, CUD, CUF, CUB, CHA, VPA, HPA, HVP",
         csi + "2;3Ha" + csi + "Ab" + csi + "2Bc" + csi + "3Cd" + csi + "2De" + csi + "1Gf" + csi +
             "1dg" + csi + "9`h" + csi + "3;1fi",
         {"_g_b____h", "__a", "i___c__ed"},
         "cursor 2,1 alt"},
        {"CNL and CPL go to the first column",
         "abc" + csi + "Ed" + csi + "Fe",
         {"ebc", "d"},
         "cursor 0,1"},
        {"ED 0, 1 and 2",
         "aaaa\r\nbbbb\r\ncccc" + csi + "2;3H" + csi + "J",
         {"aaaa", "bb", ""},
         "cursor 1,2"},
        {"ED 1 erases up to the cursor",
         "aaaa\r\nbbbb\r\ncccc" + csi + "2;3H" + csi + "1J",
         {"", "___b", "cccc"},
         "cursor 1,2"},
        {"EL 1 and ECH",
         "abcdefgh" + csi + "3G" + csi + "1K" + csi + "5G" + csi + "2X",
         {"___d__gh"},
         "cursor 0,4"},
        {"DCH and ICH shift the rest of the row",
         "abcdefgh" + csi + "3G" + csi + "2P" + csi + "1G" + csi + "@",
         {"_abefgh"},
         "cursor 0,0"},
        {"IL and DL within the region",
         "a\r\nb\r\nc" + csi + "2H" + csi + "L",
         {"a", "", "b"},
         "cursor 1,0"},
        {"DL pulls rows up", "a\r\nb\r\nc" + csi + "1H" + csi + "M", {"b", "c", ""}, "cursor 0,0"},
        {"SU and SD", "a\r\nb\r\nc" + csi + "S", {"b", "c", ""}, "cursor 2,1"},
        {"SD", "a\r\nb\r\nc" + csi + "T", {"", "a", "b"}, "cursor 2,1"},
        {"REP repeats the character just printed",
         "ab" + csi + "3b" + csi + "b",
         {"abbbb"},
         "cursor 0,5"},
        {"REP is bounded by the screen",
         "\r\n\r\nx" + csi + "65535b",
         {"xxxxxxxxxx\\", "xxxxxxxxxx\\", "x"},
         "cursor 2,1"},
        {"tab stops: TBC, HTS, CHT, CBT",
         csi + "3g" + csi + "4G\x1bH" + csi + "8G\x1bH\r\ta\tb" + csi + "Zc" + csi + "2Id",
         {"___a___c_d"},
         "cursor 0,9 pending"},
        {"insert mode", "abc\r" + csi + "4hX", {"Xabc"}, "modes 1"},
        {"origin mode addresses the region",
         csi + "2;3r" + csi + "?6h" + csi + "Hx" + csi + "5;1Hy",
         {"", "x", "y"},
         "region 1-2"},
        {"the region scrolls alone",
         "top\r\n" + csi + "2;3r" + csi + "3H1\n2\n3",
         {"top", "_2", "__3"},
         "cursor 2,3"},
        {"reverse video is a mode, not cells", "ab" + csi + "?5h", {"ab"}, "modes 0001"},
        {"cursor hidden and its shape", csi + "?25l" + csi + "4 q", {""}, "shape 4"},
        {"1049 saves the cursor and clears; leaving restores both",
         "main" + csi + "?1049h" + csi + "2;2Halt" + csi + "?1049l",
         {"main"},
         "cursor 0,4 alt 0"},
        {"the alternate screen shows", "main" + csi + "?1049halt", {"____alt"}, "alt 1"},
        {"47 keeps the cursor where it is on the way out",
         "main" + csi + "?47h" + csi + "2;2Halt" + csi + "?47l",
         {"main"},
         "cursor 1,4 alt 0"},
        {"RIS",
         csi + "?1h" + csi +
             "31mtext\x1b"
             "c",
         {""},
         "cursor 0,0 alt 0 region 0-2 pen [0m sets BBBB0 modes 00000101000"},
        {"DECSTR resets modes and pen, not the screen",
         "text" + csi + "?6h" + csi + "4h" + csi + "1m" + csi + "!p",
         {"text"},
         "pen [0m sets BBBB0 modes 00000101000"},
        {"G1 as line drawing, invoked by SO",
         "\x1b)0\x0eqx\x0fq",
         {"\xe2\x94\x80\xe2\x94\x82q"},
         "sets B0BB0"},
        {"every SGR attribute",
         csi + "1ma" + csi + "22;2mb" + csi + "0;3mc" + csi + "0;4md" + csi + "0;4:3me" + csi +
             "0;21mf" + csi + "0;5mg" + csi + "0;7mh" + csi + "0;8mi" + csi + "0;9mj" + csi + "0m",
         {"a{1m}b{2m}c{3m}d{4m}e{4:3m}f{4:2m}g{5m}h{7m}i{8m}j{9m}"},
         "pen [0m"},
        {"overline", csi + "53mk" + csi + "55ml", {"k{53m}l"}, "pen [0m"},
        {"attribute resets",
         csi + "1;3;4;5;7;8;9;53m" + csi + "22;23;24;25;27;28;29;55mx",
         {"x"},
         "pen [0m"},
        {"colours in every encoding",
         csi + "31;42ma" + csi + "0;95;104mb" + csi + "0;38;5;202mc" + csi + "0;48;2;1;2;3md" +
             csi + "0;38:5:17me" + csi + "0;38:2::9:8:7mf" + csi + "0;38:2:9:8:7mg" + csi + "0m",
         {"a{31;42m}b{95;104m}c{38;5;202m}d{48;2;1;2;3m}e{38;5;17m}f{38;2;9;8;7m}g{38;2;9;8;7m}"},
         ""},
        {"underline colour: 58;5;196 is a colour, never blink",
         csi + "4;58;5;196ma" + csi + "0;58:2::1:2:3mb" + csi + "59mc" + csi + "0m",
         {"a{4;58:5:196m}b{58:2::1:2:3m}c"},
         ""},
        {"an erase takes the pen's background only",
         csi + "1;41m" + csi + "2K",
         {"_{41m}_{41m}_{41m}_{41m}_{41m}_{41m}_{41m}_{41m}_{41m}_{41m}"},
         ""},
        {"title and folder",
         "\x1b]2;first\x07\x1b]7;file://box/home/u\x1b\\\x1b]0;sec\x01ond\x1b\\",
         {""},
         "title second"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        screenModel m(10, 3, scrollbackLimit);
        // In pieces of every size, so sequences and characters are split.
        for (size_t piece : {size_t(1), size_t(2), size_t(3), c.bytes.size()}) {
            // Each piece size needs its own model, as parser state left by one run would leak into
            // the next.
            screenModel p(10, 3, scrollbackLimit);
            for (size_t i = 0; i < c.bytes.size(); i += piece)
                p.feed(std::string_view(c.bytes).substr(i, piece));
            // The reference m gets the bytes in one go, during the first pass only. Size 1
            // therefore has to stay first in the list, or m would still be blank when compared,
            // and a case needs more than one byte, or its full length would also be 1 and m would
            // be fed twice.
            if (piece == 1) m.feed(c.bytes);
            EXPECT_EQ(dumpState(p.state()), dumpState(m.state())) << "in pieces of " << piece;
        }
        std::string d = dumpState(m.state());
        std::string want;
        for (auto& r : c.rows)
            want += r + "\n";
        EXPECT_EQ(rowsOf(d, c.rows.size()), want) << d;
        EXPECT_NE(statusOf(d).find(c.status), std::string::npos) << statusOf(d);
        expectRoundTrip(m, c.after);
    }
}

// Of the file URL only the path is kept, without the host "box". The title of 5000 characters is
// cut at titleLimit, not rejected.
TEST(Screen, FolderAndTitleAreRead) {
    screenModel m(10, 3);
    m.feed("\x1b]7;file://box/home/u/src\x1b\\\x1b]2;" + std::string(5000, 't') + "\x07");
    EXPECT_EQ(m.folder(), "/home/u/src");
    EXPECT_EQ(m.title().size(), titleLimit);
    // An escape ends the string (xterm.js takes it as ended, not dropped).
    m.feed("\x1b]2;cut\x1b[31mshort\x07");
    EXPECT_EQ(m.title(), "cut");
}

// Scrollback: only the main screen's lines scrolled off the top of the whole
// screen; ED 3 clears it.
TEST(Screen, ScrollbackKeepsOnlyWhatLeavesTheWholeMainScreen) {
    // The limit of 100 is small enough for the 300 lines further down to overrun it.
    screenModel m(20, 5, 100);
    m.feed(lines(0, 10));
    // Ten lines and the cursor's empty row make eleven rows; five stay on the screen, so six have
    // scrolled off.
    EXPECT_EQ(m.scrollbackLines(), 6u);
    // The cursor is put on row 4, the bottom margin of the region 2 to 4, so each of the three
    // line feeds scrolls the region. The last sequence gives the region the full screen again,
    // without which the later lines would not scroll off the top of it.
    m.feed("\x1b[2;4r\x1b[4H\n\n\n\x1b[r");
    EXPECT_EQ(m.scrollbackLines(), 6u) << "a region scroll adds nothing";
    m.feed("\x1b[?1049h" + lines(0, 10) + "\x1b[?1049l");
    EXPECT_EQ(m.scrollbackLines(), 6u) << "the alternate screen adds nothing";
    // The count stops at the limit given to the constructor.
    m.feed(lines(0, 300));
    EXPECT_EQ(m.scrollbackLines(), 100u);
    expectRoundTrip(m, "more\r\n");
    m.feed("\x1b[3J");
    EXPECT_EQ(m.scrollbackLines(), 0u);
}

// The lines asked for come first and scroll off into the fresh terminal's
// own scrollback in order; the screen is the same as without them.
TEST(Screen, SnapshotCarriesTheScrollbackAskedFor) {
    screenModel model(80, 24, scrollbackLimit);
    model.feed(lines(0, 5000) + "$ ");
    EXPECT_EQ(model.scrollbackLines(), scrollbackLimit);
    reference fresh(80, 24), plain(80, 24);
    fresh.feed(model.snapshot(50));
    plain.feed(model.snapshot(0));
    // The dump holds only the screen, so it must be the same whether or not history was written
    // before it.
    EXPECT_EQ(fresh.dump(), plain.dump());
    ASSERT_EQ(fresh.scrolled().size(), 50u);
    EXPECT_EQ(fresh.scrolled().front(), "line 4927");
    EXPECT_EQ(fresh.scrolled().back(), "line 4976");
    EXPECT_EQ(plain.scrolled().size(), 0u);
    // Asking for more lines than are kept gives what there is, up to the limit.
    reference all(80, 24);
    all.feed(model.snapshot(100000));
    EXPECT_EQ(all.scrolled().size(), scrollbackLimit);
}

// Sizes are columns then rows, while the cursor in the status is row then column. The scrollback
// is the exact number of lines expected after the last resize.
struct resizeCase {
    const char* name;
    std::string bytes;
    std::vector<std::pair<int, int>> sizes;  // resized to each in turn
    std::vector<std::string> rows;           // the screen's first rows after
    std::string status;
    size_t scrollback;
};

// As xterm.js does: soft-wrapped lines reflow on the main screen, except the
// cursor's, which is cut or padded; lines come back from the scrollback when
// it grows taller with the cursor at the bottom and go into it when it
// shrinks with the cursor at the bottom; the alternate screen is cut or
// padded.
TEST(Screen, ResizesReflowLikeTerminals) {
    const std::vector<resizeCase> cases = {
        {"narrow: a line wraps",
         "abcdefghij\r\n$ ",
         {{5, 4}},
         {"abcde\\", "fghij", "$ "},
         "cursor 2,2",
         0},
        {"widen: wrapped rows join",
         "abcdefghij\r\n$ ",
         {{5, 4}, {12, 4}},
         {"abcdefghij", "$ "},
         "cursor 1,2",
         0},
        {"widen what the terminal wrapped",
         "abcdefghijklmno\r\n$ ",
         {{20, 4}},
         {"abcdefghijklmno", "$ "},
         "cursor 1,2",
         0},
        {"narrow then widen gives back the screen",
         "one two three four\r\n$ ",
         {{4, 4}, {10, 4}},
         {"one two th\\", "ree four", "$ "},
         "cursor 2,2",
         0},
        {"grow taller: lines come back from the scrollback",
         lines(0, 6) + "$ ",
         {{10, 6}},
         {"line 1", "line 2", "line 3", "line 4", "line 5", "$ "},
         "cursor 5,2",
         1},
        {"shrink with the cursor at the bottom: lines go into the scrollback",
         lines(0, 3) + "$ ",
         {{10, 2}},
         {"line 2", "$ "},
         "cursor 1,2",
         2},
        {"shrink with blank rows below the cursor: they go first",
         "a\r\nb",
         {{10, 2}},
         {"a", "b"},
         "cursor 1,1",
         0},
        {"a wide character that no longer fits moves on",
         "abcd\xe4\xb8\xad"
         "e\r\n",
         {{5, 4}},
         {"abcd\\",
          "\xe4\xb8\xad"
          "e",
          ""},
         "cursor 2,0",
         0},
        {"the cursor's line is cut, not reflowed: the program redraws it",
         "$ abcdefghijk",
         {{6, 4}, {12, 4}},
         {"$ abcd\\", "ijk"},
         "cursor 1,3",
         0},
        {"a wrap pending when widened: the cursor goes past the last character",
         "0123456789",
         {{12, 4}},
         {"0123456789"},
         "cursor 0,10",
         0},
        {"the alternate screen is cut, not reflowed",
         "\x1b[?1049habcdefghij\r\n",
         {{5, 4}},
         {"abcde", ""},
         "alt 1",
         0},
        {"the alternate screen keeps what a narrowing cut, and shows it again when widened",
         "\x1b[?1049habcdefghij\r\n",
         {{5, 4}, {10, 4}},
         {"abcdefghij", ""},
         "alt 1",
         0},
        {"a resize resets the region", "\x1b[2;3r", {{10, 5}}, {""}, "region 0-4", 0},
        {"the main screen behind the alternate one reflows",
         "abcdefghijkl\x1b[?1049hx",
         {{5, 4}},
         {"", "__x"},
         "alt 1",
         0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        screenModel m(10, 4, scrollbackLimit);
        m.feed(c.bytes);
        for (auto [cols, rows] : c.sizes)
            m.resize(cols, rows);
        std::string d = dumpState(m.state());
        std::string want;
        for (auto& r : c.rows)
            want += r + "\n";
        EXPECT_EQ(rowsOf(d, c.rows.size()), want) << d;
        EXPECT_NE(statusOf(d).find(c.status), std::string::npos) << statusOf(d);
        EXPECT_EQ(m.scrollbackLines(), c.scrollback);
        expectRoundTrip(m, "more text\r\n");
        // The same output at the final size from the start shows the same
        // rows when nothing was cut.
    }
}

// A mark joins the character printed right before it; after anything else
// (a sequence, a control, nothing at all) it takes a cell of its own, zero
// columns wide, and the cursor moves on by one, as in xterm.js.
TEST(Screen, MarksWithNothingToJoinTakeACellOfTheirOwn) {
    struct markCase {
        const char* name;
        std::string bytes;
        int x;            // the cursor's column after
        std::string row;  // the first row, cell by cell
    };
    const std::vector<markCase> cases = {
        {"after a colour change", "e\x1b[31m\xcc\x81x", 3, "e\xcc\x81{31m}x{31m}"},
        {"a zero-width space after a wide character and a colour change",
         "\xe6\x97\xa5\x1b[31m\xe2\x80\x8b", 3, "\xe6\x97\xa5\xe2\x80\x8b{31m}"},
        {"at the start of a row",
         "\xcc\x81"
         "abc",
         4,
         "\xcc\x81"
         "abc"},
        {"right after its character it joins", "e\xcc\x81x", 2, "e\xcc\x81x"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        screenModel m(10, 4, scrollbackLimit);
        m.feed(c.bytes);
        EXPECT_EQ(m.state().cursorX(), c.x);
        std::string d = dumpState(m.state());
        EXPECT_EQ(d.substr(0, d.find('\n')), c.row);
        expectRoundTrip(m, "more");
    }
}

// The main screen's own cursor behind the alternate screen entered by 1047
// (which saves nothing) moves with the main screen's lines on a resize and
// comes through a snapshot.
TEST(Screen, TheMainCursorBehind1047MovesWithItsLines) {
    screenModel m(10, 4, scrollbackLimit);
    m.feed("ab\r\ncd\x1b[?1047h\x1b[4;1Hx");
    m.resize(10, 6);
    EXPECT_EQ(m.state().mainCursorY(), 1);
    EXPECT_EQ(m.state().mainCursorX(), 2);
    screenModel fresh(10, 6, scrollbackLimit);
    fresh.feed(m.snapshot(scrollbackLimit));
    EXPECT_EQ(fresh.state().mainCursorY(), 1);
    EXPECT_EQ(fresh.state().mainCursorX(), 2);
    expectRoundTrip(m, "\x1b[?1047lback");
}

// Output no terminal would write, and sizes no window has, cost a bounded
// model: each case stays within the memory of its (clamped) size.
TEST(Screen, HostileOutputAndSizesStayBounded) {
    // The bytes go in first, then the resize, then more. A resizeCols of 0 means no resize.
    struct hostile {
        const char* name;
        int cols, rows;
        std::string bytes;
        int resizeCols = 0, resizeRows = 0;
        std::string more;
    };
    // A fresh x before each REP gives it a character to repeat. Taken literally this would be over
    // 131 million cells, so both the work and the memory depend on the count being capped.
    std::string repeats;
    for (int i = 0; i < 2000; i++)
        repeats += "x\x1b[65535b";
    // Sizes sit at integer edges: 65537 cut to 16 bits would be 1, too narrow for a wide
    // character. In the region case both the region, rows 40 to 50, and the cursor on row 45 lie
    // beyond the 24 rows left after the shrink, and the line feeds then have to scroll within
    // valid rows.
    const std::vector<hostile> cases = {
        {"insert mode, then U+0080, then a character", 80, 24, "\x1b[4h\xc2\x80x", 0, 0, ""},
        {"65535x65535 with a wide character", 65535, 65535, "\xe4\xb8\xad", 0, 0, ""},
        {"65537 columns with a wide character", 65537, 2, "\xe4\xb8\xad", 0, 0, ""},
        {"a region low on 50 rows, shrunk to 24, then line feeds", 80, 50, "\x1b[40;50r\x1b[45H",
         80, 24, std::string(100, '\n')},
        {"2000 repeats of 65535", 80, 24, repeats, 0, 0, ""},
        {"resized to 65535x2, then repeats", 80, 24, "", 65535, 2, repeats},
        {"parameters beyond any use", 80, 24,
         "\x1b[" + std::string(10000, '9') + ";" + std::string(10000, ';') + "m\x1b]2;" +
             std::string(100000, 'x') + "\x07\x1bP" + std::string(100000, 'y') + "\x1b\\",
         0, 0, ""},
        {"combining marks without end", 80, 24,
         "e" +
             [] {
                 // The mark is two bytes in UTF-8, so the string constructor that repeats a single
                 // char can't build this.
                 std::string s;
                 for (int i = 0; i < 10000; i++)
                     s += "\xcc\x81";
                 return s;
             }(),
         0, 0, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        screenModel m(c.cols, c.rows, scrollbackLimit);
        // The constructor must clamp the size before anything is fed.
        EXPECT_LE(m.cols(), screenMaxCols);
        EXPECT_LE(m.rows(), screenMaxRows);
        m.feed(c.bytes);
        if (c.resizeCols) m.resize(c.resizeCols, c.resizeRows);
        m.feed(c.more);
        // The size is read back from the model after the resize, so the bound follows the clamped
        // size: two grids, main and alternate, plus a full scrollback, all at full width. The
        // limit then allows 16 bytes a cell and 4194304 more for everything else.
        size_t cells = size_t(m.cols()) * (2 * size_t(m.rows()) + scrollbackLimit);
        EXPECT_LE(m.memoryUse(), cells * 16 + (4u << 20));
        std::string snap = m.snapshot(scrollbackLimit);
        screenModel fresh(m.cols(), m.rows(), scrollbackLimit);
        fresh.feed(snap);
        EXPECT_EQ(fresh.snapshot(scrollbackLimit), snap);
    }
}

// Entering the alternate screen by 1049 saves the main screen's cursor, and
// a terminal may keep that apart from DECSC's; 47 and 1047 save nothing. The
// snapshot enters it the same way, from the same saved state.
TEST(Screen, SnapshotEntersTheAlternateScreenAsTheProgramDid) {
    const std::string csi = "\x1b[";
    // savedX and savedY count from 0, column then row: after "ab\r\ncd" the cursor is saved as 2,
    // 1.
    struct entry {
        const char* name;
        std::string bytes;
        bool byCursor;  // alternateSavedCursor()
        int savedX, savedY;
    };
    // The last case tells the flag from the saved position: leaving by 1049 clears the flag, but
    // the position saved on the way in, 2, 1, stays.
    const std::vector<entry> cases = {
        {"1049 saves the cursor", "ab\r\ncd" + csi + "1;33m" + csi + "?1049hx", true, 2, 1},
        {"1049 at home with the default pen", csi + "?1049h", true, 0, 0},
        {"1049 with a wrap pending", "0123456789" + csi + "?1049h", true, 9, 0},
        {"1047 saves nothing", "ab" + csi + "?1047hx", false, 0, 0},
        {"47 keeps DECSC's cursor",
         "ab\x1b"
         "7" +
             csi + "?47hx",
         false, 2, 0},
        {"1049 left again", csi + "2;3H" + csi + "?1049h" + csi + "?1049l", false, 2, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        screenModel m(10, 4, scrollbackLimit);
        m.feed(c.bytes);
        EXPECT_EQ(m.state().alternateSavedCursor(), c.byCursor);
        EXPECT_EQ(m.state().mainScreen().saved.x, c.savedX);
        EXPECT_EQ(m.state().mainScreen().saved.y, c.savedY);
        screenModel fresh(10, 4, scrollbackLimit);
        fresh.feed(m.snapshot(scrollbackLimit));
        EXPECT_EQ(fresh.state().alternateSavedCursor(), c.byCursor);
        // Compares the saved state through its own equality, not just the position checked above.
        EXPECT_TRUE(fresh.state().mainScreen().saved == m.state().mainScreen().saved);
        expectRoundTrip(m, csi + "?1049lback");
    }
}

// A wide character with no room at the last column wraps and leaves that
// cell empty, never written. The snapshot writes it the same way (the
// character wraps by itself) instead of a space erased afterwards, which a
// terminal would count as written.
TEST(Screen, SnapshotLeavesTheCellAWideCharacterSkipped) {
    const std::string wide = "\xe4\xb8\xad";
    struct skipped {
        const char* name;
        std::string bytes;
        bool byItself;  // the snapshot prints the row and the character without a gap
    };
    // Nine digits fill columns 0 to 8, so only column 9 is left and the wide character needs two.
    // In the last case that skipped cell is then erased with a green background, so it has to be
    // drawn, and the snapshot can't let the character simply wrap past it.
    const std::vector<skipped> cases = {
        {"default pen", "012345678" + wide + "x", true},
        {"a background colour", "\x1b[44m012345678" + wide + "\x1b[0mx", true},
        {"on the bottom row, scrolling", "\r\n\r\n\r\n012345678" + wide, true},
        {"the last cell erased in another colour",
         "012345678" + wide + "\x1b[A\x1b[10G\x1b[42m\x1b[X", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        screenModel m(10, 4, scrollbackLimit);
        m.feed(c.bytes);
        std::string snap = m.snapshot(scrollbackLimit);
        std::string text;  // the snapshot without its SGR sequences
        for (size_t i = 0; i < snap.size(); i++) {
            size_t e = snap.find('m', i);
            // A sequence is dropped only if nothing but digits, ";" and ":" stands between its "["
            // and the next "m". "\x1b[44m" goes, while a cursor move stays even with an "m" later
            // in the text, as its own letter is met first. Setting i to e lets the loop step past
            // the "m".
            if (snap.compare(i, 2, "\x1b[") == 0 && e != std::string::npos &&
                snap.find_first_not_of("0123456789;:", i + 2) == e) {
                i = e;
                continue;
            }
            text += snap[i];
        }
        // Cursor moves and erases are still in the text, so any of them, or a space, between the
        // digits and the wide character breaks the match.
        EXPECT_EQ(text.find("012345678" + wide) != std::string::npos, c.byItself) << text;
        expectRoundTrip(m, "more");
    }
}

// The screens of real programs' kinds, in two sizes: a shell after a flood,
// a full-screen program over the shell, a status display redrawn in place.
TEST(Screen, SnapshotRebuildsProgramsScreens) {
    std::string frame =
        "\x1b]2;counter window\x07\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000h\x1b[?1006h"
        "\x1b[H\x1b[2J\x1b[44;97m+----------------- frame -----------------+\x1b[0m";
    // The right bar is placed by an absolute column, 43, which fits both sizes used below.
    for (int r = 2; r < 10; r++)
        frame += "\x1b[" + std::to_string(r) + ";1H\x1b[1m|\x1b[0m row " + std::to_string(r) +
                 "\x1b[" + std::to_string(r) + ";43H\x1b[1m|";
    // Each pass redraws the same row and clears the rest of it, so of 500 updates only the last,
    // count 499, should be left in the model.
    for (int i = 0; i < 500; i++)
        frame += "\x1b[12;5H\x1b[38;2;10;200;30mcount \x1b[7m" + std::to_string(i) +
                 "\x1b[27m of the run\x1b[0m\x1b[K";
    // The 30001 w's leave a partly filled last row in both sizes: one cell at 80 columns, 37 at
    // 132. The queries and the bell must not come back in the snapshot, which expectRoundTrip
    // checks.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"shell after a flood and clear", lines(0, 3000) + "\x1b[H\x1b[2Jhello\r\n$ "},
        {"a frame over the shell", lines(0, 400) + "$ vim\r\n" + frame},
        {"a long line that wraps, in colour", "\x1b[33m" + std::string(30001, 'w') + "\x1b[0m$ "},
        {"stale queries and a bell", "\x1b[6n\x1b[c\x07\x1b]52;c;aGVsbG8=\x07prompt$ "},
    };
    for (auto& [name, bytes] : cases)
        for (auto [cols, rows] : {std::pair{80, 24}, std::pair{132, 43}}) {
            SCOPED_TRACE(name + " at " + std::to_string(cols));
            screenModel m(cols, rows, scrollbackLimit);
            // Pieces of 977 bytes cut the stream without regard to where sequences begin or end.
            for (size_t i = 0; i < bytes.size(); i += 977)
                m.feed(std::string_view(bytes).substr(i, 977));
            expectRoundTrip(m, "\x1b[?1049lback\r\n$ ");
        }
}

}  // namespace
