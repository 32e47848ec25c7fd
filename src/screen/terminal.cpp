#include "terminal.h"

#include <algorithm>

#include "reflow.h"
#include "width.h"

namespace {

// DEC special graphics for 0x60-0x7e.
const uint16_t lineDrawing[31] = {
    0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2424, 0x240b, 0x2518,
    0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524,
    0x2534, 0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7,
};

// Text for a title, folder or link: no controls, at most limit bytes, cut
// between characters.
std::string cleanText(std::string_view s, size_t limit = titleLimit) {
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        uint8_t b = uint8_t(s[i]);
        if (b < 0x20 || b == 0x7f) continue;
        // U+0080-U+009F (C2 80 - C2 9F) are controls too.
        if (b == 0xc2 && i + 1 < s.size() && uint8_t(s[i + 1]) < 0xa0) {
            i++;
            continue;
        }
        o += char(b);
    }
    if (o.size() > limit) {
        size_t n = limit;
        while (n > 0 && (uint8_t(o[n]) & 0xc0) == 0x80)
            n--;
        o.resize(n);
    }
    return o;
}

// A colour as X11 names it in rgb:R/G/B or #RGB (1-4 hex digits each, all
// alike), as colorRgb | 0xRRGGBB; 0 for anything else
// (a name, a query).
uint32_t parseColor(std::string_view s) {
    auto hex = [](std::string_view d, uint32_t& v) {
        if (d.empty() || d.size() > 4) return false;
        v = 0;
        for (char c : d) {
            int x = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (x < 0) return false;
            v = v * 16 + uint32_t(x);
        }
        return true;
    };
    uint32_t part[3];
    if (s.substr(0, 4) == "rgb:") {
        s.remove_prefix(4);
        size_t digits = s.find('/');
        if (digits == std::string_view::npos) return 0;
        for (int i = 0; i < 3; i++) {
            size_t slash = i < 2 ? s.find('/') : s.size();
            // As xterm.js takes it: the same number of digits in each.
            if (slash != digits || !hex(s.substr(0, slash), part[i])) return 0;
            // Scaled from its digits to 8 bits.
            uint32_t max = (1u << (4 * slash)) - 1;
            part[i] = (part[i] * 255 + max / 2) / max;
            s.remove_prefix(std::min(slash + 1, s.size()));
        }
    } else if (s.size() > 1 && s[0] == '#' && (s.size() - 1) % 3 == 0 && s.size() <= 13) {
        size_t n = (s.size() - 1) / 3;
        for (int i = 0; i < 3; i++) {
            if (!hex(s.substr(1 + size_t(i) * n, n), part[i])) return 0;
            // The digits are the high ones: #RGB is R0G0B0.
            part[i] = n == 1 ? part[i] << 4 : part[i] >> (4 * (n - 2));
        }
    } else {
        return 0;
    }
    return colorRgb | part[0] << 16 | part[1] << 8 | part[2];
}

// A number of digits only, within [0, 65535]; -1 otherwise.
int32_t parseNumber(std::string_view s) {
    if (s.empty() || s.size() > 5) return -1;
    int32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v > 65535 ? -1 : v;
}

}  // namespace

// Columns count from 0 and column 0 gets no stop: 20 columns have stops at 8 and 16.
std::vector<bool> terminal::defaultTabs(int cols) {
    std::vector<bool> t(size_t(cols), false);
    for (int c = 8; c < cols; c += 8)
        t[size_t(c)] = true;
    return t;
}

// The sizes must be set before hardReset, which builds the main grid, the tab stops and the region
// from them.
terminal::terminal(int cols, int rows, size_t keep) : cols_(cols), rows_(rows), keep_(keep) {
    hardReset(true);
}

void terminal::hardReset(bool all) {
    styles_.clear();
    clusters_.clear();
    links_.clear();
    colors_ = termColors{};
    pen_ = style{};
    penIdx_ = eraseIdx_ = 0;
    main_.grid.make(cols_, rows_, cell{});
    main_.tabs = defaultTabs(cols_);
    main_.saved = savedCursor{};
    alt_.grid.release();
    alt_.tabs = defaultTabs(cols_);
    alt_.saved = savedCursor{};
    main_.keys = alt_.keys = {0};
    altActive_ = altCursor_ = false;
    mainX_ = mainY_ = 0;
    scrollback_.clear();
    x_ = y_ = 0;
    pending_ = false;
    cs_ = charsets{};
    modes_ = termModes{};
    top_ = 0;
    bottom_ = rows_ - 1;
    last_ = 0;
    joins_ = false;
    styleMisses_ = clusterMisses_ = linkChurn_ = 0;
    if (all) {
        title_.clear();
        titles_.clear();
        folder_.clear();
        parser_.reset();
    }
}

void terminal::feed(std::string_view bytes) {
    parser_.feed(bytes, *this);
}

// The active set is looked up for each character. With the line drawing set, 'q' (0x71) takes
// entry 0x11 of the table, U+2500; characters outside the replaced range come back unchanged.
uint32_t terminal::translate(uint32_t c) const {
    char set = cs_.g[cs_.gl];
    if (set == '0' && c >= 0x60 && c <= 0x7e) return lineDrawing[c - 0x60];
    if (set == 'A' && c == '#') return 0xa3;
    return c;
}

// --- styles and clusters, bounded ---

uint16_t terminal::internStyle(const style& s) {
    // A negative result means there is no room. Misses are then counted up to half the table's
    // size: with 1000 entries the 500th miss collects and tries again, while the 499 before it get
    // style 0.
    int i = styles_.intern(s);
    if (i >= 0) return uint16_t(i);
    // Full: collect the unused ones, but not more often than the table's
    // size in misses, so a flood of new styles costs amortised constant time.
    if (++styleMisses_ >= styles_.size() / 2) {
        styleMisses_ = 0;
        collectStyles();
        i = styles_.intern(s);
    }
    return i >= 0 ? uint16_t(i) : 0;
}

// Marks, compacts and renumbers. A style index stored outside the table must be both marked and
// remapped here, or it would name another style afterwards; that covers the cells of both screens,
// the scrollback, penIdx_ and eraseIdx_. Saved cursors hold the full style, so they need neither.
// The alternate grid is visited only when made.
void terminal::collectStyles() {
    std::vector<bool> used(styles_.size(), false);
    auto mark = [&](const line& l) {
        for (auto& c : l.cells)
            used[c.style] = true;
    };
    for (int r = 0; r < rows_; r++) {
        mark(main_.grid.at(r));
        if (alt_.grid.made()) mark(alt_.grid.at(r));
    }
    for (auto& l : scrollback_)
        mark(l);
    used[penIdx_] = used[eraseIdx_] = true;
    auto remap = styles_.compact(used);
    auto apply = [&](line& l) {
        for (auto& c : l.cells)
            c.style = remap[c.style];
    };
    for (int r = 0; r < rows_; r++) {
        apply(main_.grid.at(r));
        if (alt_.grid.made()) apply(alt_.grid.at(r));
    }
    for (auto& l : scrollback_)
        apply(l);
    penIdx_ = remap[penIdx_];
    eraseIdx_ = remap[eraseIdx_];
}

uint32_t terminal::internCluster(const std::u32string& s) {
    int i = clusters_.intern(s);
    if (i >= 0) return uint32_t(i);
    if (++clusterMisses_ >= clusters_.size() / 2) {
        clusterMisses_ = 0;
        collectClusters();
        i = clusters_.intern(s);
    }
    // UINT32_MAX tells combine to drop the mark; there is no fallback cluster as there is a
    // fallback style.
    return i >= 0 ? uint32_t(i) : UINT32_MAX;
}

void terminal::collectClusters() {
    std::vector<bool> used(clusters_.size(), false);
    // Used twice, to mark and then to renumber, so both passes reach the same lines. Cells hold a
    // cluster as clusterBase + index, and lower values are plain code points. last_ needs no
    // visit, since it holds a code point and not a cluster.
    auto visit = [&](auto&& fn) {
        for (int r = 0; r < rows_; r++) {
            fn(main_.grid.at(r));
            if (alt_.grid.made()) fn(alt_.grid.at(r));
        }
        for (auto& l : scrollback_)
            fn(l);
    };
    visit([&](line& l) {
        for (auto& c : l.cells)
            if (c.cp >= clusterBase && c.cp - clusterBase < used.size())
                used[c.cp - clusterBase] = true;
    });
    auto remap = clusters_.compact(used);
    visit([&](line& l) {
        for (auto& c : l.cells)
            if (c.cp >= clusterBase && c.cp - clusterBase < remap.size())
                c.cp = clusterBase + remap[c.cp - clusterBase];
    });
}

uint16_t terminal::internLink(const hyperlink& l) {
    const size_t before = links_.size();
    int i = links_.intern(l);
    if (links_.size() > before) linkChurn_++;
    if (i >= 0) return uint16_t(i);
    // Full: collect the unused ones once half the table's size in links came
    // or missed since the last collection. A program that moves on from link
    // to link loses none; one that shows every link kept still costs
    // amortised constant time per new link.
    if (++linkChurn_ >= links_.size() / 2) {
        linkChurn_ = 0;
        collectLinks();
        i = links_.intern(l);
    }
    return i >= 0 ? uint16_t(i) : 0;
}

// The links no style in use names go: the styles are collected first, so
// that every style left is used by a cell or the pen (a saved cursor keeps
// no link).
void terminal::collectLinks() {
    collectStyles();
    std::vector<bool> used(links_.size(), false);
    for (size_t i = 0; i < styles_.size(); i++)
        used[std::min<size_t>(styles_.get(uint16_t(i)).link, used.size() - 1)] = true;
    used[std::min<size_t>(pen_.link, used.size() - 1)] = true;
    auto remap = links_.compact(used);
    styles_.renumberLinks(remap);
    pen_.link = pen_.link < remap.size() ? remap[pen_.link] : 0;
}

void terminal::setPen(const style& s) {
    pen_ = s;
    penIdx_ = internStyle(s);
    // penIdx_ was stored first so that a collection during this call finds the new style in use
    // and keeps it.
    eraseIdx_ = internStyle(erasedStyle(s));
    // A collection may have renumbered the pen's own style.
    penIdx_ = internStyle(s);
}

// --- printing ---

void terminal::splitWide(line& l, int at) {
    // Blanks the other half of a wide character that column at belongs to; the cell at that column
    // is left to the caller. With a wide character in columns 4 and 5, passing 5 blanks 4 and
    // passing 4 blanks 5. Columns outside the line are accepted and change nothing.
    if (at < 0 || at >= int(l.cells.size())) return;
    cell& c = l.cells[size_t(at)];
    if ((c.flags & cellTrail) && at > 0 && (l.cells[size_t(at) - 1].flags & cellWide))
        l.cells[size_t(at) - 1] = blank();
    if ((c.flags & cellWide) && at + 1 < int(l.cells.size()) &&
        (l.cells[size_t(at) + 1].flags & cellTrail))
        l.cells[size_t(at) + 1] = blank();
}

// On the bottom margin the flag is set after scrollUp, because scrolling rewrites the flags; the
// row just filled is then the one above y_, or the last scrollback line on a screen of one row. On
// the last row below the region nothing scrolls and the cursor goes back to column 0 of the same
// row.
void terminal::wrapLine() {
    if (y_ == bottom_) {
        scrollUp(top_, bottom_, 1);
        setContinues(y_, true);
    } else if (y_ < rows_ - 1) {
        row(y_).wrapped = true;
        y_++;
    }
    x_ = 0;
}

void terminal::print(uint32_t cp) {
    if (cp < 0x80) cp = translate(cp);
    int w = charWidth(cp);
    if (w == 0) {
        if (joins_) return combine(cp);
        last_ = 0;
        return putAlone(cp);
    }
    put(cp, w);
    last_ = cp;
    joins_ = true;
}

// A mark with nothing to join takes a cell of its own, zero columns wide, and
// the cursor moves on by one (as xterm.js does); past the last column, with a
// wrap pending, it is lost.
void terminal::putAlone(uint32_t mark) {
    if (pending_) return;
    line& l = row(y_);
    splitWide(l, x_);
    l.cells[size_t(x_)] = cell{mark, penIdx_, cellZero, 0};
    if (++x_ >= cols_) {
        x_ = cols_ - 1;
        pending_ = true;
    }
}

void terminal::put(uint32_t cp, int w) {
    if (pending_) {
        // With autowrap off the character replaces the one in the last column.
        if (modes_.autowrap) wrapLine();
        pending_ = false;
    }
    if (w == 2) {
        // A single column cannot hold both halves, so the character is dropped.
        if (cols_ < 2) return;
        if (x_ == cols_ - 1) {
            // No room: xterm.js drops it when autowrap is off, and otherwise
            // leaves the last column empty and starts the next row.
            if (!modes_.autowrap) return;
            line& l = row(y_);
            splitWide(l, x_);
            l.cells[size_t(x_)] = blank();
            wrapLine();
        }
    }
    // pending_ is false by now, which insertCells needs: with a wrap pending it returns without
    // making room.
    if (modes_.insert) insertCells(w);
    // The row is fetched only here because wrapLine may have changed y_ or moved the rows.
    line& l = row(y_);
    // The new cells may cover half of one wide character on the left and half of another on the
    // right, so both columns are checked before writing.
    splitWide(l, x_);
    if (w == 2) splitWide(l, x_ + 1);
    l.cells[size_t(x_)] = cell{cp, penIdx_, uint8_t(w == 2 ? cellWide : 0), 0};
    if (w == 2) l.cells[size_t(x_) + 1] = cell{0, penIdx_, cellTrail, 0};
    x_ += w;
    // The wrap is put off until another character comes. On 80 columns a character written at x_
    // 79 gives x_ 80, which is set back to 79 with pending_ true, so a full last row does not
    // scroll by itself.
    if (x_ >= cols_) {
        x_ = cols_ - 1;
        pending_ = true;
    }
}

void terminal::printAscii(const char* p, size_t n) {
    if (modes_.insert || cs_.g[cs_.gl] != 'B') {
        for (size_t i = 0; i < n; i++)
            print(uint8_t(p[i]));
        return;
    }
    last_ = uint8_t(p[n - 1]);
    joins_ = true;
    while (n > 0) {
        if (pending_) {
            pending_ = false;
            if (modes_.autowrap) {
                wrapLine();
            } else {
                // Each character replaces the last column's: the last one stays.
                p += n - 1;
                n = 1;
            }
        }
        line& l = row(y_);
        size_t k = std::min(n, size_t(cols_ - x_));
        if (l.cells[size_t(x_)].flags & cellTrail) splitWide(l, x_);
        if (l.cells[size_t(x_) + k - 1].flags & cellWide) splitWide(l, x_ + int(k) - 1);
        cell* c = l.cells.data() + x_;
        const uint16_t s = penIdx_;
        for (size_t i = 0; i < k; i++)
            c[i] = cell{uint8_t(p[i]), s, 0, 0};
        x_ += int(k);
        p += k;
        n -= k;
        if (x_ >= cols_) {
            x_ = cols_ - 1;
            pending_ = true;
        }
    }
}

void terminal::combine(uint32_t mark) {
    // Finds the character the mark belongs to. With a wrap pending the cursor still stands on it,
    // otherwise it is one column to the left; in column 0 without a pending wrap there is none and
    // the mark is dropped. After an 'e' in column 4, x_ is 5 and cx is 4.
    int cx;
    if (pending_)
        cx = x_;
    else if (x_ > 0)
        cx = x_ - 1;
    else
        return;
    line& l = row(y_);
    cell* c = &l.cells[size_t(cx)];
    // The trailing half carries no text, so the step back reaches the cell that holds the
    // character.
    if ((c->flags & cellTrail) && cx > 0) c = &l.cells[size_t(cx) - 1];
    if (c->empty() || (c->flags & cellTrail)) return;
    std::u32string s = c->cp >= clusterBase ? clusters_.get(c->cp - clusterBase)
                                            : std::u32string(1, char32_t(c->cp));
    // s counts the base character too, so a cell that already has maxMarks marks has size maxMarks
    // + 1 and takes no more.
    if (s.empty() || s.size() > clusterTable::maxMarks) return;
    s += char32_t(mark);
    uint32_t id = internCluster(s);
    if (id == UINT32_MAX) return;
    c = &row(y_).cells[size_t(cx)];  // a collection does not move rows, but be plain
    if ((c->flags & cellTrail) && cx > 0) c = &row(y_).cells[size_t(cx) - 1];
    c->cp = clusterBase + id;
}

void terminal::repeat(int n) {
    // settle sets last_ to 0 after each control or sequence, so a repeat works only straight after
    // a printed character, and a second repeat right behind the first does nothing.
    if (last_ == 0) return;
    // Its cost is what it shows: at most a screenful.
    n = std::min(n, cols_ * rows_);
    int w = charWidth(last_);
    if (w == 1 && last_ < 0x80 && !modes_.insert && cs_.g[cs_.gl] == 'B') {
        char buf[256];
        std::fill(std::begin(buf), std::end(buf), char(last_));
        // Goes out in pieces of the buffer's size: a count of 600 becomes 256, 256 and 88.
        while (n > 0) {
            int k = std::min(n, 256);
            printAscii(buf, size_t(k));
            n -= k;
        }
        return;
    }
    for (int i = 0; i < n; i++)
        put(last_, w);
}

// --- moving and scrolling ---

void terminal::index() {
    // Scrolling happens only from the bottom margin. A cursor below the region moves down to the
    // last row and then stays, and x_ is kept in both cases.
    pending_ = false;
    if (y_ == bottom_)
        scrollUp(top_, bottom_, 1);
    else if (y_ < rows_ - 1)
        y_++;
}

void terminal::reverseIndex() {
    pending_ = false;
    if (y_ == top_)
        scrollDown(top_, bottom_, 1);
    else if (y_ > 0)
        y_--;
}

// The answer is stored in the line above. For row 0 that is the newest scrollback line, and just
// on the main screen, since the alternate screen has no history.
bool terminal::continues(int r) const {
    if (r > 0) return active().grid.at(r - 1).wrapped;
    return !altActive_ && !scrollback_.empty() && scrollback_.back().wrapped;
}

void terminal::setContinues(int r, bool yes) {
    if (r > 0)
        row(r - 1).wrapped = yes;
    else if (!altActive_ && !scrollback_.empty())
        scrollback_.back().wrapped = yes;
}

// Entry i belongs to row top + i, with one more for the row below bottom if there is one: rows 2
// to 5 of 24 give five entries, for rows 2 to 6. Take this before moving rows, because the flags
// travel with the lines.
std::vector<bool> terminal::continuations(int top, int bottom) const {
    std::vector<bool> c;
    for (int r = top; r <= bottom + 1 && r < rows_; r++)
        c.push_back(continues(r));
    return c;
}

// Row r takes the answer that row r - shift had before the move, and rows that came in new get
// false. Scrolling rows 0 to 23 up by one passes -1: row 0 takes before[1], and row 23 would come
// from 24, outside the range, so it starts a new line.
void terminal::moveContinuations(int top, int bottom, int shift, const std::vector<bool>& before) {
    for (int r = top; r <= bottom; r++) {
        int from = r - shift;
        setContinues(r, from >= top && from <= bottom && before[size_t(from - top)]);
    }
    // The row below now follows another row.
    if (bottom + 1 < rows_)
        setContinues(bottom + 1, before[size_t(bottom + 1 - top)]);
    else
        row(rows_ - 1).wrapped = false;
}

void terminal::scrollUp(int top, int bottom, int n) {
    int h = bottom - top + 1;
    n = std::min(n, h);
    if (n <= 0) return;
    std::vector<bool> before = continuations(top, bottom);
    screenGrid& g = act().grid;
    // Lines scrolled off the top of the whole main screen are kept.
    bool history = !altActive_ && top == 0 && bottom == rows_ - 1 && keep_ > 0;
    const cell b = blank();
    for (int i = 0; i < n; i++) {
        line& l = g.at(top + i);
        if (history) {
            std::vector<cell> fresh;
            if (scrollback_.size() >= keep_) {
                fresh = std::move(scrollback_.front().cells);
                scrollback_.pop_front();
            } else {
                // The saved cursor stays with its line, as xterm.js counts
                // it from the first line kept: it goes up with the screen
                // until the scrollback is full.
                main_.saved.y = std::max(main_.saved.y - 1, 0);
            }
            size_t k = l.cells.size();
            while (k > 0 && l.cells[k - 1] == cell{})
                k--;
            line old = std::move(l);
            old.cells.resize(k);
            if (old.cells.capacity() > 2 * k + 16) old.cells.shrink_to_fit();
            scrollback_.push_back(std::move(old));
            l.cells = std::move(fresh);
        }
        l.cells.assign(size_t(cols_), b);
        l.wrapped = false;
        l.marks = 0;
    }
    if (top == 0 && bottom == rows_ - 1 && n == 1)
        g.rotateUp();
    else
        g.rotate(top, bottom + 1, n);
    moveContinuations(top, bottom, -n, before);
}

void terminal::scrollDown(int top, int bottom, int n) {
    int h = bottom - top + 1;
    n = std::min(n, h);
    if (n <= 0) return;
    std::vector<bool> before = continuations(top, bottom);
    screenGrid& g = act().grid;
    g.rotate(top, bottom + 1, h - n);
    const cell b = blank();
    for (int i = 0; i < n; i++) {
        g.at(top + i).cells.assign(size_t(cols_), b);
        g.at(top + i).marks = 0;
    }
    moveContinuations(top, bottom, n, before);
}

// Takes coordinates from 0. In origin mode y counts from the top margin and cannot leave the
// region: with rows 5 to 14, y 20 becomes 25 and is clamped to 14.
void terminal::moveTo(int x, int y) {
    pending_ = false;
    x_ = std::clamp(x, 0, cols_ - 1);
    if (modes_.origin)
        y_ = std::clamp(y + top_, top_, bottom_);
    else
        y_ = std::clamp(y, 0, rows_ - 1);
}

// --- erasing and editing ---

void terminal::eraseCells(int r, int from, int to) {
    // Erases columns from up to but not including to. Both are clamped, so callers may pass x_ + n
    // beyond the edge. A wide character crossing either end also loses its half outside the range.
    from = std::max(from, 0);
    to = std::min(to, cols_);
    if (from >= to) return;
    line& l = row(r);
    splitWide(l, from);
    splitWide(l, to - 1);
    std::fill(l.cells.begin() + from, l.cells.begin() + to, blank());
}

// A row erased whole no longer continues the one above (as in xterm.js).
// whole: every cell the row keeps, also those past the screen's width that
// a narrower alternate screen keeps (an erase of the display takes them, an
// erase of the line does not, as in xterm.js).
void terminal::eraseRow(int r, bool whole) {
    eraseCells(r, 0, cols_);
    if (whole) {
        // A row erased whole by an erase of the display holds no prompt any more.
        line& l = row(r);
        std::fill(l.cells.begin() + cols_, l.cells.end(), blank());
        l.marks = 0;
    }
    if (r > 0)
        row(r - 1).wrapped = false;
    else if (!altActive_ && !scrollback_.empty())
        scrollback_.back().wrapped = false;
}

void terminal::eraseLine(int how) {
    switch (how) {
        case 0:
            // With a wrap pending the cursor stands past the last column, as
            // in xterm.js: the last character stays.
            if (pending_) return;
            eraseCells(y_, x_, cols_);
            if (x_ == 0) {
                if (y_ > 0)
                    row(y_ - 1).wrapped = false;
                else if (!altActive_ && !scrollback_.empty())
                    scrollback_.back().wrapped = false;
            }
            return;
        case 1:
            eraseCells(y_, 0, x_ + 1);
            return;
        case 2:
            eraseRow(y_, false);
            return;
    }
}

void terminal::eraseDisplay(int how) {
    switch (how) {
        case 0:
            eraseLine(0);
            for (int r = y_ + 1; r < rows_; r++)
                eraseRow(r, true);
            return;
        case 1:
            for (int r = 0; r < y_; r++)
                eraseRow(r, true);
            // The cursor's row, erased from its start, continues nothing.
            eraseCells(y_, 0, x_ + 1);
            setContinues(y_, false);
            if (x_ + 1 >= cols_) row(y_).wrapped = false;
            return;
        case 2:
            for (int r = 0; r < rows_; r++)
                eraseRow(r, true);
            return;
        case 3:
            if (!altActive_) {
                // The saved cursor's line is counted from the first line
                // kept (as in xterm.js): it moves down by what goes.
                main_.saved.y =
                    int(std::min(size_t(main_.saved.y) + scrollback_.size(), size_t(rows_ - 1)));
                scrollback_.clear();
            }
            return;
    }
}

void terminal::insertCells(int n) {
    if (pending_) return;  // past the last column, as xterm.js keeps it
    // Over every cell the row keeps (a narrower alternate screen's rows keep
    // those past its width), as in xterm.js.
    line& l = row(y_);
    const int len = int(l.cells.size());
    n = std::min(n, len - x_);
    if (n <= 0) return;
    splitWide(l, x_);
    if (l.cells[size_t(x_)].flags & cellTrail) l.cells[size_t(x_)] = blank();
    splitWide(l, len - n);  // a wide character cut at the end
    std::move_backward(l.cells.begin() + x_, l.cells.end() - n, l.cells.end());
    std::fill(l.cells.begin() + x_, l.cells.begin() + x_ + n, blank());
}

void terminal::deleteCells(int n) {
    if (pending_) return;
    line& l = row(y_);
    const int len = int(l.cells.size());
    n = std::min(n, len - x_);
    if (n <= 0) return;
    splitWide(l, x_);
    if (x_ + n < len) {
        // A wide character cut by the deletion goes whole: no half moves.
        splitWide(l, x_ + n);
        if (l.cells[size_t(x_ + n)].flags & cellTrail) l.cells[size_t(x_ + n)] = blank();
    }
    std::move(l.cells.begin() + x_ + n, l.cells.end(), l.cells.begin() + x_);
    std::fill(l.cells.end() - n, l.cells.end(), blank());
}

// Scrolls down the part of the region from the cursor's row on, so rows above it stay. With the
// cursor outside the region nothing changes, not even its column.
void terminal::insertLines(int n) {
    if (y_ < top_ || y_ > bottom_) return;
    scrollDown(y_, bottom_, n);
    x_ = 0;
    pending_ = false;
}

void terminal::deleteLines(int n) {
    if (y_ < top_ || y_ > bottom_) return;
    int h = bottom_ - y_ + 1;
    n = std::min(n, h);
    std::vector<bool> before = continuations(y_, bottom_);
    screenGrid& g = act().grid;
    g.rotate(y_, bottom_ + 1, n);
    const cell b = blank();
    for (int i = bottom_ - n + 1; i <= bottom_; i++) {
        g.at(i).cells.assign(size_t(cols_), b);
        g.at(i).marks = 0;
    }
    moveContinuations(y_, bottom_, -n, before);
    x_ = 0;
    pending_ = false;
}

// --- cursor saving, screens, resets ---

// The pen's link is not saved, and a restore keeps the one in use, as in xterm.js.
void terminal::saveCursor() {
    act().saved = savedCursor{x_, y_, pen_, cs_, modes_.origin, pending_};
    act().saved.pen.link = 0;
}

void terminal::restoreCursor() {
    const savedCursor s = act().saved;
    x_ = std::clamp(s.x, 0, cols_ - 1);
    y_ = std::clamp(s.y, 0, rows_ - 1);
    style pen = s.pen;
    pen.link = pen_.link;
    setPen(pen);
    cs_ = s.cs;
    modes_.origin = s.origin;
    if (modes_.origin) y_ = std::clamp(y_, top_, bottom_);
    pending_ = s.pending && x_ == cols_ - 1;
}

// The alternate screen starts blank each time (xterm.js clears it on the way
// in and out); the cursor stays where it is. 1049 fills it with the pen's
// background, 47 and 1047 with the default.
void terminal::enterAlt(bool fill) {
    if (altActive_) return;
    alt_.grid.make(cols_, rows_, fill ? blank() : cell{});
    alt_.tabs = defaultTabs(cols_);
    alt_.keys = {0};
    altActive_ = true;
    altCursor_ = false;
    mainX_ = x_ + (pending_ ? 1 : 0);
    mainY_ = y_;
}

bool terminal::alternateSavedCursor() const {
    const savedCursor& s = main_.saved;
    return altActive_ && altCursor_ && mainY_ == s.y && mainX_ == s.x + (s.pending ? 1 : 0);
}

void terminal::leaveAlt() {
    if (!altActive_) return;
    altActive_ = altCursor_ = false;
    alt_.grid.release();
    alt_.keys = {0};
}

// DECSTR as xterm.js does it: modes, region, pen, character sets and the
// saved cursor back to their defaults; the screen and cursor stay.
void terminal::softReset() {
    // Reverse video, newline mode, the mouse modes and the cursor's shape and blinking are not
    // touched. The saved cursor is reset for the showing screen alone.
    modes_.cursorVisible = true;
    modes_.insert = false;
    modes_.origin = false;
    modes_.autowrap = true;
    modes_.cursorKeys = false;
    modes_.keypad = false;
    modes_.paste = false;
    modes_.focus = false;
    top_ = 0;
    bottom_ = rows_ - 1;
    setPen(style{});
    cs_ = charsets{};
    act().saved = savedCursor{};
}

void terminal::settle() {
    last_ = 0;
    joins_ = false;
    // A wrap waits only on a character: when the cell under the cursor is
    // gone (erased, scrolled away) the next character goes there instead.
    if (pending_ && row(y_).cells[size_t(cols_) - 1].empty()) pending_ = false;
}

// --- dispatch ---

void terminal::execute(uint32_t c) {
    switch (c) {
        case 0x08:
            pending_ = false;
            if (x_ > 0) x_--;
            break;
        case 0x09: {
            pending_ = false;
            const auto& t = act().tabs;
            // The search starts one column to the right, so a cursor on a stop moves to the next
            // one: from 8 to 16 with the default stops. With none left it goes to the last column.
            int x = x_ + 1;
            while (x < cols_ && !t[size_t(x)])
                x++;
            x_ = std::min(x, cols_ - 1);
            break;
        }
        case 0x0a:
        case 0x0b:
        case 0x0c: {
            // When index scrolls, y_ stays the same and scrollUp has already left the new row
            // without a continuation, so a flag is cleared here only after a real move.
            int from = y_;
            index();
            // A line feed into a row below starts it afresh: that row no
            // longer continues the one above (as in xterm.js).
            if (y_ != from) setContinues(y_, false);
            if (modes_.newline) x_ = 0;
            break;
        }
        case 0x0d:
            pending_ = false;
            x_ = 0;
            break;
        case 0x0e:
            cs_.gl = 1;
            break;
        case 0x0f:
            cs_.gl = 0;
            break;
        case 0x84:
            index();
            break;
        case 0x85:
            index();
            x_ = 0;
            break;
        case 0x88:
            act().tabs[size_t(x_)] = true;
            break;
        case 0x8d:
            reverseIndex();
            break;
        default:
            break;
    }
    settle();
}

void terminal::esc(std::string_view inter, char f) {
    if (inter.empty()) {
        switch (f) {
            case '7':
                saveCursor();
                break;
            case '8':
                restoreCursor();
                break;
            case 'D':
                index();
                break;
            case 'E':
                index();
                x_ = 0;
                break;
            case 'H':
                act().tabs[size_t(x_)] = true;
                break;
            case 'M':
                reverseIndex();
                break;
            case 'c':
                hardReset(false);
                break;
            case '=':
                modes_.keypad = true;
                break;
            case '>':
                modes_.keypad = false;
                break;
            case 'n':
                cs_.gl = 2;
                break;
            case 'o':
                cs_.gl = 3;
                break;
            default:
                break;
        }
    } else if (inter.size() == 1) {
        int g = inter[0] == '('   ? 0
                : inter[0] == ')' ? 1
                : inter[0] == '*' ? 2
                : inter[0] == '+' ? 3
                                  : -1;
        // Sets other than '0' and 'A' are stored as 'B', the value that lets printAscii and repeat
        // take their fast path.
        if (g >= 0) cs_.g[g] = (f == '0' || f == 'A') ? f : 'B';
        if (inter[0] == '#' && f == '8') {
            // DECALN: the screen full of E, the region reset, the cursor home.
            for (int r = 0; r < rows_; r++) {
                line& l = row(r);
                // These cells take style 0, not the pen's, and overwrite whole rows, so no wide
                // character can be left cut.
                std::fill(l.cells.begin(), l.cells.end(), cell{'E', 0, 0, 0});
                l.wrapped = false;
            }
            top_ = 0;
            bottom_ = rows_ - 1;
            moveTo(0, 0);
        }
    }
    settle();
}

void terminal::osc(std::string_view body) {
    size_t semi = body.find(';');
    std::string_view num = body.substr(0, semi);
    if (num == "104" || num == "110" || num == "111" || num == "112")
        resetColors(num == "104" ? 4 : 10 + (num[2] - '0'),
                    semi == std::string_view::npos ? std::string_view() : body.substr(semi + 1));
    if (semi != std::string_view::npos) {
        std::string_view text = body.substr(semi + 1);
        if (num == "8") {
            setLink(text);
        } else if (num == "133") {
            promptMark(text);
        } else if (num == "4" || num == "10" || num == "11" || num == "12") {
            setColors(num == "4" ? 4 : 10 + (num[1] - '0'), text);
        } else if (num == "0" || num == "2") {
            title_ = cleanText(text);
        } else if (num == "7") {
            if (text.substr(0, 7) == "file://") {
                text = text.substr(7);
                size_t slash = text.find('/');
                text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
            }
            folder_ = cleanText(text);
        }
    }
    settle();
}

// OSC 8: params;URI starts a link (params: key=value pairs joined by ':',
// of which id names it), an empty URI ends it. The link is the pen's, kept
// apart from SGR: a reset of the attributes keeps it.
void terminal::setLink(std::string_view body) {
    size_t semi = body.find(';');
    if (semi == std::string_view::npos) return;
    std::string_view params = body.substr(0, semi), uri = body.substr(semi + 1);
    style s = pen_;
    if (uri.empty()) {
        // Ended only by an empty URI with no parameters, as in xterm.js.
        if (params.find_first_not_of(' ') != std::string_view::npos) return;
        s.link = 0;
    } else {
        hyperlink l;
        while (!params.empty()) {
            size_t colon = params.find(':');
            std::string_view kv = params.substr(0, colon);
            if (kv.substr(0, 3) == "id=") l.id = cleanText(kv.substr(3));
            params.remove_prefix(colon == std::string_view::npos ? params.size() : colon + 1);
        }
        l.uri = cleanText(uri, parserMaxString);
        s.link = internLink(l);
    }
    if (!(s == pen_)) setPen(s);
}

// OSC 4;i;colour;... (first 4) and OSC 10;colour;... (first 10, 11 or 12: each
// colour the next of foreground, background, cursor).
void terminal::setColors(int first, std::string_view fields) {
    int next = first;
    while (!fields.empty()) {
        size_t semi = fields.find(';');
        std::string_view a = fields.substr(0, semi);
        fields.remove_prefix(semi == std::string_view::npos ? fields.size() : semi + 1);
        int index = next;
        if (first == 4) {
            index = parseNumber(a);
            semi = fields.find(';');
            a = fields.substr(0, semi);
            fields.remove_prefix(semi == std::string_view::npos ? fields.size() : semi + 1);
            if (index < 0 || index > 255) continue;
        } else if (next++ > 12) {
            break;
        }
        uint32_t c = parseColor(a);
        if (c == 0) continue;  // a query, or a colour not understood
        if (first == 4) {
            auto& pal = colors_.palette;
            auto at = std::lower_bound(pal.begin(), pal.end(), std::make_pair(uint8_t(index), 0u));
            if (at != pal.end() && at->first == index)
                at->second = c;
            else
                pal.insert(at, {uint8_t(index), c});
        } else {
            (index == 10 ? colors_.fg : index == 11 ? colors_.bg : colors_.cursor) = c;
        }
    }
}

// OSC 104 (first 4: the indices listed, or all), 110, 111, 112.
void terminal::resetColors(int first, std::string_view which) {
    if (first != 4) {
        (first == 10 ? colors_.fg : first == 11 ? colors_.bg : colors_.cursor) = 0;
        return;
    }
    auto& pal = colors_.palette;
    if (which.empty()) pal.clear();
    while (!which.empty()) {
        size_t semi = which.find(';');
        int i = parseNumber(which.substr(0, semi));
        which.remove_prefix(semi == std::string_view::npos ? which.size() : semi + 1);
        std::erase_if(pal, [&](const auto& e) { return e.first == i; });
    }
}

// OSC 133;A, B, C, D[;exit]: a prompt mark on the cursor's row.
void terminal::promptMark(std::string_view body) {
    if (body.empty() || (body.size() > 1 && body[1] != ';')) return;
    const char kind = body[0];
    if (kind < 'A' || kind > 'D') return;
    line& l = row(y_);
    l.marks |= uint8_t(1 << (kind - 'A'));
    if (kind == 'D') {
        size_t semi = body.find(';', 2);
        l.exit = body.size() > 2 ? parseNumber(body.substr(2, semi - 2)) : -1;
    }
}

// The kitty keyboard protocol: CSI > f u pushes f, CSI < n u pops n (an
// emptied stack leaves no flags), CSI = f ; m u sets (m 1), adds (2) or
// takes away (3) flags in force; a query (CSI ? u) is not answered here.
void terminal::keyboard(char leader, const csiParams& p) {
    auto& keys = act().keys;
    const uint8_t f = uint8_t((p.count > 0 ? p.value[0] : 0) & 31);
    if (leader == '>') {
        keys.push_back(f);
        if (keys.size() > keyStackLimit + 1) keys.erase(keys.begin() + 1);
    } else if (leader == '<') {
        size_t n = size_t(p.get(0, 1));
        if (n >= keys.size() - 1)
            keys = {0};
        else
            keys.resize(keys.size() - n);
    } else if (leader == '=') {
        int mode = p.get(1, 1);
        uint8_t& k = keys.back();
        if (mode == 1) k = f;
        if (mode == 2) k |= f;
        if (mode == 3) k &= uint8_t(~f);
    }
}

void terminal::sgr(const csiParams& p) {
    style s = pen_;
    // A reset (0, or nothing) keeps the pen's link: it is no attribute.
    style plain;
    plain.link = pen_.link;
    if (p.count == 0) s = plain;
    auto rgb = [](int r, int g, int b) {
        return colorRgb | uint32_t(std::min(r, 255)) << 16 | uint32_t(std::min(g, 255)) << 8 |
               uint32_t(std::min(b, 255));
    };
    for (int i = 0; i < p.count;) {
        int j = i + 1;  // past this parameter's sub-parameters
        while (j < p.count && p.sub[j])
            j++;
        int v = p.value[i];
        int next = j;
        uint32_t* target = v == 38 ? &s.fg : v == 48 ? &s.bg : v == 58 ? &s.ul : nullptr;
        if (target) {
            if (j > i + 1) {
                // 38:5:N, 38:2:R:G:B, 38:2:CS:R:G:B (CS may be empty)
                int m = p.value[i + 1], g = j - (i + 1);
                if (m == 5 && g >= 2)
                    *target = colorIndexed | uint32_t(std::min(p.value[i + 2], 255));
                else if (m == 2 && g >= 5)
                    *target = rgb(p.value[i + 3], p.value[i + 4], p.value[i + 5]);
                else if (m == 2 && g == 4)
                    *target = rgb(p.value[i + 2], p.value[i + 3], p.value[i + 4]);
            } else if (i + 1 < p.count) {
                // 38;5;N and 38;2;R;G;B
                int m = p.value[i + 1];
                if (m == 5) {
                    if (i + 2 < p.count)
                        *target = colorIndexed | uint32_t(std::min(p.value[i + 2], 255));
                    next = i + 3;
                } else if (m == 2) {
                    if (i + 4 < p.count)
                        *target = rgb(p.value[i + 2], p.value[i + 3], p.value[i + 4]);
                    next = i + 5;
                } else {
                    next = i + 2;
                }
            }
            i = std::max(next, j);
            continue;
        }
        switch (v) {
            case 0:
                s = plain;
                break;
            case 1:
                s.attrs |= attrBold;
                break;
            case 2:
                s.attrs |= attrDim;
                break;
            case 3:
                s.attrs |= attrItalic;
                break;
            case 4:
                if (j > i + 1) {
                    if (p.value[i + 1] <= ulDashed) s.underline = uint8_t(p.value[i + 1]);
                } else {
                    s.underline = ulSingle;
                }
                break;
            case 5:
            case 6:
                s.attrs |= attrBlink;
                break;
            case 7:
                s.attrs |= attrInverse;
                break;
            case 8:
                s.attrs |= attrConceal;
                break;
            case 9:
                s.attrs |= attrStrike;
                break;
            case 21:
                s.underline = ulDouble;
                break;
            case 22:
                s.attrs &= uint16_t(~(attrBold | attrDim));
                break;
            case 23:
                s.attrs &= uint16_t(~attrItalic);
                break;
            case 24:
                s.underline = ulNone;
                break;
            case 25:
                s.attrs &= uint16_t(~attrBlink);
                break;
            case 27:
                s.attrs &= uint16_t(~attrInverse);
                break;
            case 28:
                s.attrs &= uint16_t(~attrConceal);
                break;
            case 29:
                s.attrs &= uint16_t(~attrStrike);
                break;
            case 39:
                s.fg = 0;
                break;
            case 49:
                s.bg = 0;
                break;
            case 53:
                s.attrs |= attrOverline;
                break;
            case 55:
                s.attrs &= uint16_t(~attrOverline);
                break;
            case 59:
                s.ul = 0;
                break;
            default:
                if (v >= 30 && v <= 37) s.fg = colorIndexed | uint32_t(v - 30);
                if (v >= 40 && v <= 47) s.bg = colorIndexed | uint32_t(v - 40);
                if (v >= 90 && v <= 97) s.fg = colorIndexed | uint32_t(v - 90 + 8);
                if (v >= 100 && v <= 107) s.bg = colorIndexed | uint32_t(v - 100 + 8);
                break;
        }
        i = j;
    }
    if (!(s == pen_)) setPen(s);
}

void terminal::setMode(char leader, const csiParams& p, bool on) {
    for (int i = 0; i < std::max(p.count, 1); i++) {
        if (i < p.count && p.sub[i]) continue;
        int v = i < p.count ? p.value[i] : 0;
        if (leader == 0) {
            if (v == 4) modes_.insert = on;
            if (v == 20) modes_.newline = on;
            continue;
        }
        switch (v) {
            case 1:
                modes_.cursorKeys = on;
                break;
            case 5:
                modes_.reverse = on;
                break;
            case 6:
                modes_.origin = on;
                moveTo(0, 0);
                break;
            case 7:
                modes_.autowrap = on;
                break;
            case 12:
                modes_.cursorBlink = on;
                break;
            case 25:
                modes_.cursorVisible = on;
                break;
            case 66:
                modes_.keypad = on;
                break;
            case 47:
            case 1047:
                if (on)
                    enterAlt(false);
                else
                    leaveAlt();
                break;
            case 1048:
                if (on)
                    saveCursor();
                else
                    restoreCursor();
                break;
            case 1049:
                // As xterm.js: the cursor is saved (in the screen showing) and
                // the alternate screen entered; on the way out the main screen
                // comes back and its saved cursor is restored.
                if (on) {
                    bool entering = !altActive_;
                    saveCursor();
                    enterAlt(true);
                    if (entering) altCursor_ = true;
                } else {
                    leaveAlt();
                    restoreCursor();
                }
                break;
            case 9:
            case 1000:
            case 1002:
            case 1003:
                modes_.mouse = on ? v : 0;
                break;
            case 1005:
            case 1006:
            case 1015:
            case 1016:
                modes_.mouseEncoding = on ? v : 0;
                break;
            case 1004:
                modes_.focus = on;
                break;
            case 2004:
                modes_.paste = on;
                break;
            case 2026:
                modes_.sync = on;
                break;
            default:
                break;
        }
    }
}

void terminal::csi(char leader, std::string_view inter, const csiParams& p, char f) {
    int n = p.get(0, 1);
    if (leader == 0 && inter.empty()) {
        switch (f) {
            case '@':
                insertCells(n);
                break;
            case 'A':
            case 'F':
                pending_ = false;
                y_ = std::max(y_ - n, y_ >= top_ ? top_ : 0);
                if (f == 'F') x_ = 0;
                break;
            case 'B':
            case 'E':
            case 'e':
                pending_ = false;
                y_ = std::min(y_ + n, y_ <= bottom_ ? bottom_ : rows_ - 1);
                if (f == 'E') x_ = 0;
                break;
            case 'C':
            case 'a':
                pending_ = false;
                x_ = std::min(x_ + n, cols_ - 1);
                break;
            case 'D':
                pending_ = false;
                x_ = std::max(x_ - n, 0);
                break;
            case 'G':
            case '`':
                pending_ = false;
                x_ = std::clamp(n - 1, 0, cols_ - 1);
                break;
            case 'H':
            case 'f':
                moveTo(p.get(1, 1) - 1, p.get(0, 1) - 1);
                break;
            case 'd':
                moveTo(x_, n - 1);
                break;
            case 'I': {
                pending_ = false;
                const auto& t = act().tabs;
                for (int k = 0; k < n && x_ < cols_ - 1; k++) {
                    x_++;
                    while (x_ < cols_ - 1 && !t[size_t(x_)])
                        x_++;
                }
                break;
            }
            case 'Z': {
                pending_ = false;
                const auto& t = act().tabs;
                for (int k = 0; k < n && x_ > 0; k++) {
                    x_--;
                    while (x_ > 0 && !t[size_t(x_)])
                        x_--;
                }
                break;
            }
            case 'J':
                eraseDisplay(p.get(0, 0));
                break;
            case 'K':
                eraseLine(p.get(0, 0));
                break;
            case 'L':
                insertLines(n);
                break;
            case 'M':
                deleteLines(n);
                break;
            case 'P':
                deleteCells(n);
                break;
            case 'S':
                scrollUp(top_, bottom_, n);
                break;
            case 'T':
                if (p.count <= 1) scrollDown(top_, bottom_, n);
                break;
            case 'X':
                if (!pending_) eraseCells(y_, x_, x_ + n);
                break;
            case 'b':
                repeat(n);
                break;
            case 'g':
                if (p.get(0, 0) == 0) act().tabs[size_t(x_)] = false;
                if (p.get(0, 0) == 3) std::fill(act().tabs.begin(), act().tabs.end(), false);
                break;
            case 'h':
                setMode(0, p, true);
                break;
            case 'l':
                setMode(0, p, false);
                break;
            case 'm':
                sgr(p);
                break;
            case 'r': {
                int top = p.get(0, 1) - 1;
                int bottom =
                    p.count > 1 && p.value[1] ? std::min(p.value[1], rows_) - 1 : rows_ - 1;
                if (top < bottom) {
                    top_ = top;
                    bottom_ = bottom;
                    moveTo(0, 0);
                }
                break;
            }
            case 's':
                saveCursor();
                break;
            case 'u':
                restoreCursor();
                break;
            case 't': {
                // The title stack, as xterm.js keeps it: 22 pushes the title
                // (0 or 2: the window's), 23 pops it back.
                int which = p.count > 1 ? p.value[1] : 0;
                if (which != 0 && which != 2) break;
                if (p.get(0, 0) == 22) {
                    titles_.push_back(title_);
                    if (titles_.size() > titleStackLimit) titles_.erase(titles_.begin());
                } else if (p.get(0, 0) == 23 && !titles_.empty()) {
                    title_ = std::move(titles_.back());
                    titles_.pop_back();
                }
                break;
            }
            default:
                break;
        }
    } else if (leader == '?' && inter.empty()) {
        if (f == 'h') setMode('?', p, true);
        if (f == 'l') setMode('?', p, false);
        if (f == 'J') eraseDisplay(p.get(0, 0));
        if (f == 'K') eraseLine(p.get(0, 0));
    } else if (inter.empty() && f == 'u' && leader != 0) {
        keyboard(leader, p);
    } else if (leader == '>' && inter.empty() && (f == 'm' || f == 'n')) {
        // modifyOtherKeys: CSI > 4 ; n m sets it (no value: off), CSI > 4 n
        // and CSI > m turn it off.
        if (p.count == 0) modes_.modifyOtherKeys = 0;
        if (p.count >= 1 && p.value[0] == 4) {
            int v = f == 'm' && p.count > 1 ? p.value[1] : 0;
            if (v <= 3) modes_.modifyOtherKeys = v;
        }
    } else if (leader == 0 && inter == " " && f == 'q') {
        if (p.get(0, 0) <= 6) modes_.cursorShape = p.get(0, 0);
    } else if (leader == 0 && inter == "!" && f == 'p') {
        softReset();
    }
    settle();
}

// --- resizing ---

// The main screen as xterm.js resizes its normal buffer (see reflow.h): the
// scrollback and the screen as one list of lines, the cursor (the main
// screen's own while the alternate one shows) and the saved cursor with them.
void terminal::resizeMain(int cols, int rows, int& cx, int& cy) {
    mainLines m;
    m.lines.reserve(scrollback_.size() + size_t(std::max(rows, rows_)));
    for (auto& l : scrollback_)
        m.lines.push_back(std::move(l));
    scrollback_.clear();
    for (auto& l : main_.grid.take())
        m.lines.push_back(std::move(l));
    m.base = m.lines.size() - size_t(rows_);
    m.x = cx;
    m.y = std::clamp(cy, 0, rows_ - 1);
    savedCursor& saved = main_.saved;
    m.savedX = saved.x + (saved.pending ? 1 : 0);
    m.savedY = long(m.base) + saved.y;
    resizeLines(m, cols_, rows_, cols, rows, keep_);
    for (size_t i = m.base > keep_ ? m.base - keep_ : 0; i < m.base; i++) {
        line& l = m.lines[i];
        size_t k = l.cells.size();
        while (k > 0 && l.cells[k - 1] == cell{})
            k--;
        l.cells.resize(k);
        l.cells.shrink_to_fit();
        scrollback_.push_back(std::move(l));
    }
    std::vector<line> screen(std::make_move_iterator(m.lines.begin() + long(m.base)),
                             std::make_move_iterator(m.lines.end()));
    screen.back().wrapped = false;
    main_.grid.put(std::move(screen));
    cx = m.x;
    cy = m.y;
    saved.x = m.savedX;
    saved.pending = false;
    saved.y = int(std::clamp(m.savedY - long(m.base), 0L, long(rows - 1)));
}

// The alternate screen as xterm.js resizes its buffer: never rewrapped;
// rows below the cursor go first, then rows from the top; a wider screen
// widens every row, but a narrower one cuts none: each row keeps its cells
// past the new width, which show again when the screen is widened back.
void terminal::resizeAlt(int cols, int rows, int& cy) {
    std::vector<line> lines = alt_.grid.take();
    if (cols > cols_)
        for (auto& l : lines)
            l.cells.resize(size_t(cols), cell{});
    int top = 0;
    for (int r = rows_; r > rows; r--) {
        if (int(lines.size()) <= rows + top) continue;
        if (int(lines.size()) > top + cy + 1)
            lines.pop_back();
        else
            top++;
    }
    lines.erase(lines.begin(), lines.begin() + std::min(top, int(lines.size())));
    alt_.saved.y = std::max(alt_.saved.y - top, 0);
    while (lines.size() < size_t(rows)) {
        line l;
        l.cells.assign(size_t(cols), cell{});
        lines.push_back(std::move(l));
    }
    lines.back().wrapped = false;
    alt_.grid.put(std::move(lines));
    cy = std::min(cy, rows - 1);
}

void terminal::resize(int cols, int rows) {
    if (cols == cols_ && rows == rows_) return;
    // A pending wrap becomes the column after the last, which a wider
    // screen has (as in xterm.js).
    int cx = x_ + (pending_ ? 1 : 0), cy = y_;
    if (altActive_) {
        resizeMain(cols, rows, mainX_, mainY_);
        resizeAlt(cols, rows, cy);
    } else {
        resizeMain(cols, rows, cx, cy);
    }
    for (screenBuffer* b : {&main_, &alt_}) {
        std::vector<bool> t = defaultTabs(cols);
        for (int c = 0; c < std::min(cols, cols_); c++)
            t[size_t(c)] = b->tabs[size_t(c)];
        b->tabs = std::move(t);
        b->saved.x = std::clamp(b->saved.x + (b->saved.pending ? 1 : 0), 0, cols - 1);
        b->saved.y = std::clamp(b->saved.y, 0, rows - 1);
        b->saved.pending = false;
    }
    // A resize leaves no wrap pending: the next character goes in the last
    // column, as in xterm.js.
    pending_ = false;
    cols_ = cols;
    rows_ = rows;
    x_ = std::clamp(cx, 0, cols - 1);
    y_ = std::clamp(cy, 0, rows - 1);
    // The region goes back to the whole screen, as in xterm.js.
    top_ = 0;
    bottom_ = rows - 1;
}

size_t terminal::memoryUse() const {
    size_t n = sizeof(*this) + main_.grid.memoryUse() + alt_.grid.memoryUse() +
               styles_.memoryUse() + clusters_.memoryUse() + title_.capacity() +
               folder_.capacity() + (main_.tabs.size() + alt_.tabs.size()) / 8 +
               links_.memoryUse() + main_.keys.capacity() + alt_.keys.capacity() +
               colors_.palette.capacity() * sizeof(colors_.palette[0]);
    for (auto& s : titles_)
        n += sizeof(s) + s.capacity();
    for (auto& l : scrollback_)
        n += sizeof(line) + l.cells.capacity() * sizeof(cell);
    return n;
}
