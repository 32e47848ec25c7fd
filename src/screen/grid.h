// The cells of a screen: styles kept once per model in a table and named by
// index, cells of 8 bytes, rows with their soft-wrap flag, and the screen as
// a ring of rows (a full-screen scroll moves no cells).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

// Attribute bits of a style.
enum : uint16_t {
    attrBold = 1,
    attrDim = 2,
    attrItalic = 4,
    attrBlink = 8,
    attrInverse = 16,
    attrConceal = 32,
    attrStrike = 64,
    attrOverline = 128,
};
// Underline styles, as SGR 4:n numbers them.
enum : uint8_t { ulNone, ulSingle, ulDouble, ulCurly, ulDotted, ulDashed };

// A colour: 0 the default, colorIndexed | 0-255, or colorRgb | 0xRRGGBB.
inline constexpr uint32_t colorIndexed = 1u << 24, colorRgb = 2u << 24;

struct style {
    uint32_t fg = 0, bg = 0, ul = 0;  // ul: the underline colour
    uint16_t attrs = 0;
    uint8_t underline = ulNone;
    uint8_t spare = 0;
    uint16_t link = 0;  // the hyperlink (OSC 8) by index in the model's link table; 0 none
    bool operator==(const style&) const = default;
};

// What an erase leaves: the background of the pen and nothing else (no link).
inline style erasedStyle(const style& pen) {
    style s;
    s.bg = pen.bg;
    return s;
}

// Cell flags.
enum : uint8_t {
    cellWide = 1,   // the first half of a character two columns wide
    cellTrail = 2,  // the second half: no text of its own
    cellZero = 4,   // a mark that joined nothing: a cell of its own, shown as nothing
};

// Code points from here on name a cluster (a character with combining marks).
inline constexpr uint32_t clusterBase = 0x200000;

// cp 0 is a cell never written since it was erased (or made); a written
// space is ' '. A terminal shows both as blank, but a copy of the screen,
// a reflow and a shell's prompt tell them apart.
struct cell {
    uint32_t cp = 0;
    uint16_t style = 0;
    uint8_t flags = 0;
    uint8_t spare = 0;
    bool empty() const { return cp == 0 && !(flags & cellTrail); }
    bool operator==(const cell&) const = default;
};
static_assert(sizeof(cell) == 8);

// Prompt marks (OSC 133) a row holds: where a prompt starts (A), where the
// command typed at it starts (B), where its output starts (C) and where it
// ended (D, with its exit code).
enum : uint8_t { markPrompt = 1, markInput = 2, markOutput = 4, markEnd = 8 };

struct line {
    std::vector<cell> cells;
    bool wrapped = false;  // the text runs on into the next line (a soft wrap)
    uint8_t marks = 0;     // prompt marks
    int32_t exit = -1;     // the exit code the end mark gave; -1 none
};

// Styles by index; index 0 is the default style. Bounded: when full, intern
// returns -1 and the owner collects what is no longer used.
class styleTable {
  public:
    static constexpr size_t limit = 65535;
    styleTable() { clear(); }
    int intern(const style& s);
    const style& get(uint16_t i) const { return i < all_.size() ? all_[i] : all_[0]; }
    size_t size() const { return all_.size(); }
    void clear();
    // Keeps only the styles marked used, renumbered; remap[old] gives the new index.
    std::vector<uint16_t> compact(const std::vector<bool>& used);
    // Every style's link renumbered (links[old] the new index), indices kept.
    void renumberLinks(const std::vector<uint16_t>& links);
    size_t memoryUse() const;

  private:
    struct hash {
        size_t operator()(const style& s) const {
            return size_t(s.fg) * 0x9E3779B1u ^ size_t(s.bg) * 0x85EBCA77u ^
                   size_t(s.ul) * 0xC2B2AE3Du ^ size_t(s.attrs) << 8 ^ s.underline ^
                   size_t(s.link) << 24;
        }
    };
    std::vector<style> all_;
    std::unordered_map<style, uint16_t, hash> index_;
};

// Characters with combining marks, by index (cell cp = clusterBase + index).
class clusterTable {
  public:
    static constexpr size_t limit = 16384;
    static constexpr size_t maxMarks = 4;  // marks kept per cell; more are dropped
    int intern(const std::u32string& s);
    const std::u32string& get(uint32_t i) const;
    size_t size() const { return all_.size(); }
    void clear();
    std::vector<uint32_t> compact(const std::vector<bool>& used);
    size_t memoryUse() const;

  private:
    std::vector<std::u32string> all_;
    std::unordered_map<std::u32string, uint32_t> index_;
};

// Hyperlinks by index (a style's link); index 0 is no link. Two links are
// the same when their id and URI are. Bounded like the styles: when full,
// intern returns -1 and the owner collects what is no longer used.
struct hyperlink {
    std::string id, uri;
    bool operator==(const hyperlink&) const = default;
};

class linkTable {
  public:
    static constexpr size_t limit = 256;
    linkTable() { clear(); }
    int intern(const hyperlink& l);
    const hyperlink& get(uint16_t i) const { return i < all_.size() ? all_[i] : all_[0]; }
    size_t size() const { return all_.size(); }
    void clear();
    std::vector<uint16_t> compact(const std::vector<bool>& used);
    size_t memoryUse() const;

  private:
    std::vector<hyperlink> all_;
};

// A screen: rows x cols cells, rows kept as a ring so that scrolling the
// whole screen up by a line moves no cells.
class screenGrid {
  public:
    void make(int cols, int rows, cell blank);
    void release() {
        lines_.clear();
        lines_.shrink_to_fit();
        base_ = 0;
    }
    bool made() const { return !lines_.empty(); }
    int rows() const { return int(lines_.size()); }
    line& at(int r) {
        size_t i = size_t(r) + base_;
        return lines_[i >= lines_.size() ? i - lines_.size() : i];
    }
    const line& at(int r) const { return const_cast<screenGrid*>(this)->at(r); }
    // Rotates the whole screen up by one: the top row becomes the bottom row
    // (the caller clears it).
    void rotateUp() { base_ = base_ + 1 == lines_.size() ? 0 : base_ + 1; }
    // Moves rows [from, to) by n (n > 0: up) within that range, as a region
    // scroll does; the rows that come in are the ones that left (to be cleared).
    void rotate(int from, int to, int n);
    // The rows in order, the ring undone.
    std::vector<line> take();
    void put(std::vector<line> rows);
    size_t memoryUse() const;

  private:
    std::vector<line> lines_;
    size_t base_ = 0;
};
