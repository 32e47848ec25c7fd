// What programs of today set, beyond cells and the classic modes, survives a
// snapshot: the kitty keyboard protocol's flags (per screen), modifyOtherKeys,
// hyperlinks on cells, prompt marks on rows, the palette and default
// colours, the title stack; synchronized output is never left on. One row
// per item: the sequences fed, what the model then keeps, and a fresh model
// fed the snapshot keeps the same and gives back the same snapshot.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "screen.h"
#include "screen_ref.h"
#include "testkit/files.h"

namespace {

using namespace std::chrono_literals;

std::string hexColor(uint32_t c) {
    char b[16];
    snprintf(b, sizeof b, "%06x", c & 0xffffff);
    return b;
}

// The rows of a screen or scrollback with what they keep: prompt marks (when
// asked for), and the links of their cells as runs (column, length, id, URI).
std::string rowsKept(const terminal& t, const char* name, const std::vector<const line*>& rows,
                     bool marks) {
    std::string out;
    for (size_t r = 0; r < rows.size(); r++) {
        const line& l = *rows[r];
        std::string s;
        if (l.marks && marks) {
            s += " marks";
            for (int k = 0; k < 4; k++)
                if (l.marks & (1 << k)) s += char('A' + k);
            if (l.marks & markEnd) s += " exit " + std::to_string(l.exit);
        }
        for (size_t c = 0; c < l.cells.size();) {
            uint16_t link = t.styles().get(l.cells[c].style).link;
            size_t e = c + 1;
            while (e < l.cells.size() && t.styles().get(l.cells[e].style).link == link)
                e++;
            if (link) {
                const hyperlink& h = t.links().get(link);
                s += " link " + std::to_string(c) + "+" + std::to_string(e - c) + " " + h.id + "|" +
                     h.uri;
            }
            c = e;
        }
        if (!s.empty()) out += std::string(name) + " " + std::to_string(r) + s + "\n";
    }
    return out;
}

// Everything this file is about, as text, for comparing two models; with
// xtermForm, only what xterm.js keeps too, as tests/xterm/state.js gives it.
std::string keptState(const terminal& t, bool xtermForm = false) {
    std::string out;
    auto keys = [](const std::vector<uint8_t>& k) {
        std::string s;
        for (uint8_t f : k)
            s += " " + std::to_string(f);
        return s;
    };
    if (!xtermForm) {
        out += "keys main" + keys(t.mainScreen().keys) + " alt" + keys(t.altScreen().keys) + "\n";
        out += "modifyOtherKeys " + std::to_string(t.modes().modifyOtherKeys) + "\n";
    }
    std::vector<const line*> back, main, alt;
    for (auto& l : t.scrollback())
        back.push_back(&l);
    for (int r = 0; r < t.rows(); r++) {
        main.push_back(&t.mainScreen().grid.at(r));
        if (t.alternate()) alt.push_back(&t.altScreen().grid.at(r));
    }
    const bool marks = !xtermForm;
    out += rowsKept(t, "scrollback", back, marks) + rowsKept(t, "main", main, marks) +
           rowsKept(t, "alt", alt, marks);
    if (!xtermForm) out += "pen link " + t.links().get(t.pen().link).uri + "\n";
    const termColors& c = t.colors();
    out += "palette";
    for (auto [i, v] : c.palette)
        out += " " + std::to_string(i) + "=" + hexColor(v);
    out += "\n";
    out += "fg " + (c.fg ? hexColor(c.fg) : "-") + " bg " + (c.bg ? hexColor(c.bg) : "-") +
           " cursor " + (c.cursor ? hexColor(c.cursor) : "-") + "\n";
    out += "titles";
    for (auto& s : t.titleStack())
        out += " [" + s + "]";
    out += " title [" + t.title() + "]\n";
    return out;
}

std::string osc(const std::string& body) {
    return "\x1b]" + body + "\x1b\\";
}

struct item {
    const char* name;
    std::string bytes;
    std::vector<std::string> kept;  // lines keptState holds
    int cols = 40, rows = 6;
};

const std::string prompt = osc("133;D;0") + osc("133;A") + "$ " + osc("133;B");

std::vector<item> items() {
    std::string manyTitles;
    for (int i = 0; i < 14; i++)
        manyTitles += osc("2;t" + std::to_string(i)) + "\x1b[22t";
    return {
        {"kitty flags pushed and set on the main screen",
         "\x1b[=5;1u\x1b[>1u\x1b[>3u\x1b[=8;2u",
         {"keys main 5 1 11 alt 0"}},
        {"kitty flags popped, and an emptied stack leaves none",
         "\x1b[>1u\x1b[>3u\x1b[>7u\x1b[<2u\x1b[=2;1u\x1b[>4u\x1b[<9u\x1b[>6u\x1b[=2;3u",
         {"keys main 0 4 alt 0"}},
        {"kitty flags of the alternate screen kept apart from the main one's",
         "\x1b[>1u\x1b[?1049h\x1b[>15u\x1b[>31u",
         {"keys main 0 1 alt 0 15 31"}},
        {"kitty stack bounded",
         [] {
             std::string s;
             for (int i = 0; i < 40; i++)
                 s += "\x1b[>" + std::to_string(i % 32) + "u";
             return s;
         }(),
         {"keys main 0 24 25 26 27 28 29 30 31 0 1 2 3 4 5 6 7 alt 0"}},
        {"modifyOtherKeys", "\x1b[>4;2m", {"modifyOtherKeys 2"}},
        {"modifyOtherKeys turned off", "\x1b[>4;2m\x1b[>4m", {"modifyOtherKeys 0"}},
        {"hyperlinks with and without id, through SGR resets",
         "a" + osc("8;id=x1;https://example.com/a") + "link\x1b[0m\x1b[31mred" + osc("8;;") +
             " b " + osc("8;;file:///tmp/f;x") + "f\r\n" + osc("8;id=x1;https://example.com/a") +
             "again" + osc("8;;"),
         {"main 0 link 1+7 x1|https://example.com/a link 11+1 |file:///tmp/f;x",
          "main 1 link 0+5 x1|https://example.com/a", "pen link "}},
        {"a hyperlink still open, on the pen and the saved cursor",
         osc("8;id=7;http://h/p") +
             "ab\x1b"
             "7" +
             osc("8;;") + "\r\n" + osc("8;;http://other/") + "cd",
         {"main 0 link 0+2 7|http://h/p", "main 1 link 0+2 |http://other/",
          "pen link http://other/"}},
        {"hyperlinks scrolled into the scrollback and onto the alternate screen",
         osc("8;;http://s/") + "up" + osc("8;;") + "\r\n\n\n\n\n\n" + "\x1b[?1049h" +
             osc("8;;http://alt/") + "on alt",
         {"scrollback 0 link 0+2 |http://s/", "alt 5 link 0+6 |http://alt/"}},
        {"prompt marks on rows, with the exit code",
         prompt + "ls\r\n" + osc("133;C") + "out\r\n" + prompt,
         {"main 0 marksABD exit 0", "main 1 marksC", "main 2 marksABD exit 0"}},
        {"prompt marks without an exit code, scrolled into the scrollback",
         osc("133;A") + "$ false\r\n" + osc("133;C") + "\r\n" + osc("133;D;1") + osc("133;D") +
             osc("133;A") + "$ \r\n\n\n\n\n\n",
         {"scrollback 0 marksA", "scrollback 1 marksC", "scrollback 2 marksAD exit -1"}},
        {"prompt marks on the row a wrapped line runs onto",
         std::string(45, 'w') + osc("133;C") + "x\r\n" + osc("133;D;130"),
         {"main 1 marksC", "main 2 marksD exit 130"}},
        {"prompt marks gone with the rows a clear erased",
         prompt + "\r\n" + prompt + "\x1b[H\x1b[2J" + osc("133;A"),
         {"main 0 marksA"}},
        {"palette entries set in every form, some reset",
         osc("4;1;rgb:ff/00/00;2;#00ff00;3;rgb:f/8/0;200;rgb:1234/5678/9abc;17;?") +
             osc("4;5;rgb:01/02/03") + osc("104;2") + osc("4;9;nocolour") + osc("4;6;rgb:ff") +
             osc("4;7;rgb:f/ff/f") + osc("4;8;#12345"),
         {"palette 1=ff0000 3=ff8800 5=010203 200=12569a"}},
        {"the whole palette reset", osc("4;1;rgb:ff/00/00") + osc("104"), {"palette"}},
        {"default colours and the cursor colour",
         osc("10;rgb:aa/bb/cc") + osc("11;#102030;rgb:40/50/60") + osc("112") + osc("10;?"),
         {"fg aabbcc bg 102030 cursor -"}},
        {"default background reset, cursor colour kept",
         osc("11;rgb:01/01/01") + osc("12;#ffffff") + osc("111"),
         {"fg - bg - cursor ffffff"}},
        {"the title stack",
         osc("2;one") + "\x1b[22;0t" + osc("2;two") + "\x1b[22t" + osc("2;three"),
         {"titles [one] [two] title [three]"}},
        {"the title stack popped",
         osc("2;one") + "\x1b[22t" + osc("2;two") + "\x1b[23;2t",
         {"titles title [one]"}},
        {"the title stack pushed with an empty title",
         "\x1b[22t" + osc("2;later"),
         {"titles [] title [later]"}},
        {"the title stack bounded",
         manyTitles,
         {"titles [t4] [t5] [t6] [t7] [t8] [t9] [t10] [t11] [t12] [t13] title [t13]"}},
    };
}

TEST(ScreenKeeps, SnapshotRebuildsWhatProgramsSet) {
    for (const item& it : items()) {
        SCOPED_TRACE(it.name);
        screenModel m(it.cols, it.rows, scrollbackLimit);
        // In pieces, so that no sequence needs to come whole.
        for (size_t i = 0; i < it.bytes.size(); i += 7)
            m.feed(std::string_view(it.bytes).substr(i, 7));
        const std::string kept = keptState(m.state());
        for (auto& want : it.kept)
            EXPECT_NE(kept.find(want + "\n"), std::string::npos) << "no\n  " << want << "\nin\n"
                                                                 << kept;
        std::string snap = m.snapshot(scrollbackLimit);
        EXPECT_FALSE(asksSomething(snap));
        screenModel fresh(it.cols, it.rows, scrollbackLimit);
        fresh.feed(snap);
        EXPECT_EQ(keptState(fresh.state()), kept);
        EXPECT_TRUE(sameScreen(dumpState(fresh.state()), dumpState(m.state())));
        EXPECT_EQ(fresh.snapshot(scrollbackLimit), snap) << "the snapshot of the snapshot differs";
    }
}

std::string hexOf(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

// Where xterm.js keeps the item (links, colours, titles), it keeps the same
// from the program's bytes as the model does, and the same again from the
// model's snapshot.
TEST(ScreenKeeps, XtermJsKeepsTheSameFromTheSnapshot) {
    const std::string modules = OSTREL_XTERM_MODULES;
    const std::string node = [] {
        for (const char* d : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
            if (::access(d, X_OK) == 0) return std::string(d);
        return std::string();
    }();
    if (node.empty() || ::access((modules + "/@xterm/headless/package.json").c_str(), R_OK) != 0)
        GTEST_SKIP() << "node or @xterm/headless (in " << modules
                     << ") is missing: `make test` installs them";
    const std::vector<item> all = items();
    std::vector<std::string> ours;
    nlohmann::json runs = nlohmann::json::array();
    for (const item& it : all) {
        screenModel m(it.cols, it.rows, scrollbackLimit);
        m.feed(it.bytes);
        ours.push_back(keptState(m.state(), true));
        for (const std::string& b : {it.bytes, m.snapshot(scrollbackLimit)})
            runs.push_back({{"cols", it.cols}, {"rows", it.rows}, {"hex", hexOf(b)}});
    }
    kit::tempDir dir;
    const std::string in = dir / "runs.json";
    kit::writeFileText(in, runs.dump());
    auto ran = th::runProgram(
        {node, std::string(OSTREL_SOURCE_DIR) + "/tests/xterm/state.js", in, modules},
        th::slack(60000ms));
    auto out = nlohmann::json::parse(ran.out, nullptr, false);
    ASSERT_TRUE(ran.status == 0 && out.is_array() && out.size() == runs.size()) << ran.err;
    for (size_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(all[i].name);
        EXPECT_EQ(ours[i], out[2 * i].get<std::string>()) << "the model keeps what xterm.js does";
        EXPECT_EQ(out[2 * i + 1].get<std::string>(), out[2 * i].get<std::string>())
            << "xterm.js fed the snapshot keeps what it kept from the program";
    }
}

// What a resize does to what rows keep: marks move with their text when a
// line is wrapped again, and links stay on their cells.
TEST(ScreenKeeps, MarksAndLinksMoveWithTheirRowsOnAResize) {
    screenModel m(20, 5, scrollbackLimit);
    m.feed(prompt + std::string(25, 'x') + osc("133;C") + "\r\n" + osc("8;;http://l/") + "ln" +
           osc("8;;") + "\r\n" + prompt);
    ASSERT_NE(keptState(m.state()).find("main 1 marksC\n"), std::string::npos);
    m.resize(40, 5);
    std::string kept = keptState(m.state());
    EXPECT_NE(kept.find("main 0 marksABCD exit 0\nmain 1 link 0+2 |http://l/\n"), std::string::npos)
        << kept;
    m.resize(10, 5);
    kept = keptState(m.state());
    EXPECT_NE(kept.find("marksABCD exit 0\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("link 0+2 |http://l/\n"), std::string::npos) << kept;
    std::string snap = m.snapshot(scrollbackLimit);
    screenModel fresh(10, 5, scrollbackLimit);
    fresh.feed(snap);
    EXPECT_EQ(keptState(fresh.state()), kept);
    EXPECT_EQ(fresh.snapshot(scrollbackLimit), snap);
}

// Synchronized output holds back what a terminal shows, never what the model
// keeps; a snapshot taken mid-frame does not leave the terminal holding it.
TEST(ScreenKeeps, SynchronizedOutputIsNeverLeftOn) {
    screenModel m(40, 6, scrollbackLimit);
    m.feed("\x1b[?2026hframe");
    EXPECT_TRUE(m.inSyncFrame());
    std::string snap = m.snapshot(scrollbackLimit);
    EXPECT_EQ(snap.find("2026"), std::string::npos);
    screenModel fresh(40, 6, scrollbackLimit);
    fresh.feed(snap);
    EXPECT_FALSE(fresh.inSyncFrame());
    EXPECT_TRUE(sameScreen(dumpState(fresh.state()), dumpState(m.state())));
    m.feed("\x1b[?2026l");
    EXPECT_FALSE(m.inSyncFrame());
}

// A flood of distinct links, each URI as long as an OSC string may be, stays
// within the link table; links no cell shows any more are collected, those
// shown are kept.
TEST(ScreenKeeps, HyperlinksStayBounded) {
    screenModel m(80, 24, scrollbackLimit);
    m.feed(osc("8;id=keep;http://kept/") + "K" + osc("8;;") + "\r\n");
    const std::string longPath(parserMaxString, 'p');
    for (int i = 0; i < 1500; i++) {
        m.feed(osc("8;;http://h/" + std::to_string(i) + "/" + longPath) + "x" + osc("8;;") +
               "\x1b[2;1H");
        // The new link is kept: the table holds links no cell shows any more.
        const terminal& t = m.state();
        ASSERT_NE(t.styles().get(t.mainScreen().grid.at(1).cells[0].style).link, 0) << i;
    }
    EXPECT_LE(m.state().links().size(), linkTable::limit);
    EXPECT_LT(m.memoryUse(), size_t(linkTable::limit + 1) * (parserMaxString + 256) + (2u << 20));
    const std::string kept = keptState(m.state());
    EXPECT_NE(kept.find("main 0 link 0+1 keep|http://kept/\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("main 1 link 0+1 |http://h/1499/"), std::string::npos);

    // A screen that shows more links than the table holds: the first keep
    // theirs, the rest have none, and the table stays full.
    screenModel full(80, 24, scrollbackLimit);
    for (int i = 0; i < 400; i++)
        full.feed(osc("8;;http://f/" + std::to_string(i)) + "y" + osc("8;;"));
    const terminal& t = full.state();
    EXPECT_EQ(t.links().size(), linkTable::limit);
    int linked = 0;
    for (int r = 0; r < 24; r++)
        for (auto& c : t.mainScreen().grid.at(r).cells)
            linked += t.styles().get(c.style).link != 0;
    EXPECT_EQ(linked, int(linkTable::limit) - 1);
    std::string snap = full.snapshot(scrollbackLimit);
    screenModel fresh(80, 24, scrollbackLimit);
    fresh.feed(snap);
    EXPECT_EQ(keptState(fresh.state()), keptState(t));
}

// Output that sets none of this paints and snapshots as before: the same
// bytes whether or not the model knows these sequences.
TEST(ScreenKeeps, OutputWithoutThemSnapshotsAsBefore) {
    screenModel m(40, 6, scrollbackLimit);
    m.feed("\x1b]2;t\x07\x1b[31mred\x1b[0m plain\r\n$ ");
    std::string snap = m.snapshot(scrollbackLimit);
    for (const char* s :
         {"\x1b]8;", "\x1b]133;", "\x1b]4;", "\x1b]10;", "\x1b[22;", "\x1b[>", "\x1b[="})
        EXPECT_EQ(snap.find(s), std::string::npos) << s;
}

}  // namespace

// What a client writes into the terminal it leaves: once fed back to the
// model, nothing the program set there is left (flags pushed on either
// screen, colours, an open link, titles pushed), and the alternate screen is
// left on the way.
TEST(ScreenKeeps, TakeBackLeavesNothingOfTheProgramInTheTerminal) {
    struct takeBackCase {
        const char* name;
        std::string program;
    };
    const std::vector<takeBackCase> cases = {
        {"nothing set", "plain text\r\n"},
        {"keyboard flags pushed", "\x1b[>1u\x1b[>3u"},
        {"keyboard flags set with nothing pushed", "\x1b[=5;1u"},
        {"flags on both screens", "\x1b[>1u\x1b[?1049h\x1b[>15u"},
        {"colours",
         "\x1b]4;1;rgb:ff/00/00\x1b\\\x1b]10;#102030\x1b\\\x1b]11;#000000\x1b\\"
         "\x1b]12;#ffffff\x1b\\"},
        {"an open link", "\x1b]8;;https://example.org/\x1b\\linked"},
        {"titles pushed", "\x1b[22;0t\x1b]2;one\x07\x1b[22;0t\x1b]2;two\x07"},
    };
    for (auto& c : cases) {
        screenModel m(80, 24);
        m.feed(c.program);
        std::string back = m.takeBack();
        m.feed(back);
        EXPECT_FALSE(m.alternate()) << c.name;
        EXPECT_EQ(m.takeBack(), "") << c.name;
    }
}
