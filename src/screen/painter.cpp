#include "painter.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "width.h"

namespace {

void color(std::string& o, uint32_t c, int base, int bright, const char* ext) {
    if (c == 0) return;
    uint32_t v = c & 0xffffff;
    if ((c & ~0xffffffu) == colorIndexed) {
        if (v < 8)
            o += ";" + std::to_string(base + int(v));
        else if (v < 16)
            o += ";" + std::to_string(bright + int(v) - 8);
        else
            o += std::string(";") + ext + ";5;" + std::to_string(v);
    } else {
        o += std::string(";") + ext + ";2;" + std::to_string(v >> 16) + ";" +
             std::to_string((v >> 8) & 0xff) + ";" + std::to_string(v & 0xff);
    }
}

// Writes cells and keeps track of the pen the receiving terminal has.
struct writer {
    const terminal& t;
    std::string out;
    int pen = 0;             // the style index the terminal's pen has; -1 unknown
    bool savedUsed = false;  // DECSC was used to come back to a row
    // The link the terminal's pen has, which SGR leaves as it is. A terminal
    // painted is taken to have none open: links appear only where cells have them.
    int link = 0;

    void setStyle(int s) {
        if (s == pen) return;
        const style& st = t.styles().get(uint16_t(s));
        out += sgrOf(st);
        pen = s;
        if (st.link != link) setLink(st.link);
    }
    // After a DECRC, which brings back the style saved but keeps the link in
    // use: the pen is that style only when the links agree.
    void restored(int saved) {
        pen = saved >= 0 && t.styles().get(uint16_t(saved)).link == link ? saved : -1;
    }
    void setLink(int l) {
        if (l == link) return;
        link = l;
        const hyperlink& h = t.links().get(uint16_t(l));
        out += "\x1b]8;";
        if (!h.id.empty()) out += "id=" + h.id;
        out += ";" + h.uri + "\x1b\\";
    }
    void num(const char* pre, int n, char final) {
        out += pre;
        out += std::to_string(n);
        out += final;
    }
    void cup(int r, int c) {
        out += "\x1b[" + std::to_string(r + 1) + ";" + std::to_string(c + 1) + "H";
    }
    void glyph(const cell& c) {
        setStyle(c.style);
        if (c.cp >= clusterBase) {
            for (char32_t ch : t.clusters().get(c.cp - clusterBase))
                appendUtf8(out, ch);
            if (t.clusters().get(c.cp - clusterBase).empty()) out += ' ';
        } else if (c.cp == 0) {
            out += ' ';
        } else {
            appendUtf8(out, c.cp);
        }
    }
    // Erases [a, b) of the cursor's row with each cell's own background.
    void erase(const std::vector<cell>& cells, int a, int b) {
        int i = a;
        while (i < b) {
            int j = i + 1;
            while (j < b && cells[size_t(j)].style == cells[size_t(i)].style)
                j++;
            num("\x1b[", i + 1, 'G');
            setStyle(cells[size_t(i)].style);
            num("\x1b[", j - i, 'X');
            i = j;
        }
    }
};

struct fixup {
    std::vector<cell> cells;
    std::vector<std::pair<int, int>> runs;  // empty cells written as spaces
};

// Writes one row from the cursor at its first column. A row that runs on is
// written to its last column (so the terminal wraps into the next and marks
// it) with its empty cells as spaces, erased once the next row has begun:
// fix is filled for that. Otherwise the empty cells are erased at once.
// first: the row continues the one before, so its first cell must be printed.
// after: the previous row's erases, to do once this row's first cell is out.
// skipLast: the row's last cell is left as it is, never written: the next
// row's first character is wide and wraps there by itself, leaving it empty.
// marks: bytes to write once the first cell is out (the row's prompt marks,
// which would land on the row above while its wrap is pending).
void writeRow(writer& w, const line& l, bool first, bool runsOn, fixup* fix, const fixup* after,
              bool skipLast = false, const std::string* marks = nullptr) {
    const int cols = w.t.cols();
    std::vector<cell> cells = l.cells;
    cells.resize(size_t(cols), cell{});
    int limit = 0;
    if (runsOn) {
        limit = skipLast ? cols - 1 : cols;
    } else {
        for (int i = cols; i-- > 0;)
            if (!cells[size_t(i)].empty()) {
                limit = i + 1;
                break;
            }
        if (first) limit = std::max(limit, 1);
    }
    std::vector<std::pair<int, int>> runs;
    bool dirty = false;  // a scroll may have filled the row with a background
    for (int i = 0; i < limit;) {
        const cell& c = cells[size_t(i)];
        bool wide =
            (c.flags & cellWide) && i + 1 < cols && (cells[size_t(i) + 1].flags & cellTrail);
        // The first half of a wide character cut off by a narrower screen
        // cannot be written again: left empty.
        bool hole = c.empty() || ((c.flags & cellTrail) != 0) || ((c.flags & cellWide) && !wide);
        if (hole) {
            if (!runs.empty() && runs.back().second == i)
                runs.back().second = i + 1;
            else
                runs.push_back({i, i + 1});
            // A space in whatever pen is set: erased later anyway.
            if (w.pen < 0) w.setStyle(c.style);
            w.out += ' ';
        } else {
            // A mark in a cell of its own must not join the character
            // before it: a sequence in between (its own pen) keeps it apart.
            if (c.flags & cellZero) w.pen = -1;
            w.glyph(c);
        }
        if (i == 0) {
            if (first && w.t.styles().get(uint16_t(std::max(w.pen, 0))).bg != 0) dirty = true;
            if (first && w.pen < 0) dirty = true;
            if (after && !after->runs.empty()) {
                // Back to the row above, which the terminal has marked by now.
                int saved = w.pen;
                w.out += "\0337\033[A";
                w.savedUsed = true;
                for (auto [a, b] : after->runs)
                    w.erase(after->cells, a, b);
                w.out += "\0338";
                w.restored(saved);
            }
            if (marks) w.out += *marks;
        }
        i += wide && !hole ? 2 : 1;
    }
    if (limit == 0 && after && !after->runs.empty()) {
        // Cannot happen: a row that continues another prints its first cell.
    }
    if (runsOn && fix) {
        // Erased now, the wrap still pending (DECSC and DECRC keep it), all
        // but a run at the last column: the wrap waits on that cell, so it is
        // erased once the next row has begun.
        std::vector<std::pair<int, int>> now;
        for (auto run : runs)
            if (run.second < cols) now.push_back(run);
        if (!now.empty()) {
            int saved = w.pen;
            w.out += "\0337";
            w.savedUsed = true;
            for (auto [a, b] : now)
                w.erase(cells, a, b);
            w.out += "\0338";
            w.restored(saved);
        }
        if (!runs.empty() && runs.back().second == cols) fix->runs.push_back(runs.back());
        fix->cells = std::move(cells);
        return;
    }
    for (auto [a, b] : runs)
        w.erase(cells, a, b);
    // The rest of the row: empty cells with a background, or a reset when a
    // scroll may have left a background there.
    if (limit < cols) {
        bool any = dirty;
        for (int i = limit; i < cols && !any; i++)
            any = cells[size_t(i)].style != 0;
        if (any) w.erase(cells, limit, cols);
    }
}

// Whether a row that runs on ends in the cell a wide character leaves
// empty when it does not fit in the last column and wraps: an empty cell with
// the background the next row's first character is written with.
bool leftByWideWrap(const terminal& t, const line& l, const line& next) {
    const size_t cols = size_t(t.cols());
    if (cols < 2 || l.cells.size() < cols || next.cells.size() < 2) return false;
    const cell& last = l.cells[cols - 1];
    const cell& first = next.cells[0];
    return last.cp == 0 && last.flags == 0 && (first.flags & cellWide) &&
           (next.cells[1].flags & cellTrail) &&
           t.styles().get(last.style) == erasedStyle(t.styles().get(first.style));
}

// A row's prompt marks (OSC 133), for the cursor's row.
std::string markBytes(const line& l) {
    std::string o;
    if (l.marks & markEnd)
        o += l.exit >= 0 ? "\x1b]133;D;" + std::to_string(l.exit) + "\x1b\\" : "\x1b]133;D\x1b\\";
    if (l.marks & markPrompt) o += "\x1b]133;A\x1b\\";
    if (l.marks & markInput) o += "\x1b]133;B\x1b\\";
    if (l.marks & markOutput) o += "\x1b]133;C\x1b\\";
    return o;
}

// Lines written one below the other from the top-left corner: those beyond
// the screen's height scroll off into the terminal's own scrollback; each
// with its prompt marks.
void writeLines(writer& w, const std::vector<const line*>& lines) {
    w.out += "\x1b[H";
    fixup pendingFix;
    bool prevRunsOn = false;
    for (size_t i = 0; i < lines.size(); i++) {
        bool runsOn = lines[i]->wrapped && i + 1 < lines.size();
        if (i > 0 && !prevRunsOn) {
            w.setStyle(0);  // a scroll fills the new row with the pen's background
            w.out += "\r\n";
        }
        fixup fix;
        bool skipLast = runsOn && leftByWideWrap(w.t, *lines[i], *lines[i + 1]);
        const std::string marks = lines[i]->marks ? markBytes(*lines[i]) : std::string();
        if (!prevRunsOn) w.out += marks;
        writeRow(w, *lines[i], prevRunsOn, runsOn, &fix, prevRunsOn ? &pendingFix : nullptr,
                 skipLast, prevRunsOn && !marks.empty() ? &marks : nullptr);
        pendingFix = std::move(fix);
        prevRunsOn = runsOn;
    }
}

std::string charsetBytes(const charsets& cs) {
    std::string o;
    const char inter[4] = {'(', ')', '*', '+'};
    for (int g = 0; g < 4; g++)
        if (cs.g[g] != 'B') o += std::string("\x1b") + inter[g] + cs.g[g];
    if (cs.gl == 1) o += "\x0e";
    if (cs.gl == 2) o += "\x1bn";
    if (cs.gl == 3) o += "\x1bo";
    return o;
}

// Rewrites the last column of row r (after a placeholder went there).
void rewriteLast(writer& w, const screenGrid* g, int r) {
    const int cols = w.t.cols();
    if (!g || !g->made()) {
        w.cup(r, cols - 1);
        w.setStyle(0);
        w.out += "\x1b[X";
        return;
    }
    const line& l = g->at(r);
    if (cols >= 2 && (l.cells[size_t(cols) - 2].flags & cellWide)) {
        w.cup(r, cols - 2);
        w.glyph(l.cells[size_t(cols) - 2]);
        return;
    }
    const cell& c = l.cells[size_t(cols) - 1];
    w.cup(r, cols - 1);
    if (c.empty() || (c.flags & (cellTrail | cellWide))) {
        w.setStyle(c.style);
        w.out += "\x1b[X";
    } else {
        w.glyph(c);
    }
}

// DECSC with what it keeps: position, pen, character sets, origin mode and
// a pending wrap (the last column printed to, then put back). enter1049: the
// alternate screen is entered from that same state with 1049, which saves
// the cursor on its own too (a terminal may keep that apart from DECSC's
// and restore it on the way out).
void writeSaved(writer& w, const savedCursor& s, const screenGrid* g, bool enter1049 = false) {
    if (s == savedCursor{} && !w.savedUsed && !enter1049) return;
    w.out += sgrOf(s.pen);
    w.pen = -1;
    std::string cs = charsetBytes(s.cs);
    w.out += cs;
    if (s.origin) w.out += "\x1b[?6h";
    if (s.pending) {
        w.cup(s.y, w.t.cols() - 1);
        w.out += ' ';
    } else {
        w.cup(s.y, s.x);
    }
    w.out += "\0337";
    if (enter1049) {
        if (s.pending) {
            rewriteLast(w, g, s.y);
            w.out += "\0338";
            w.pen = -1;
        }
        w.out += "\x1b[?1049h";
        // 1049 fills the alternate screen with the pen's background; the
        // rows painted next take blank cells as plain.
        if (!(erasedStyle(s.pen) == style{})) {
            w.out += "\x1b[0m\x1b[2J";
            w.pen = -1;
        }
    }
    if (!cs.empty()) w.out += "\x1b(B\x1b)B\x1b*B\x1b+B\x0f";
    if (s.origin) w.out += "\x1b[?6l";
    if (s.pending && !enter1049) rewriteLast(w, g, s.y);
}

void writeTabs(writer& w, const std::vector<bool>& tabs) {
    if (tabs == terminal::defaultTabs(w.t.cols())) return;
    w.out += "\x1b[3g";
    for (size_t c = 0; c < tabs.size(); c++)
        if (tabs[c]) {
            w.num("\x1b[", int(c) + 1, 'G');
            w.out += "\x1bH";
        }
}

// The region, the cursor (with a pending wrap: its cell written last), the pen.
void writeCursor(writer& w) {
    const terminal& t = w.t;
    int top = t.regionTop(), bottom = t.regionBottom();
    if (top != 0 || bottom != t.rows() - 1)
        w.out += "\x1b[" + std::to_string(top + 1) + ";" + std::to_string(bottom + 1) + "r";
    int off = 0;
    if (t.modes().origin) {
        w.out += "\x1b[?6h";
        off = top;
    }
    int y = t.cursorY();
    if (t.pendingWrap()) {
        const line& l = t.active().grid.at(y);
        int cols = t.cols();
        if (cols >= 2 && (l.cells[size_t(cols) - 2].flags & cellWide)) {
            w.cup(y - off, cols - 2);
            w.glyph(l.cells[size_t(cols) - 2]);
        } else {
            w.cup(y - off, cols - 1);
            w.glyph(l.cells[size_t(cols) - 1]);
        }
    } else {
        w.cup(y - off, t.cursorX());
    }
    w.pen = -1;
    w.out += sgrOf(t.pen());
    w.setLink(t.pen().link);
}

void writeModes(writer& w, bool absolute) {
    const termModes& m = w.t.modes();
    auto flag = [&](bool on, bool def, const char* seq) {
        if (on != def || absolute) w.out += std::string("\x1b[") + seq + (on ? "h" : "l");
    };
    flag(m.insert, false, "4");
    flag(m.newline, false, "20");
    flag(m.cursorKeys, false, "?1");
    flag(m.reverse, false, "?5");
    flag(m.autowrap, true, "?7");
    flag(m.cursorBlink, false, "?12");
    flag(m.cursorVisible, true, "?25");
    flag(m.focus, false, "?1004");
    flag(m.paste, false, "?2004");
    if (m.keypad)
        w.out += "\x1b=";
    else if (absolute)
        w.out += "\x1b>";
    if (absolute && !m.mouse) w.out += "\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l";
    if (m.mouse) w.out += "\x1b[?" + std::to_string(m.mouse) + "h";
    if (absolute && !m.mouseEncoding) w.out += "\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l";
    if (m.mouseEncoding) w.out += "\x1b[?" + std::to_string(m.mouseEncoding) + "h";
    if (m.cursorShape || absolute) w.out += "\x1b[" + std::to_string(m.cursorShape) + " q";
}

// A character printed just before, with nothing after it, is what a repeat
// (REP) repeats: printed again last, in place, with the pen it was printed
// with (the pen now, since anything that changed it would have ended that).
void writeLastChar(writer& w) {
    const terminal& t = w.t;
    uint32_t ch = t.lastChar();
    if (ch == 0 || t.modes().insert) return;
    int y = t.cursorY(), x = t.pendingWrap() ? t.cursorX() : t.cursorX() - 1;
    if (x < 0) return;
    const line& l = t.active().grid.at(y);
    if ((l.cells[size_t(x)].flags & cellTrail) && x > 0) x--;
    const cell& c = l.cells[size_t(x)];
    if (c.cp != ch || t.styles().get(c.style) != t.pen()) return;
    // As it was written: through the character set GL invokes.
    std::string glyph = utf8Of(ch);
    char set = t.sets().g[t.sets().gl];
    if (set == '0' || set == 'A') {
        glyph.clear();
        for (uint32_t in = 0x20; in < 0x7f && glyph.empty(); in++) {
            uint32_t out = in;
            if (set == '0' && in >= 0x60) {
                static const uint16_t table[31] = {
                    0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1,
                    0x2424, 0x240b, 0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0x23ba,
                    0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524, 0x2534, 0x252c,
                    0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7};
                out = table[in - 0x60];
            }
            if (set == 'A' && in == '#') out = 0xa3;
            if (out == ch) glyph = std::string(1, char(in));
        }
        if (glyph.empty() && ch >= 0x80) glyph = utf8Of(ch);
        if (glyph.empty()) return;
    }
    w.cup(y - (t.modes().origin ? t.regionTop() : 0), x);
    w.out += glyph;
}

}  // namespace

std::string sgrOf(const style& s) {
    std::string o = "\x1b[0";
    if (s.attrs & attrBold) o += ";1";
    if (s.attrs & attrDim) o += ";2";
    if (s.attrs & attrItalic) o += ";3";
    static const char* const ul[] = {"", ";4", ";4:2", ";4:3", ";4:4", ";4:5"};
    if (s.underline <= ulDashed) o += ul[s.underline];
    if (s.attrs & attrBlink) o += ";5";
    if (s.attrs & attrInverse) o += ";7";
    if (s.attrs & attrConceal) o += ";8";
    if (s.attrs & attrStrike) o += ";9";
    if (s.attrs & attrOverline) o += ";53";
    color(o, s.fg, 30, 90, "38");
    color(o, s.bg, 40, 100, "48");
    if (s.ul) {
        uint32_t v = s.ul & 0xffffff;
        if ((s.ul & ~0xffffffu) == colorIndexed)
            o += ";58:5:" + std::to_string(v);
        else
            o += ";58:2::" + std::to_string(v >> 16) + ":" + std::to_string((v >> 8) & 0xff) + ":" +
                 std::to_string(v & 0xff);
    }
    return o + "m";
}

// The kitty keyboard protocol's flags of the screen showing: those set under
// the stack, then each push.
std::string keyBytes(const std::vector<uint8_t>& keys) {
    std::string o;
    if (keys[0]) o += "\x1b[=" + std::to_string(keys[0]) + ";1u";
    for (size_t i = 1; i < keys.size(); i++)
        o += "\x1b[>" + std::to_string(keys[i]) + "u";
    return o;
}

std::string rgbOf(uint32_t c) {
    char b[24];
    snprintf(b, sizeof b, "rgb:%02x/%02x/%02x", (c >> 16) & 0xff, (c >> 8) & 0xff, c & 0xff);
    return b;
}

// What snapshots keep besides the screens: keyboard modes, colours, titles.
void writeExtras(writer& w) {
    const terminal& t = w.t;
    if (t.modes().modifyOtherKeys)
        w.out += "\x1b[>4;" + std::to_string(t.modes().modifyOtherKeys) + "m";
    const termColors& c = t.colors();
    for (auto [i, v] : c.palette)
        w.out += "\x1b]4;" + std::to_string(i) + ";" + rgbOf(v) + "\x1b\\";
    if (c.fg) w.out += "\x1b]10;" + rgbOf(c.fg) + "\x1b\\";
    if (c.bg) w.out += "\x1b]11;" + rgbOf(c.bg) + "\x1b\\";
    if (c.cursor) w.out += "\x1b]12;" + rgbOf(c.cursor) + "\x1b\\";
    for (auto& title : t.titleStack())
        w.out += "\x1b]2;" + title + "\x1b\\\x1b[22;0t";
    if (!t.title().empty() || !t.titleStack().empty()) w.out += "\x1b]2;" + t.title() + "\x1b\\";
}

std::string snapshotOf(const terminal& t, size_t lines) {
    writer w{t, {}, 0};
    writeTabs(w, t.mainScreen().tabs);
    std::vector<const line*> all;
    const auto& back = t.scrollback();
    for (size_t i = back.size() - std::min(lines, back.size()); i < back.size(); i++)
        all.push_back(&back[i]);
    for (int r = 0; r < t.rows(); r++)
        all.push_back(&t.mainScreen().grid.at(r));
    writeLines(w, all);
    w.out += keyBytes(t.mainScreen().keys);
    const bool via1049 = t.alternateSavedCursor();
    writeSaved(w, t.mainScreen().saved, &t.mainScreen().grid, via1049);
    const screenBuffer& alt = t.altScreen();
    if (t.alternate() || !(alt.saved == savedCursor{})) {
        if (!via1049) {
            // The main screen's own cursor, which a resize moves with its
            // lines, is where the alternate screen is entered from.
            if (t.alternate()) {
                if (t.mainCursorX() >= t.cols())
                    rewriteLast(w, &t.mainScreen().grid, t.mainCursorY());
                else
                    w.cup(t.mainCursorY(), t.mainCursorX());
            }
            w.out += "\x1b[?1047h";
        }
        w.savedUsed = false;
        if (t.alternate()) {
            writeTabs(w, alt.tabs);
            std::vector<const line*> rows;
            for (int r = 0; r < t.rows(); r++)
                rows.push_back(&alt.grid.at(r));
            writeLines(w, rows);
            w.out += keyBytes(alt.keys);
        }
        writeSaved(w, alt.saved, t.alternate() ? &alt.grid : nullptr);
        if (!t.alternate()) w.out += "\x1b[?1047l";
    }
    writeCursor(w);
    w.out += charsetBytes(t.sets());
    writeModes(w, false);
    writeExtras(w);
    if (!t.folder().empty())
        w.out += (t.folder()[0] == '/' ? "\x1b]7;file://" : "\x1b]7;") + t.folder() + "\x1b\\";
    writeLastChar(w);
    return std::move(w.out);
}

namespace {

// Whatever the terminal's state: the pen, insert mode, origin, character
// sets and the region such that rows can be written by position.
const char* const plainState = "\x1b[0m\x1b[4l\x1b[?6l\x1b[?7h\x1b(B\x1b)B\x0f";

// A plain state on the screen the terminal shows: the alternate screen is
// entered afresh from the main screen's saved cursor, so that the terminal
// puts the cursor back where the program's did when the program leaves it.
void enterScreen(writer& w) {
    w.out = plainState;
    w.out += "\x1b[?1049l";
    if (w.t.alternate()) {
        w.cup(w.t.mainScreen().saved.y, w.t.mainScreen().saved.x);
        w.out += "\x1b[?1049h";
    }
}

}  // namespace

std::string paintScreen(const terminal& t) {
    writer w{t, {}, 0};
    enterScreen(w);
    // Each row is erased by itself: a terminal that keeps what a whole-screen
    // erase takes away (tmux pushes it into its history) keeps nothing here.
    w.out += "\x1b[r\x1b[0m";
    for (int r = 0; r < t.rows(); r++) {
        w.cup(r, 0);
        w.out += "\x1b[2K";
        writeRow(w, t.active().grid.at(r), false, false, nullptr, nullptr);
    }
    writeCursor(w);
    w.out += charsetBytes(t.sets());
    writeModes(w, true);
    return std::move(w.out);
}

std::string paintView(const terminal& t, int top, int cols, int rows) {
    writer w{t, {}, 0};
    enterScreen(w);
    w.out += "\x1b[r\x1b[0m\x1b[?7l";
    for (int r = 0; r < rows; r++) {
        w.cup(r, 0);
        w.setStyle(0);
        w.out += "\x1b[2K";
        if (top + r < 0 || top + r >= t.rows()) continue;
        // The row cut at the view's edge: a wide character that would not
        // fit whole is left out.
        line cut = t.active().grid.at(top + r);
        cut.wrapped = false;
        cut.cells.resize(size_t(t.cols()), cell{});
        for (int c = cols; c < t.cols(); c++)
            cut.cells[size_t(c)] = cell{};
        if (cols > 0 && cols < t.cols() && (cut.cells[size_t(cols) - 1].flags & cellWide))
            cut.cells[size_t(cols) - 1] = cell{};
        writeRow(w, cut, false, false, nullptr, nullptr);
    }
    w.setStyle(0);
    w.out += "\x1b[?7h";
    int y = t.cursorY() - top;
    if (y >= 0 && y < rows) w.cup(y, std::min(t.cursorX(), std::max(cols - 1, 0)));
    w.out += charsetBytes(t.sets());
    writeModes(w, true);
    if (y < 0 || y >= rows || t.cursorX() >= cols) w.out += "\x1b[?25l";
    return std::move(w.out);
}

std::string paintHistory(const terminal& t, size_t lines) {
    writer w{t, {}, 0};
    // Only the pen and character set are reset: a scroll region or origin
    // reset would move the cursor, and the lines must go on from where it is.
    w.out = "\x1b[0m\x1b(B\x0f\r";
    const auto& back = t.scrollback();
    std::vector<const line*> all;
    for (size_t i = back.size() - std::min(lines, back.size()); i < back.size(); i++)
        all.push_back(&back[i]);
    for (int r = 0; r < t.rows(); r++)
        all.push_back(&t.mainScreen().grid.at(r));
    for (size_t i = 0; i < all.size(); i++) {
        if (i > 0) {
            w.setStyle(0);
            w.out += "\r\n";
        }
        w.setStyle(0);
        w.out += "\x1b[2K";
        writeRow(w, *all[i], false, false, nullptr, nullptr);
    }
    w.setStyle(0);
    return std::move(w.out);
}

std::string paintScreenRows(const terminal& t, int from, int to) {
    writer w{t, {}, 0};
    w.out = plainState;
    w.out += "\x1b[r";
    for (int r = std::max(from, 0); r < std::min(to, t.rows()); r++) {
        w.cup(r, 0);
        w.setStyle(0);
        w.out += "\x1b[2K";
        writeRow(w, t.active().grid.at(r), false, false, nullptr, nullptr);
    }
    writeCursor(w);
    w.out += charsetBytes(t.sets());
    if (t.modes().insert) w.out += "\x1b[4h";
    if (!t.modes().autowrap) w.out += "\x1b[?7l";
    return std::move(w.out);
}
