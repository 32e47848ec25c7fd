/*
 * Keeps one terminal within the size limits and hands its state, read-only, to the painter's free
 * functions; the one sequence built here undoes what outlives a program.
 */
#include "screen.h"

#include <algorithm>

#include "painter.h"

screenModel::screenModel(int cols, int rows, size_t keep)
    : t_(std::clamp(cols, 1, screenMaxCols), std::clamp(rows, 1, screenMaxRows), keep) {}

// Clamped as in the constructor, since the terminal takes sizes as given: 0 x 5000 becomes 1 x
// 1000.
void screenModel::resize(int cols, int rows) {
    t_.resize(std::clamp(cols, 1, screenMaxCols), std::clamp(rows, 1, screenMaxRows));
}

std::string screenModel::paint() const {
    return paintScreen(t_);
}

std::string screenModel::paintHistory(size_t lines) const {
    // Without the :: the name would find this member, which takes one argument.
    return ::paintHistory(t_, lines);
}

std::string screenModel::paintView(int top, int cols, int rows) const {
    return ::paintView(t_, top, cols, rows);
}

std::string screenModel::paintRows(int from, int to) const {
    return paintScreenRows(t_, from, to);
}

std::string screenModel::snapshot(size_t lines) const {
    return snapshotOf(t_, lines);
}

std::string screenModel::takeBack() const {
    std::string out;
    // A pop of n entries of the kitty keyboard protocol's stack (CSI < n u),
    // per screen; the flags set with nothing pushed go back to none.
    auto pop = [&](const screenBuffer& b) {
        // The bottom entry is not a push: keys {0, 1, 5} give a pop of 2.
        if (b.keys.size() > 1) out += "\x1b[<" + std::to_string(b.keys.size() - 1) + "u";
        if (b.keys[0] != 0) out += "\x1b[=0;1u";
    };
    // The alternate screen's stack must be popped before 1049 leaves it, as pops act on the screen
    // showing.
    if (t_.alternate()) {
        pop(t_.altScreen());
        out += "\x1b[?1049l";
    }
    pop(t_.mainScreen());
    const termColors& c = t_.colors();
    if (!c.palette.empty()) out += "\x1b]104\x1b\\";
    if (c.fg) out += "\x1b]110\x1b\\";
    if (c.bg) out += "\x1b]111\x1b\\";
    if (c.cursor) out += "\x1b]112\x1b\\";
    if (t_.pen().link) out += "\x1b]8;;\x1b\\";
    for (size_t i = 0; i < t_.titleStack().size(); i++)
        out += "\x1b[23;0t";
    return out;
}
