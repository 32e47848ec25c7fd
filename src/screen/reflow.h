// The main screen's lines at a new size, as xterm.js resizes its normal
// buffer, step for step: lines widened first, then rows added or taken away
// around the cursor, the oldest lines beyond the scrollback dropped, then
// every soft-wrapped line but the cursor's joined and cut again at the new
// width, and last the lines cut to it. A front end drawing with xterm.js that
// applies the same resizes at the same points holds the same lines.
#pragma once

#include <cstddef>
#include <vector>

#include "grid.h"

struct mainLines {
    // The scrollback, oldest first, then the screen's rows; each line as
    // wide as the screen or shorter (missing cells are never-written ones).
    std::vector<line> lines;
    size_t base = 0;   // the screen's first line
    int x = 0, y = 0;  // the cursor; x may be the column after the last (a pending wrap)
    int savedX = 0;
    long savedY = 0;  // the saved cursor's line, counted from the first line
};

// Resizes from oldCols x oldRows to cols x rows, keeping at most keep lines
// above the screen. Every line comes back exactly cols wide.
void resizeLines(mainLines& m, int oldCols, int oldRows, int cols, int rows, size_t keep);
