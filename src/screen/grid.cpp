/*
 * Stores what a terminal screen is made of: tables that give each distinct style or cluster a
 * small index, a ring of rows, and the rewrapping of rows at a new width. Cells hold indexes
 * rather than the values themselves, so after either compact the owner must pass its cells'
 * indexes through the returned remap before using the table again. The ring's rows move by swaps
 * or by a shift of the base, while take and put hand them over as a plain list in screen order.
 * Reflow works on such a list and may add erased styles to the style table.
 */
#include "grid.h"

#include <algorithm>

int styleTable::intern(const style& s) {
    auto it = index_.find(s);
    if (it != index_.end()) return it->second;
    // Checked after the lookup, so a full table still finds the styles it holds. The limit also
    // keeps every index within uint16_t.
    if (all_.size() >= limit) return -1;
    uint16_t i = uint16_t(all_.size());
    all_.push_back(s);
    index_.emplace(s, i);
    return i;
}

void styleTable::clear() {
    all_.assign(1, style{});
    index_.clear();
    index_.emplace(style{}, 0);
}

std::vector<uint16_t> styleTable::compact(const std::vector<bool>& used) {
    std::vector<uint16_t> remap(all_.size(), 0);
    std::vector<style> kept;
    index_.clear();
    for (size_t i = 0; i < all_.size(); i++) {
        // Index 0 stays even when unmarked, since it must remain the default style. Dropped styles
        // keep remap 0: with 1 unused and 2 and 3 used, remap is {0, 0, 1, 2}.
        if (i != 0 && !used[i]) continue;
        remap[i] = uint16_t(kept.size());
        index_.emplace(all_[i], uint16_t(kept.size()));
        kept.push_back(all_[i]);
    }
    all_ = std::move(kept);
    return remap;
}

size_t styleTable::memoryUse() const {
    return all_.capacity() * sizeof(style) + index_.size() * (sizeof(style) + 32) +
           index_.bucket_count() * sizeof(void*);
}

int clusterTable::intern(const std::u32string& s) {
    auto it = index_.find(s);
    if (it != index_.end()) return int(it->second);
    if (all_.size() >= limit) return -1;
    uint32_t i = uint32_t(all_.size());
    all_.push_back(s);
    index_.emplace(s, i);
    return int(i);
}

const std::u32string& clusterTable::get(uint32_t i) const {
    static const std::u32string none;
    return i < all_.size() ? all_[i] : none;
}

void clusterTable::clear() {
    all_.clear();
    all_.shrink_to_fit();
    index_.clear();
}

std::vector<uint32_t> clusterTable::compact(const std::vector<bool>& used) {
    // No index is reserved here, so a 0 in remap can mean a dropped cluster or the new first one;
    // look up used indexes only.
    std::vector<uint32_t> remap(all_.size(), 0);
    std::vector<std::u32string> kept;
    index_.clear();
    for (size_t i = 0; i < all_.size(); i++) {
        if (!used[i]) continue;
        remap[i] = uint32_t(kept.size());
        // The index copies the string before the next line moves it away.
        index_.emplace(all_[i], uint32_t(kept.size()));
        kept.push_back(std::move(all_[i]));
    }
    all_ = std::move(kept);
    return remap;
}

size_t clusterTable::memoryUse() const {
    size_t n = all_.capacity() * sizeof(std::u32string) + index_.bucket_count() * sizeof(void*);
    // Counted twice because the table and the index's key each own a copy.
    for (auto& s : all_)
        n += 2 * (s.capacity() * sizeof(char32_t) + 48);
    return n;
}

void screenGrid::make(int cols, int rows, cell blank) {
    lines_.assign(size_t(rows), line{});
    for (auto& l : lines_)
        l.cells.assign(size_t(cols), blank);
    base_ = 0;
}

void screenGrid::rotate(int from, int to, int n) {
    int h = to - from;
    if (h <= 0) return;
    n %= h;
    // A downward move becomes the matching upward one: n = -1 over 5 rows is 4.
    if (n < 0) n += h;
    if (n == 0) return;
    if (from == 0 && to == rows() && n == 1) return rotateUp();
    // Reverse-based rotation over logical indexes: swaps only.
    auto rev = [&](int a, int b) {
        for (b--; a < b; a++, b--)
            std::swap(at(a), at(b));
    };
    // With rows ABCDE and n = 2: BACDE, then BAEDC, then CDEAB.
    rev(from, from + n);
    rev(from + n, to);
    rev(from, to);
}

std::vector<line> screenGrid::take() {
    std::vector<line> out;
    out.reserve(lines_.size());
    for (int r = 0; r < rows(); r++)
        out.push_back(std::move(at(r)));
    // Cleared after the loop, because at() needs the old size and base to find each row.
    lines_.clear();
    base_ = 0;
    return out;
}

void screenGrid::put(std::vector<line> rows) {
    lines_ = std::move(rows);
    base_ = 0;
}

size_t screenGrid::memoryUse() const {
    size_t n = lines_.capacity() * sizeof(line);
    for (auto& l : lines_)
        n += l.cells.capacity() * sizeof(cell);
    return n;
}

namespace {

bool blankCell(const cell& c) {
    return c == cell{};
}

}  // namespace

std::vector<line> reflowLines(std::vector<line> in, int oldCols, int cols, styleTable& styles) {
    std::vector<line> outRev;  // rows from the last one back
    size_t j = in.size();
    while (j > 0) {
        // Walks back to the first row of the logical line. A wrapped flag on the very last row has
        // nothing to join and is dropped.
        size_t end = j - 1, start = end;
        while (start > 0 && in[start - 1].wrapped)
            start--;
        j = start;
        // The logical line's cells, joined.
        std::vector<cell> cells;
        for (size_t k = start; k <= end; k++) {
            auto& cs = in[k].cells;
            // A row that runs on is a whole row wide, its blanks included,
            // even when kept shorter (a line in the scrollback).
            if (k < end && cs.size() < size_t(oldCols)) cs.resize(size_t(oldCols));
            size_t n = cs.size();
            if (k < end) {
                n = std::min(n, size_t(oldCols));
                // An empty last cell before a wide character is the gap its
                // wrap left: not part of the text.
                if (n > 0 && cs[n - 1].empty() && !in[k + 1].cells.empty() &&
                    (in[k + 1].cells[0].flags & cellWide))
                    n--;
            } else {
                // Blanks with a background and written spaces differ from a default cell, so they
                // stay.
                while (n > 0 && blankCell(cs[n - 1]))
                    n--;
            }
            cells.insert(cells.end(), cs.begin(), cs.begin() + long(n));
            line().cells.swap(cs);  // freed as it goes
        }
        // Wide characters cannot show in one column.
        if (cols < 2)
            for (auto& c : cells)
                if (c.flags & (cellWide | cellTrail)) {
                    int st = styles.intern(erasedStyle(styles.get(c.style)));
                    // With the style table full, intern gives -1 and the cell falls back to the
                    // default style.
                    c = cell{0, uint16_t(std::max(st, 0)), 0, 0};
                }
        // Where each row starts.
        std::vector<uint32_t> starts{0};
        std::vector<bool> gap{false};  // the row ends with a wide character's gap
        int pos = 0;
        for (size_t i = 0; i < cells.size();) {
            int w = (cells[i].flags & cellWide) && i + 1 < cells.size() &&
                            (cells[i + 1].flags & cellTrail)
                        ? 2
                        : 1;
            // At 5 columns, four narrow characters and a wide one give 4 + 2 > 5: the row ends
            // with a gap and the wide character starts the next.
            if (pos + w > cols) {
                gap.back() = pos < cols;
                starts.push_back(uint32_t(i));
                gap.push_back(false);
                pos = 0;
            }
            pos += w;
            i += size_t(w);
        }
        size_t rowsHere = starts.size();
        // Rows go out last first, to match the backward walk; the final reverse restores the
        // order. An empty logical line still yields one blank row.
        for (size_t r = rowsHere; r-- > 0;) {
            line l;
            size_t a = starts[r], b = r + 1 < rowsHere ? starts[r + 1] : cells.size();
            l.cells.assign(cells.begin() + long(a), cells.begin() + long(b));
            if (gap[r]) {
                // A gap is set only when another row follows, so b is the wide character that
                // moved down.
                int s = styles.intern(erasedStyle(styles.get(cells[b].style)));
                l.cells.push_back(cell{0, uint16_t(std::max(s, 0)), 0, 0});
            }
            l.cells.resize(size_t(cols));
            l.wrapped = r + 1 < rowsHere;
            outRev.push_back(std::move(l));
        }
    }
    std::reverse(outRev.begin(), outRev.end());
    return outRev;
}
