// A terminal emulator for tests, independent of the host's screen model:
// libvterm's screen with the alternate screen on from the start, and the
// tracker for the modes it does not report.
#pragma once

#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "screen.h"

namespace {

struct reference {
    VTerm* vt;
    screenTracker modes;
    std::string answers;                // what it would send back to the program
    std::vector<std::string> scrolled;  // text of lines scrolled off the top

    // keepScrolled: collect the lines that scroll off the top.
    reference(int cols, int rows, bool keepScrolled = false) : vt(vterm_new(rows, cols)) {
        vterm_set_utf8(vt, 1);
        vterm_output_set_callback(
            vt,
            [](const char* s, size_t n, void* u) {
                static_cast<reference*>(u)->answers.append(s, n);
            },
            this);
        VTermScreen* s = vterm_obtain_screen(vt);
        static const VTermScreenCallbacks cbs = {nullptr, nullptr, nullptr,   nullptr,
                                                 nullptr, nullptr, &pushLine, nullptr};
        if (keepScrolled) vterm_screen_set_callbacks(s, &cbs, this);
        vterm_screen_enable_altscreen(s, 1);
        vterm_screen_reset(s, 1);
    }
    ~reference() { vterm_free(vt); }
    static int pushLine(int cols, const VTermScreenCell* cells, void* u) {
        std::string t;
        for (int c = 0; c < cols; c++)
            t += cells[c].chars[0] ? utf8Of(cells[c].chars[0]) : " ";
        while (!t.empty() && t.back() == ' ')
            t.pop_back();
        static_cast<reference*>(u)->scrolled.push_back(t);
        return 1;
    }
    void feed(std::string_view b) {
        modes.feed(b);
        // libvterm keeps a run of text on the stack: pieces stay small.
        for (size_t i = 0; i < b.size(); i += 4096)
            vterm_input_write(vt, b.data() + i, std::min<size_t>(4096, b.size() - i));
    }
    void resize(int cols, int rows) {
        vterm_set_size(vt, rows, cols);
        modes.resized();
    }
    // The scroll region as it takes effect: "whole" when it is the screen.
    std::string region(int rows) const {
        int top = std::max(modes.regionTop(), 1);
        int bottom = modes.regionBottom() ? std::min(modes.regionBottom(), rows) : rows;
        if (bottom < top || (top == 1 && bottom == rows)) return "whole";
        return std::to_string(top) + "-" + std::to_string(bottom);
    }
    // Every cell with its attributes, one line per row, then the cursor.
    std::string dump() const {
        int rows, cols;
        vterm_get_size(vt, &rows, &cols);
        VTermScreen* s = vterm_obtain_screen(vt);
        std::string out;
        for (int r = 0; r < rows; r++) {
            for (int c = 0; c < cols; c++) {
                VTermScreenCell cell;
                vterm_screen_get_cell(s, {r, c}, &cell);
                out += cell.chars[0] ? utf8Of(cell.chars[0]) : " ";
                const auto& a = cell.attrs;
                // A blank cell shows only its background, reverse, underline
                // and strike: a foreground or weight on it cannot be seen.
                if ((cell.chars[0] == 0 || cell.chars[0] == ' ') && !a.reverse && !a.underline &&
                    !a.strike && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)) {
                    continue;
                }
                unsigned bits = a.bold | a.italic << 1 | a.underline << 2 | a.blink << 4 |
                                a.reverse << 5 | a.strike << 6 | (cell.width == 2) << 7;
                auto col = [](const VTermColor& k) {
                    if (VTERM_COLOR_IS_DEFAULT_FG(&k) || VTERM_COLOR_IS_DEFAULT_BG(&k))
                        return std::string();
                    if (VTERM_COLOR_IS_INDEXED(&k)) return "i" + std::to_string(k.indexed.idx);
                    return "#" + std::to_string(k.rgb.red) + "," + std::to_string(k.rgb.green) +
                           "," + std::to_string(k.rgb.blue);
                };
                std::string fg = col(cell.fg), bg = col(cell.bg);
                if (bits || !fg.empty() || !bg.empty())
                    out += "{" + std::to_string(bits) + fg + "/" + bg + "}";
            }
            out += "\n";
        }
        VTermPos p;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &p);
        return out + "cursor " + std::to_string(p.row) + "," + std::to_string(p.col) + " alt " +
               std::to_string(modes.alternate()) + " modes " + modes.modes() + " region " +
               region(rows) + " origin " + std::to_string(modes.mode(6, false)) + " title " +
               modes.title();
    }
};

}  // namespace

namespace {

// Compares two dumps line by line and reports the first lines that differ.
inline ::testing::AssertionResult sameScreen(const std::string& got, const std::string& want) {
    size_t a = 0, b = 0;
    for (int row = 0;; row++) {
        size_t ea = got.find('\n', a), eb = want.find('\n', b);
        std::string la = got.substr(a, ea == std::string::npos ? std::string::npos : ea - a);
        std::string lb = want.substr(b, eb == std::string::npos ? std::string::npos : eb - b);
        if (la != lb)
            return ::testing::AssertionFailure()
                   << "row " << row << " differs:\n  got:  " << la << "\n  want: " << lb;
        if (ea == std::string::npos || eb == std::string::npos) break;
        a = ea + 1;
        b = eb + 1;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace
