// A screen as plain text, as a screen capture gives it: one line per row,
// with or without the SGR sequences of its colours and attributes.
#pragma once

#include <cstddef>
#include <string>

#include "terminal.h"

// The last `history` lines scrolled off the top (of those kept), then the
// screen that shows (the alternate one when it is on), each line ending in a
// line feed. Blanks at the end of a line are left out, as are the empty rows
// below the cursor at the bottom. escapes: each line sets the styles of its
// cells with SGR and resets them at its end.
std::string screenText(const terminal& t, size_t history, bool escapes);
