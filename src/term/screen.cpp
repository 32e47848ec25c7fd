/*
 * Follows a session's output in a libvterm terminal and writes that terminal's contents back out
 * as escape sequences. Each piece of output goes whole to the tracker, which supplies the modes
 * and the alternate screen flag, and thinned to libvterm, which supplies the cells and the cursor.
 * Painting joins the two, row by row, and leaves both unchanged. The model owns its libvterm
 * terminal and replaces it on every reset.
 */
#include "screen.h"

#include <vterm.h>

namespace {

// Drops what the model would answer to the session's queries.
void discard(const char*, size_t, void*) {}

// The SGR parameters of one colour: foreground when base is 30, background when 40.
std::string colour(const VTermColor& c, int base) {
    if (VTERM_COLOR_IS_RGB(&c))
        return ";" + std::to_string(base + 8) + ";2;" + std::to_string(c.rgb.red) + ";" +
               std::to_string(c.rgb.green) + ";" + std::to_string(c.rgb.blue);
    if (!VTERM_COLOR_IS_INDEXED(&c)) return "";
    int i = c.indexed.idx;
    if (i < 8) return ";" + std::to_string(base + i);
    // Bright colours have their own range 60 higher: index 9 gives 91 as foreground and 101 as
    // background.
    if (i < 16) return ";" + std::to_string(base + 60 + i - 8);
    return ";" + std::to_string(base + 8) + ";5;" + std::to_string(i);
}

// The SGR sequence that sets a cell's pen from scratch.
std::string pen(const VTermScreenCell& c) {
    std::string p = "\x1b[0";
    if (c.attrs.bold) p += ";1";
    if (c.attrs.italic) p += ";3";
    if (c.attrs.underline) p += ";4";
    if (c.attrs.blink) p += ";5";
    if (c.attrs.reverse) p += ";7";
    if (c.attrs.strike) p += ";9";
    // The leading 0 already restored the default colours, so a default adds nothing: a bold cell
    // in colour 1 on the default background gives ESC[0;1;31m.
    if (!VTERM_COLOR_IS_DEFAULT_FG(&c.fg)) p += colour(c.fg, 30);
    if (!VTERM_COLOR_IS_DEFAULT_BG(&c.bg)) p += colour(c.bg, 40);
    return p + "m";
}

}  // namespace

std::string utf8Of(uint32_t cp) {
    std::string o;
    // Replaced before the length is chosen, so an invalid value goes out as the three bytes EF BF
    // BD.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
    if (cp < 0x80) {
        o += char(cp);
    } else if (cp < 0x800) {
        o += char(0xc0 | (cp >> 6));
        o += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        o += char(0xe0 | (cp >> 12));
        o += char(0x80 | ((cp >> 6) & 0x3f));
        o += char(0x80 | (cp & 0x3f));
    } else {
        o += char(0xf0 | (cp >> 18));
        o += char(0x80 | ((cp >> 12) & 0x3f));
        o += char(0x80 | ((cp >> 6) & 0x3f));
        o += char(0x80 | (cp & 0x3f));
    }
    return o;
}

// vt_ must be null before reset() runs, because reset() frees whatever it points to.
screenModel::screenModel(int cols, int rows) : vt_(nullptr), cols_(cols), rows_(rows) {
    reset();
}

screenModel::~screenModel() {
    if (vt_) vterm_free(vt_);
}

void screenModel::reset() {
    if (vt_) vterm_free(vt_);
    vt_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, discard, nullptr);
    VTermScreen* s = vterm_obtain_screen(vt_);
    // Without a second buffer libvterm would draw full-screen programs over the main screen.
    vterm_screen_enable_altscreen(s, 1);
    vterm_screen_set_damage_merge(s, VTERM_DAMAGE_SCROLL);
    vterm_screen_reset(s, 1);
    tracker_ = screenTracker();
}

void screenModel::feed(std::string_view bytes) {
    tracker_.feed(bytes);
    std::string kept = thinned(bytes, size_t(rows_));
    if (!kept.empty()) vterm_input_write(vt_, kept.data(), kept.size());
}

std::string thinned(std::string_view bytes, size_t rows) {
    // Plain text: printable bytes and the controls that move within lines or down.
    auto plain = [](unsigned char c) {
        // Bytes from 0x80 up count as plain, so UTF-8 text does not break a run.
        return c >= 0x20 || c == '\n' || c == '\r' || c == '\t' || c == '\b';
    };
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        size_t end = i;
        while (end < bytes.size() && plain((unsigned char)bytes[end]))
            end++;
        // In a run of plain lines only the first rows lines (which take the
        // cursor to the bottom of any scroll region) and the last rows lines
        // (which fill it) leave a trace; the lines between only scroll by.
        std::string_view run = bytes.substr(i, end - i);
        size_t head = 0, tail = run.size(), n = 0;
        for (size_t p = 0; n < rows && p < run.size(); p++)
            if (run[p] == '\n' && ++n == rows) head = p + 1;
        n = 0;
        for (size_t p = run.size(); n <= rows && p > 0; p--)
            if (run[p - 1] == '\n' && ++n == rows + 1) tail = p;
        if (head > 0 && tail > head) {
            out.append(run.substr(0, head));
            out.append(run.substr(tail));
        } else {
            out.append(run);
        }
        // The control byte that ended the run, such as an ESC, is copied unchanged; what follows
        // it starts a new run with fresh line counts.
        if (end < bytes.size()) out += bytes[end++];
        i = end;
    }
    return out;
}

void screenModel::resize(int cols, int rows) {
    if (cols == cols_ && rows == rows_) return;
    cols_ = cols;
    rows_ = rows;
    vterm_set_size(vt_, rows, cols);
}

bool screenModel::atLineStart() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p.col == 0;
}

std::string screenModel::row(int r) const {
    VTermScreen* s = vterm_obtain_screen(vt_);
    // Blank cells with the default background at the end of the row are left
    // to the clear that precedes painting.
    int end = cols_;
    for (; end > 0; end--) {
        VTermScreenCell c;
        vterm_screen_get_cell(s, {r, end - 1}, &c);
        if (c.chars[0] != 0 && c.chars[0] != ' ') break;
        // A coloured or reversed blank is visible, and the clear with default attributes could not
        // reproduce it.
        if (!VTERM_COLOR_IS_DEFAULT_BG(&c.bg) || c.attrs.reverse) break;
    }
    // Attributes are reset before the erase because many terminals erase with the current
    // background. last starts as the pen of a default cell, so plain text needs no further
    // sequence.
    std::string out = "\x1b[" + std::to_string(r + 1) + "H\x1b[0m\x1b[K", last = "\x1b[0m";
    for (int col = 0; col < end; col++) {
        VTermScreenCell c;
        vterm_screen_get_cell(s, {r, col}, &c);
        std::string p = pen(c);
        if (p != last) out += last = p;
        if (c.chars[0] == 0) {
            out += ' ';
            continue;
        }
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; i++)
            out += utf8Of(c.chars[i]);
        // The next cell is the right half of a wide character, which the terminal has already
        // filled; painting it would shift the rest of the row.
        if (c.width == 2) col++;
    }
    return out + "\x1b[0m";
}

std::string screenModel::cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    // libvterm counts from 0 and the sequence from 1: row 0, column 4 becomes ESC[1;5H.
    return "\x1b[" + std::to_string(p.row + 1) + ";" + std::to_string(p.col + 1) + "H";
}

std::string screenModel::paint() const {
    // The switch comes first so that the clear and the rows land on the alternate screen.
    std::string out = tracker_.alternate() ? "\x1b[?1049h" : "";
    out += "\x1b[0m\x1b[H\x1b[2J";
    for (int r = 0; r < rows_; r++)
        out += row(r);
    // The cursor goes last because painting the rows moves it.
    return out + tracker_.modes() + cursor();
}

std::string screenModel::paintRows(int from, int to) const {
    std::string out;
    // The range is clamped to the screen; an empty one yields just the cursor move.
    for (int r = std::max(from, 0); r < std::min(to, rows_); r++)
        out += row(r);
    return out + cursor();
}
