// Bytes that show a terminal's state in another terminal: paint (from any
// state), paintRows (some rows again) and snapshot (into a fresh terminal of
// the same size, rebuilding everything the model keeps).
#pragma once

#include <cstddef>
#include <string>

#include "terminal.h"

std::string paintScreen(const terminal& t);
// Bytes that, written at the cursor of a terminal showing anything, write
// the last `lines` lines of the scrollback and then the main screen's rows one
// below the other from the cursor's row down, so that the lines scroll into
// that terminal's own scrollback; a paint puts the rest right afterwards.
std::string paintHistory(const terminal& t, size_t lines);
// Bytes that paint, into a terminal of cols x rows, the active screen's rows
// from top on, each cut at cols (or padded), never wrapped again; the cursor
// where it falls, hidden when it falls outside.
std::string paintView(const terminal& t, int top, int cols, int rows);
std::string paintScreenRows(const terminal& t, int from, int to);
std::string snapshotOf(const terminal& t, size_t lines);
// The SGR sequence that sets exactly this style (starting from a reset).
std::string sgrOf(const style& s);
