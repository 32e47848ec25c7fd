#include "reflow.h"

#include <algorithm>

namespace {

// A line as the resize sees it: its cells and whether it continues the line
// before it (the model keeps that flag on the line before instead).
struct xrow {
    std::vector<cell> cells;
    bool cont = false;
    uint8_t marks = 0;  // prompt marks, on a run's first line when it is cut again
    int32_t exit = -1;
};

// The columns a cell takes: 2 for a wide character, 0 for the second half of
// one and for a mark that stands alone, 1 otherwise; 0 past the line's end.
int widthAt(const xrow& r, long i) {
    if (i < 0 || i >= long(r.cells.size())) return 0;
    uint8_t f = r.cells[size_t(i)].flags;
    return f & cellWide ? 2 : f & (cellTrail | cellZero) ? 0 : 1;
}

bool contentAt(const xrow& r, long i) {
    return i >= 0 && i < long(r.cells.size()) && r.cells[size_t(i)].cp != 0;
}

// Up to the end of the last character written: a written space counts, an
// empty cell does not, and a mark standing alone at the end adds nothing.
int trimmedLength(const xrow& r) {
    for (long i = long(r.cells.size()) - 1; i >= 0; i--)
        if (r.cells[size_t(i)].cp != 0) return int(i) + widthAt(r, i);
    return 0;
}

// The cells line i of a run of soft-wrapped lines gives the run: all of them
// but for the last line, except the empty last cell that a wide character
// left when it went on to the next line.
int runLength(const std::vector<xrow*>& g, size_t i, int cols) {
    if (i + 1 == g.size()) return trimmedLength(*g[i]);
    bool endsEmpty = !contentAt(*g[i], cols - 1) && widthAt(*g[i], cols - 1) == 1;
    return endsEmpty && widthAt(*g[i + 1], 0) == 2 ? cols - 1 : cols;
}

void setBlank(xrow& r, long i) {
    if (i >= 0 && i < long(r.cells.size())) r.cells[size_t(i)] = cell{};
}

// n cells from src at from to dest at to, last first when reverse (the two
// may be the same line).
void copyCells(xrow& dest, long to, const xrow& src, long from, long n, bool reverse) {
    for (long k = 0; k < n; k++) {
        long j = reverse ? n - 1 - k : k;
        if (to + j < 0 || to + j >= long(dest.cells.size())) continue;
        dest.cells[size_t(to + j)] = from + j >= 0 && from + j < long(src.cells.size())
                                         ? src.cells[size_t(from + j)]
                                         : cell{0, 0, cellTrail, 0};
    }
}

// Cells [a, b) blank; a wide character cut at either end goes whole.
void blankRange(xrow& r, long a, long b) {
    if (a > 0 && widthAt(r, a - 1) == 2) setBlank(r, a - 1);
    if (b < long(r.cells.size()) && widthAt(r, b - 1) == 2) setBlank(r, b);
    for (; a < b && a < long(r.cells.size()); a++)
        r.cells[size_t(a)] = cell{};
}

void setWidth(xrow& r, int cols) {
    r.cells.resize(size_t(cols), cell{});
}

// The lengths of the lines a run of soft-wrapped lines takes at newCols: full
// lines, one column short where a wide character would be cut.
std::vector<int> newLengths(const std::vector<xrow*>& g, int oldCols, int newCols) {
    long needed = 0;
    for (size_t i = 0; i < g.size(); i++)
        needed += runLength(g, i, oldCols);
    std::vector<int> out;
    long srcCol = 0, have = 0;
    size_t srcLine = 0;
    while (have < needed) {
        if (needed - have < newCols) {
            out.push_back(int(needed - have));
            break;
        }
        srcCol += newCols;
        long oldLength = srcLine < g.size() ? runLength(g, srcLine, oldCols) : oldCols;
        if (srcCol > oldLength) {
            srcCol -= oldLength;
            srcLine++;
        }
        bool wide = srcLine < g.size() && widthAt(*g[srcLine], srcCol - 1) == 2;
        if (wide) srcCol--;
        int n = wide ? newCols - 1 : newCols;
        out.push_back(n);
        have += n;
    }
    return out;
}

struct state {
    std::vector<xrow> rows;
    long base = 0;
    int x = 0, y = 0;
    int savedX = 0;
    long savedY = 0;
};

// Wider: each run of soft-wrapped lines but the cursor's is packed into as
// few lines as it needs, in place; the lines it no longer needs go, each
// pulling a line back from the scrollback or moving the cursor up.
void reflowWider(state& s, int oldCols, int newCols, int newRows) {
    std::vector<xrow>& L = s.rows;
    const long cursor = s.base + s.y;
    std::vector<std::pair<long, long>> gone;  // first line, count
    for (long y = 0; y + 1 < long(L.size()); y++) {
        long i = y + 1;
        if (!L[size_t(i)].cont) continue;
        std::vector<xrow*> g{&L[size_t(y)]};
        while (i < long(L.size()) && L[size_t(i)].cont)
            g.push_back(&L[size_t(i++)]);
        if (cursor >= y && cursor < i) {
            y += long(g.size()) - 1;
            continue;
        }
        size_t destLine = 0, srcLine = 1;
        long destCol = runLength(g, 0, oldCols), srcCol = 0;
        while (srcLine < g.size()) {
            long srcLength = runLength(g, srcLine, oldCols);
            long n = std::min(srcLength - srcCol, newCols - destCol);
            copyCells(*g[destLine], destCol, *g[srcLine], srcCol, n, false);
            destCol += n;
            if (destCol == newCols) {
                destLine++;
                destCol = 0;
            }
            srcCol += n;
            if (srcCol == srcLength) {
                srcLine++;
                srcCol = 0;
            }
            // A wide character in the last column goes on to the next line.
            if (destCol == 0 && destLine != 0 && widthAt(*g[destLine - 1], newCols - 1) == 2) {
                copyCells(*g[destLine], destCol++, *g[destLine - 1], newCols - 1, 1, false);
                setBlank(*g[destLine - 1], newCols - 1);
            }
        }
        blankRange(*g[destLine], destCol, newCols);
        long drop = 0;
        for (size_t k = g.size() - 1; k > 0; k--) {
            if (k > destLine || trimmedLength(*g[k]) == 0)
                drop++;
            else
                break;
        }
        if (drop > 0) gone.push_back({y + long(g.size()) - drop, drop});
        y += long(g.size()) - 1;
    }
    if (gone.empty()) return;
    std::vector<xrow> kept;
    kept.reserve(L.size());
    long removed = 0;
    size_t next = 0;
    for (long i = 0; i < long(L.size()); i++) {
        if (next < gone.size() && gone[next].first == i) {
            i += gone[next].second - 1;
            removed += gone[next].second;
            next++;
            continue;
        }
        kept.push_back(std::move(L[size_t(i)]));
    }
    L = std::move(kept);
    for (long k = 0; k < removed; k++) {
        if (s.base == 0) {
            if (s.y > 0) s.y--;
            if (long(L.size()) < newRows)
                L.push_back(xrow{std::vector<cell>(size_t(newCols)), false});
        } else {
            s.base--;
        }
    }
    s.savedY = std::max(s.savedY - removed, 0L);
}

// Narrower: from the bottom up, each run of soft-wrapped lines but the
// cursor's (and each line longer than the new width) is cut again, with new
// lines for what no longer fits; every line gained moves the cursor down
// over a line taken from the bottom, or pushes a line into the scrollback.
// The lines live in a pool and the buffer is a list of their indexes with a
// length, so that a line taken from the bottom stays where it was for the
// runs above it, as the new lines go in only at the end.
void reflowNarrower(state& s, int oldCols, int newCols, int newRows, long maxLength) {
    std::vector<xrow>& pool = s.rows;
    std::vector<size_t> list(pool.size());
    for (size_t i = 0; i < list.size(); i++)
        list[i] = i;
    long length = long(list.size());
    struct insertion {
        long start;
        std::vector<size_t> rows;
    };
    std::vector<insertion> inserts;
    long inserted = 0;
    for (long y = length - 1; y >= 0; y--) {
        if (y >= long(list.size())) continue;
        xrow* next = &pool[list[size_t(y)]];
        if (!next->cont && trimmedLength(*next) <= newCols) continue;
        std::vector<size_t> ids{list[size_t(y)]};
        while (pool[ids.front()].cont && y > 0)
            ids.insert(ids.begin(), list[size_t(--y)]);
        const long cursor = s.base + s.y;
        if (cursor >= y && cursor < y + long(ids.size())) continue;
        std::vector<xrow*> g;
        for (size_t id : ids)
            g.push_back(&pool[id]);
        int lastLength = trimmedLength(*g.back());
        std::vector<int> lengths = newLengths(g, oldCols, newCols);
        long add = long(lengths.size()) - long(g.size());
        long trimmed = s.base == 0 && s.y != length - 1 ? std::max(0L, s.y - maxLength + add)
                                                        : std::max(0L, length - maxLength + add);
        std::vector<size_t> fresh;
        for (long k = 0; k < add; k++) {
            fresh.push_back(pool.size());
            pool.push_back(xrow{std::vector<cell>(size_t(newCols)), true});
        }
        // The pool may have moved: the run's lines again, new ones after.
        g.clear();
        for (size_t id : ids)
            g.push_back(&pool[id]);
        for (size_t id : fresh)
            g.push_back(&pool[id]);
        if (!fresh.empty()) {
            inserts.push_back({y + long(ids.size()) + inserted, fresh});
            inserted += long(fresh.size());
        }
        // Cells move from the end backwards, so that it can be done in place.
        long destLine = long(lengths.size()) - 1;
        long destCol = lengths[size_t(destLine)];
        if (destCol == 0) {
            destLine--;
            destCol = destLine >= 0 ? lengths[size_t(destLine)] : 0;
        }
        long srcLine = long(ids.size()) - 1;
        long srcCol = lastLength;
        for (long guard = 0; srcLine >= 0 && guard < 4 * long(g.size()) * (oldCols + 2); guard++) {
            long n = std::min(srcCol, destCol);
            if (destLine < 0 || destLine >= long(g.size())) break;
            copyCells(*g[size_t(destLine)], destCol - n, *g[size_t(srcLine)], srcCol - n, n, true);
            destCol -= n;
            if (destCol == 0) {
                destLine--;
                destCol = destLine >= 0 ? lengths[size_t(destLine)] : 0;
            }
            srcCol -= n;
            if (srcCol == 0) {
                srcLine--;
                srcCol = runLength(g, size_t(std::max(srcLine, 0L)), oldCols);
            }
        }
        // The column a wide character left for the next line is empty.
        for (size_t i = 0; i < g.size() && i < lengths.size(); i++)
            if (lengths[i] < newCols) setBlank(*g[i], lengths[i]);
        for (long k = add - trimmed; k > 0; k--) {
            if (s.base == 0) {
                if (s.y < newRows - 1) {
                    s.y++;
                    length--;
                } else {
                    s.base++;
                }
            } else if (s.base < std::min(maxLength, length + inserted) - newRows) {
                s.base++;
            }
        }
        s.savedY = std::min(s.savedY + add, s.base + newRows - 1);
    }
    std::vector<xrow> out;
    if (inserts.empty()) {
        out.reserve(size_t(length));
        for (long i = 0; i < length; i++)
            out.push_back(std::move(pool[list[size_t(i)]]));
    } else {
        // The new lines go in after their runs, from the bottom up; what
        // goes beyond the most lines kept falls off the top.
        long total = std::min(maxLength, length + inserted);
        std::vector<long> at(size_t(total), -1);
        long from = length - 1, done = 0;
        size_t next = 0;
        for (long i = std::min(maxLength - 1, length + inserted - 1); i >= 0; i--) {
            if (next < inserts.size() && inserts[next].start > from + done) {
                auto& rows = inserts[next].rows;
                for (size_t k = rows.size(); k-- > 0; i--)
                    if (i >= 0) at[size_t(i)] = long(rows[k]);
                i++;
                done += long(rows.size());
                next++;
            } else {
                at[size_t(i)] = from >= 0 ? long(list[size_t(from)]) : -1;
                from--;
            }
        }
        out.reserve(size_t(total));
        for (long id : at)
            out.push_back(id >= 0 ? std::move(pool[size_t(id)])
                                  : xrow{std::vector<cell>(size_t(newCols)), false});
    }
    pool = std::move(out);
}

}  // namespace

void resizeLines(mainLines& m, int oldCols, int oldRows, int cols, int rows, size_t keep) {
    state s;
    s.rows.resize(m.lines.size());
    for (size_t i = 0; i < m.lines.size(); i++) {
        s.rows[i].cells = std::move(m.lines[i].cells);
        setWidth(s.rows[i], oldCols);
        s.rows[i].cont = i > 0 && m.lines[i - 1].wrapped;
        s.rows[i].marks = m.lines[i].marks;
        s.rows[i].exit = m.lines[i].exit;
    }
    // A run of soft-wrapped lines cut again keeps its first line: the prompt
    // marks of the run go there, as they mark the text and not a row.
    if (cols != oldCols)
        for (size_t i = s.rows.size(); i-- > 1;)
            if (s.rows[i].cont && s.rows[i].marks) {
                xrow& first = s.rows[i - 1];
                if (s.rows[i].marks & markEnd) first.exit = s.rows[i].exit;
                first.marks |= s.rows[i].marks;
                s.rows[i].marks = 0;
            }
    m.lines.clear();
    s.base = long(m.base);
    s.x = m.x;
    s.y = m.y;
    s.savedX = m.savedX;
    s.savedY = m.savedY;
    // Wide characters cannot show in one column.
    if (cols < 2)
        for (auto& r : s.rows)
            for (auto& c : r.cells)
                if (c.flags & (cellWide | cellTrail)) c = cell{};
    const long maxLength = long(keep) + rows;
    auto blankRow = [](int width) { return xrow{std::vector<cell>(size_t(width)), false}; };

    if (cols > oldCols)
        for (auto& r : s.rows)
            setWidth(r, cols);
    long addToY = 0;
    if (rows > oldRows) {
        for (int r = oldRows; r < rows; r++) {
            if (long(s.rows.size()) >= rows + s.base) continue;
            if (s.base > 0 && long(s.rows.size()) <= s.base + s.y + addToY + 1) {
                s.base--;
                addToY++;
            } else {
                s.rows.push_back(blankRow(cols));
            }
        }
    } else {
        for (int r = oldRows; r > rows; r--) {
            if (long(s.rows.size()) <= rows + s.base) continue;
            if (long(s.rows.size()) > s.base + s.y + 1)
                s.rows.pop_back();
            else
                s.base++;
        }
    }
    long over = long(s.rows.size()) - maxLength;
    if (over > 0) {
        s.rows.erase(s.rows.begin(), s.rows.begin() + over);
        s.base = std::max(s.base - over, 0L);
        s.savedY = std::max(s.savedY - over, 0L);
    }
    s.x = std::min(s.x, cols - 1);
    s.y = std::min(s.y, rows - 1) + int(addToY);
    s.savedX = std::min(s.savedX, cols - 1);

    if (cols > oldCols) {
        reflowWider(s, oldCols, cols, rows);
    } else if (cols < oldCols) {
        reflowNarrower(s, oldCols, cols, rows, maxLength);
        for (auto& r : s.rows)
            setWidth(r, cols);
    }
    // The screen is rows lines from base, whatever came before.
    while (long(s.rows.size()) < s.base + rows)
        s.rows.push_back(blankRow(cols));
    s.rows.resize(size_t(s.base + rows));

    m.lines.resize(s.rows.size());
    for (size_t i = 0; i < s.rows.size(); i++) {
        m.lines[i].cells = std::move(s.rows[i].cells);
        m.lines[i].wrapped = i + 1 < s.rows.size() && s.rows[i + 1].cont;
        m.lines[i].marks = s.rows[i].marks;
        m.lines[i].exit = s.rows[i].exit;
    }
    m.base = size_t(s.base);
    m.x = s.x;
    m.y = s.y;
    m.savedX = s.savedX;
    m.savedY = s.savedY;
}
