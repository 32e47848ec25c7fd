/*
 * Backs a screen with interning tables, so that a cell holds a small index instead of a full
 * style, link or character sequence, and with a ring of rows. An intern call returns the existing
 * index for an equal value, a new one, or -1 when the table is full. Compacting renumbers the
 * entries, so the remap it returns has to be applied to whatever still holds old indexes. The grid
 * maps logical rows to storage through a base offset, which take and put bring back to zero.
 */
#include "grid.h"

#include <algorithm>

int styleTable::intern(const style& s) {
    auto it = index_.find(s);
    if (it != index_.end()) return it->second;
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

// Index 0 stays whatever its mark, and dropped styles map to 0, the default. With four styles and
// only 2 and 3 marked, the remap is {0, 0, 1, 2}. The marks must cover every index from 1 up.
std::vector<uint16_t> styleTable::compact(const std::vector<bool>& used) {
    std::vector<uint16_t> remap(all_.size(), 0);
    std::vector<style> kept;
    index_.clear();
    for (size_t i = 0; i < all_.size(); i++) {
        if (i != 0 && !used[i]) continue;
        remap[i] = uint16_t(kept.size());
        index_.emplace(all_[i], uint16_t(kept.size()));
        kept.push_back(all_[i]);
    }
    all_ = std::move(kept);
    return remap;
}

void styleTable::renumberLinks(const std::vector<uint16_t>& links) {
    index_.clear();
    for (size_t i = 0; i < all_.size(); i++) {
        style& s = all_[i];
        s.link = s.link < links.size() ? links[s.link] : 0;
        // Styles that differed only by link can become equal here. Both keep their index, and
        // emplace leaves the lower one as the one intern finds.
        index_.emplace(s, uint16_t(i));
    }
}

size_t styleTable::memoryUse() const {
    return all_.capacity() * sizeof(style) + index_.size() * (sizeof(style) + 32) +
           index_.bucket_count() * sizeof(void*);
}

int linkTable::intern(const hyperlink& l) {
    // Few and looked up only when a program starts a link: a plain search.
    for (size_t i = 1; i < all_.size(); i++)
        if (all_[i] == l) return int(i);
    if (all_.size() >= limit) return -1;
    all_.push_back(l);
    return int(all_.size() - 1);
}

void linkTable::clear() {
    all_.assign(1, hyperlink{});
    all_.shrink_to_fit();
}

std::vector<uint16_t> linkTable::compact(const std::vector<bool>& used) {
    std::vector<uint16_t> remap(all_.size(), 0);
    std::vector<hyperlink> kept;
    for (size_t i = 0; i < all_.size(); i++) {
        if (i != 0 && !used[i]) continue;
        remap[i] = uint16_t(kept.size());
        kept.push_back(std::move(all_[i]));
    }
    all_ = std::move(kept);
    return remap;
}

size_t linkTable::memoryUse() const {
    size_t n = all_.capacity() * sizeof(hyperlink);
    for (auto& l : all_)
        n += l.id.capacity() + l.uri.capacity();
    return n;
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

// No entry is reserved here: a dropped cluster maps to 0, which may also be the first one kept, so
// only marked indexes have a meaningful remap.
std::vector<uint32_t> clusterTable::compact(const std::vector<bool>& used) {
    std::vector<uint32_t> remap(all_.size(), 0);
    std::vector<std::u32string> kept;
    index_.clear();
    for (size_t i = 0; i < all_.size(); i++) {
        if (!used[i]) continue;
        remap[i] = uint32_t(kept.size());
        // The key is copied before the next line moves the string away.
        index_.emplace(all_[i], uint32_t(kept.size()));
        kept.push_back(std::move(all_[i]));
    }
    all_ = std::move(kept);
    return remap;
}

size_t clusterTable::memoryUse() const {
    size_t n = all_.capacity() * sizeof(std::u32string) + index_.bucket_count() * sizeof(void*);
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
    // Down by 1 in 4 rows is up by 3.
    if (n < 0) n += h;
    if (n == 0) return;
    if (from == 0 && to == rows() && n == 1) return rotateUp();
    // Reverse-based rotation over logical indexes: swaps only.
    auto rev = [&](int a, int b) {
        for (b--; a < b; a++, b--)
            std::swap(at(a), at(b));
    };
    // Rows ABCD with n = 1: A|BCD, then A|DCB, then BCDA.
    rev(from, from + n);
    rev(from + n, to);
    rev(from, to);
}

std::vector<line> screenGrid::take() {
    std::vector<line> out;
    out.reserve(lines_.size());
    // Read through at() while the rows and base are still intact, since both give the logical
    // order.
    for (int r = 0; r < rows(); r++)
        out.push_back(std::move(at(r)));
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
