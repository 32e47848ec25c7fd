// Bytes that show a terminal's state in another terminal: paint (from any
// state), paintRows (some rows again) and snapshot (into a fresh terminal of
// the same size, rebuilding everything the model keeps).
#pragma once

#include <cstddef>
#include <string>

#include "terminal.h"

std::string paintScreen(const terminal& t);
std::string paintScreenRows(const terminal& t, int from, int to);
std::string snapshotOf(const terminal& t, size_t lines);
// The SGR sequence that sets exactly this style (starting from a reset).
std::string sgrOf(const style& s);
