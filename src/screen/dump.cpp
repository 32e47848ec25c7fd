#include "dump.h"

#include <algorithm>
#include <vector>

#include "painter.h"
#include "width.h"

namespace {

// Whether a blank in this style shows anything: a background, inverse
// video, or a line drawn through or along it.
bool blankShows(const style& s) {
    return s.bg != 0 || (s.attrs & (attrInverse | attrStrike | attrOverline)) != 0 ||
           s.underline != ulNone;
}

bool isBlank(const cell& c) {
    return c.empty() || c.cp == ' ';
}

// One line of cells, without the line feed.
std::string lineText(const terminal& t, const line& l, bool escapes) {
    const auto& cells = l.cells;
    // The cells up to the last one that shows something (a row of the
    // alternate screen may keep cells past the screen's width: not shown).
    size_t end = std::min(cells.size(), size_t(t.cols()));
    while (end > 0) {
        const cell& c = cells[end - 1];
        if (c.flags & cellTrail) {
            // The second half of a wide character stands with its first.
            if (end >= 2 && (cells[end - 2].flags & cellWide)) break;
        } else if (!isBlank(c) || (escapes && blankShows(t.styles().get(c.style)))) {
            break;
        }
        end--;
    }
    std::string out;
    int pen = 0;
    for (size_t i = 0; i < end; i++) {
        const cell& c = cells[i];
        if (c.flags & cellTrail) continue;
        if (escapes && c.style != pen) {
            out += sgrOf(t.styles().get(c.style));
            pen = c.style;
        }
        if (c.cp >= clusterBase) {
            const auto& marks = t.clusters().get(c.cp - clusterBase);
            for (char32_t ch : marks)
                appendUtf8(out, ch);
            if (marks.empty()) out += ' ';
        } else if (c.cp == 0) {
            out += ' ';
        } else {
            appendUtf8(out, c.cp);
        }
    }
    if (pen != 0) out += "\x1b[0m";
    return out;
}

bool emptyRow(const terminal& t, const line& l, bool escapes) {
    return lineText(t, l, escapes).empty();
}

}  // namespace

std::string screenText(const terminal& t, size_t history, bool escapes) {
    std::string out;
    const auto& back = t.scrollback();
    for (size_t i = back.size() - std::min(history, back.size()); i < back.size(); i++)
        out += lineText(t, back[i], escapes) + "\n";
    const screenGrid& g = t.active().grid;
    int last = std::min(t.cursorY(), g.rows() - 1);
    for (int r = g.rows() - 1; r > last; r--)
        if (!emptyRow(t, g.at(r), escapes)) {
            last = r;
            break;
        }
    for (int r = 0; r <= last; r++)
        out += lineText(t, g.at(r), escapes) + "\n";
    return out;
}
