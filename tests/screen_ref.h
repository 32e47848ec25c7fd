// A terminal for tests: our own screen model, fed what a front end's
// terminal would see, with a dump of everything it shows and keeps (every
// cell with its attributes, soft wraps, the cursor, the modes, the region and
// the title) for comparing two terminals.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "painter.h"
#include "screen.h"

namespace {

// One cell as text: its characters, and its style when not the default.
inline std::string cellText(const terminal& t, const cell& c) {
    std::string s;
    if (c.flags & cellTrail) return "";
    if (c.cp >= clusterBase) {
        for (char32_t ch : t.clusters().get(c.cp - clusterBase))
            s += utf8Of(ch);
    } else {
        s = c.cp ? utf8Of(c.cp) : std::string(c.flags & cellWide ? "" : " ");
    }
    if (c.style) s += "{" + sgrOf(t.styles().get(c.style)).substr(4) + "}";
    if (c.cp == 0 && !(c.flags & cellTrail)) s = (c.style ? "_" + s.substr(1) : "_");
    return s;
}

// Rows of text with "_" for empty (never written, or erased) cells and a
// trailing "\" on rows that run on, then the cursor and the modes.
inline std::string dumpState(const terminal& t) {
    std::string out;
    const screenGrid& g = t.active().grid;
    for (int r = 0; r < t.rows(); r++) {
        const line& l = g.at(r);
        std::string row;
        // The cells on the screen (a row of a narrowed alternate screen
        // keeps more).
        for (size_t i = 0; i < l.cells.size() && i < size_t(t.cols()); i++)
            row += cellText(t, l.cells[i]);
        // Trailing never-written cells are left out, to keep dumps short.
        while (row.size() >= 1 && row.back() == '_')
            row.pop_back();
        out += row + (l.wrapped ? "\\" : "") + "\n";
    }
    const termModes& m = t.modes();
    out += "cursor " + std::to_string(t.cursorY()) + "," + std::to_string(t.cursorX()) +
           (t.pendingWrap() ? " pending" : "") + " alt " + std::to_string(t.alternate()) +
           " region " + std::to_string(t.regionTop()) + "-" + std::to_string(t.regionBottom()) +
           " pen " + sgrOf(t.pen()).substr(1) + " sets " + std::string(t.sets().g, 4) +
           std::to_string(t.sets().gl) + " modes " + std::to_string(m.insert) +
           std::to_string(m.newline) + std::to_string(m.cursorKeys) + std::to_string(m.reverse) +
           std::to_string(m.origin) + std::to_string(m.autowrap) + std::to_string(m.cursorBlink) +
           std::to_string(m.cursorVisible) + std::to_string(m.keypad) + std::to_string(m.focus) +
           std::to_string(m.paste) + " mouse " + std::to_string(m.mouse) + "/" +
           std::to_string(m.mouseEncoding) + " shape " + std::to_string(m.cursorShape) + " title " +
           t.title();
    return out;
}

struct reference {
    screenModel model;
    explicit reference(int cols, int rows, size_t keep = scrollbackLimit)
        : model(cols, rows, keep) {}
    void feed(std::string_view b) { model.feed(b); }
    void resize(int cols, int rows) { model.resize(cols, rows); }
    std::string dump() const { return dumpState(model.state()); }
    // The text of the lines scrolled off the top, oldest first.
    std::vector<std::string> scrolled() const {
        std::vector<std::string> out;
        const terminal& t = model.state();
        for (auto& l : t.scrollback()) {
            std::string s;
            for (auto& c : l.cells)
                s += c.cp && c.cp < clusterBase ? utf8Of(c.cp) : " ";
            while (!s.empty() && s.back() == ' ')
                s.pop_back();
            out.push_back(s);
        }
        return out;
    }
};

// Whether bytes meant to rebuild a screen ask the terminal anything (a
// status or attribute report, a clipboard or colour query) or ring the bell.
inline bool asksSomething(const std::string& b) {
    for (const char* q :
         {"\x1b[6n", "\x1b[5n", "\x1b[c", "\x1b[>c", "\x1b[0c", "\x1b]52;", "\x1b]10;?",
          "\x1b]11;?", "\x1b]12;?", ";?\x1b\\", "\x1b[?u", "$p", "\x07"})
        if (b.find(q) != std::string::npos) return true;
    return false;
}

// Compares two dumps line by line and reports the first lines that differ.
inline ::testing::AssertionResult sameScreen(const std::string& got, const std::string& want) {
    size_t a = 0, b = 0;
    for (int row = 0;; row++) {
        size_t ea = got.find('\n', a), eb = want.find('\n', b);
        std::string la = got.substr(a, ea == std::string::npos ? std::string::npos : ea - a);
        std::string lb = want.substr(b, eb == std::string::npos ? std::string::npos : eb - b);
        if (la != lb)
            return ::testing::AssertionFailure()
                   << "row " << row << " differs:\n  got:  " << la << "\n  want: " << lb;
        if (ea == std::string::npos || eb == std::string::npos) break;
        a = ea + 1;
        b = eb + 1;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace
