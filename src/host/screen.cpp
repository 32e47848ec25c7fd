#include "screen.h"

#include <vterm.h>

#include <algorithm>

namespace {

// Drops what the model would answer to the program's queries.
void discard(const char*, size_t, void*) {}

// The SGR parameters of one colour: foreground when base is 30, background when 40.
std::string colour(const VTermColor& c, int base) {
    if (VTERM_COLOR_IS_RGB(&c))
        return ";" + std::to_string(base + 8) + ";2;" + std::to_string(c.rgb.red) + ";" +
               std::to_string(c.rgb.green) + ";" + std::to_string(c.rgb.blue);
    if (!VTERM_COLOR_IS_INDEXED(&c)) return "";
    int i = c.indexed.idx;
    if (i < 8) return ";" + std::to_string(base + i);
    if (i < 16) return ";" + std::to_string(base + 60 + i - 8);
    return ";" + std::to_string(base + 8) + ";5;" + std::to_string(i);
}

// The SGR sequence that sets a pen from scratch.
std::string pen(const VTermScreenCellAttrs& a, const VTermColor& fg, const VTermColor& bg) {
    std::string p = "\x1b[0";
    if (a.bold) p += ";1";
    if (a.italic) p += ";3";
    if (a.underline) p += a.underline == 2 ? ";21" : ";4";
    if (a.blink) p += ";5";
    if (a.reverse) p += ";7";
    if (a.strike) p += ";9";
    if (!VTERM_COLOR_IS_DEFAULT_FG(&fg)) p += colour(fg, 30);
    if (!VTERM_COLOR_IS_DEFAULT_BG(&bg)) p += colour(bg, 40);
    return p + "m";
}

bool sameColour(const VTermColor& a, const VTermColor& b) {
    if (a.type != b.type) return false;
    if (VTERM_COLOR_IS_RGB(&a))
        return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
    return a.indexed.idx == b.indexed.idx;
}

bool samePen(const VTermScreenCell& a, const VTermScreenCell& b) {
    return a.attrs.bold == b.attrs.bold && a.attrs.italic == b.attrs.italic &&
           a.attrs.underline == b.attrs.underline && a.attrs.blink == b.attrs.blink &&
           a.attrs.reverse == b.attrs.reverse && a.attrs.strike == b.attrs.strike &&
           sameColour(a.fg, b.fg) && sameColour(a.bg, b.bg);
}

bool blank(const VTermScreenCell& c) {
    return (c.chars[0] == 0 || c.chars[0] == ' ') && VTERM_COLOR_IS_DEFAULT_BG(&c.bg) &&
           !c.attrs.reverse && !c.attrs.underline && !c.attrs.strike;
}

// One line of cells painted from its first column: the pen where it changes,
// the characters, and the pen reset at the end. Blank cells with the default
// background at the end are left out: a fresh or cleared line shows them.
std::string paintCells(const VTermScreenCell* cells, int n) {
    int end = n;
    while (end > 0 && blank(cells[end - 1]))
        end--;
    std::string out;
    const VTermScreenCell* prev = nullptr;  // the cell whose pen is in effect; none: the default
    bool plain = true;                      // the pen in effect is the default one
    for (int col = 0; col < end; col++) {
        const VTermScreenCell& c = cells[col];
        if (!prev || !samePen(c, *prev)) {
            std::string p = pen(c.attrs, c.fg, c.bg);
            bool isPlain = p == "\x1b[0m";
            if (!(isPlain && plain)) out += p;
            plain = isPlain;
            prev = &c;
        }
        if (c.chars[0] == 0) {
            out += ' ';
            continue;
        }
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; i++)
            out += utf8Of(c.chars[i]);
        if (c.width == 2) col++;
    }
    if (!plain) out += "\x1b[0m";
    return out;
}

// The printable part of an OSC string: no control can ride along into a
// title that is painted again.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s)
        if ((unsigned char)c >= 0x20 && c != 0x7f) out += c;
    return out;
}

int decimal(std::string_view s, int fallback) {
    if (s.empty() || s.size() > 5) return fallback;
    int n = 0;
    for (char d : s) {
        if (d < '0' || d > '9') return fallback;
        n = n * 10 + (d - '0');
    }
    return n;
}

}  // namespace

void screenTracker::feed(std::string_view bytes, const switchHook& onSwitch) {
    for (size_t i = 0; i < bytes.size(); i++) {
        char c = bytes[i];
        switch (state_) {
            case state::ground: {
                unsigned char b = (unsigned char)c;
                if (b >= 0x80 && b < 0xc0 && utf8_ > 0)
                    utf8_--;
                else
                    utf8_ = b >= 0xf0 && b < 0xf8   ? 3
                            : b >= 0xe0 && b < 0xf0 ? 2
                            : b >= 0xc0 && b < 0xe0 ? 1
                                                    : 0;
                if (c == '\x1b') state_ = state::escape;
                break;
            }
            case state::escape:
                state_ = state::ground;
                if (c == '[') {
                    state_ = state::csi;
                    private_ = false;
                    plain_ = true;
                    params_.clear();
                } else if (c == ']') {
                    state_ = state::osc;
                    string_.clear();
                } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
                    state_ = state::skip;
                } else if (c == '(') {
                    state_ = state::charset;
                } else if (c == '=' || c == '>') {
                    keypad_ = c == '=';
                } else if (c == 'c') {
                    // A full reset also leaves the alternate screen.
                    if (alternate_ && onSwitch) onSwitch(i, false);
                    *this = screenTracker();
                } else if (c == '\x1b') {
                    state_ = state::escape;
                }
                break;
            case state::charset:
                lineDrawing_ = c == '0';
                state_ = state::ground;
                break;
            case state::csi:
                if (c == '?' && params_.empty() && plain_) {
                    private_ = true;
                    plain_ = false;
                    params_ = ";";
                } else if ((c >= '0' && c <= '9') || c == ';') {
                    if (params_.size() < 64) params_ += c;
                } else if (c >= 0x40 && c <= 0x7e) {
                    if (private_ && (c == 'h' || c == 'l')) apply(c == 'h', i, onSwitch);
                    if (plain_ && c == 'r') region();
                    if (plain_ && (c == 'h' || c == 'l') && params_ == "4") insert_ = c == 'h';
                    if (params_ == "!" && c == 'p') {
                        // A soft reset.
                        keypad_ = lineDrawing_ = insert_ = false;
                        top_ = bottom_ = 0;
                        for (int m : {1, 6, 7, 25})
                            modes_.erase(m);
                    }
                    state_ = state::ground;
                } else if (c == '\x1b') {
                    state_ = state::escape;
                } else if (c == '\x18' || c == '\x1a') {
                    state_ = state::ground;
                } else if (c >= 0x20) {
                    // An intermediate byte or a private marker: not a plain mode change.
                    params_ = c == '!' && params_.empty() && plain_ ? "!" : "x";
                    private_ = plain_ = false;
                }
                break;
            case state::osc:
                if (c == '\x07') {
                    endString();
                    state_ = state::ground;
                } else if (c == '\x1b') {
                    state_ = state::oscEscape;
                } else if (c == '\x18' || c == '\x1a') {
                    state_ = state::ground;
                } else if (string_.size() < 4096) {
                    string_ += c;
                }
                break;
            case state::oscEscape:
            case state::skipEscape:
                if (c == '\\') {
                    if (state_ == state::oscEscape) endString();
                    state_ = state::ground;
                } else {
                    state_ = state::escape;
                    i--;  // the escape starts a new sequence
                }
                break;
            case state::skip:
                if (c == '\x07' || c == '\x18' || c == '\x1a') state_ = state::ground;
                if (c == '\x1b') state_ = state::skipEscape;
                break;
        }
        unsettled_ = state_ == state::ground && utf8_ == 0 ? 0 : unsettled_ + 1;
    }
}

void screenTracker::apply(bool on, size_t at, const switchHook& onSwitch) {
    size_t p = 0;
    while (p < params_.size()) {
        size_t end = params_.find(';', p);
        if (end == std::string::npos) end = params_.size();
        int n = decimal(std::string_view(params_).substr(p, end - p), -1);
        p = end + 1;
        if (n < 0) continue;
        if (n == 47 || n == 1047 || n == 1049) {
            if (on != alternate_ && onSwitch) onSwitch(at, on);
            alternate_ = on;
            if (on) alternateMode_ = n;
        } else {
            modes_[n] = on;
        }
    }
}

void screenTracker::region() {
    if (params_.empty()) {
        top_ = bottom_ = 0;
        return;
    }
    size_t semi = params_.find(';');
    std::string_view all = params_;
    int top = decimal(all.substr(0, semi), 1);
    int bottom = semi == std::string::npos ? 0 : decimal(all.substr(semi + 1), 0);
    top_ = std::max(top, 1);
    bottom_ = bottom;
    if (top_ == 1 && bottom_ == 0) top_ = 0;
}

void screenTracker::endString() {
    size_t semi = string_.find(';');
    if (semi == std::string::npos) return;
    int n = decimal(std::string_view(string_).substr(0, semi), -1);
    std::string_view text = std::string_view(string_).substr(semi + 1);
    if (n == 0 || n == 2) title_ = printable(text);
    if (n == 7) {
        // file://host/path: the path, as announced.
        if (text.substr(0, 7) == "file://") {
            size_t slash = text.find('/', 7);
            text = slash == std::string_view::npos ? "" : text.substr(slash);
        }
        folder_ = printable(text);
    }
}

bool screenTracker::mode(int m, bool byDefault) const {
    auto it = modes_.find(m);
    return it == modes_.end() ? byDefault : it->second;
}

std::string screenTracker::modes() const {
    std::string out = keypad_ ? "\x1b=" : "";
    if (insert_) out += "\x1b[4h";
    for (int m : {1, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 2004})
        if (mode(m, false)) out += "\x1b[?" + std::to_string(m) + "h";
    if (!mode(7, true)) out += "\x1b[?7l";
    if (!mode(25, true)) out += "\x1b[?25l";
    return out;
}

struct screenModel::callbacks {
    static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
        auto* m = static_cast<screenModel*>(user);
        m->scrollback_.push_back(paintCells(cells, cols));
        if (m->scrollback_.size() > m->keep_) m->scrollback_.pop_front();
        return 1;
    }
};

std::string utf8Of(uint32_t cp) {
    std::string o;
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

screenModel::screenModel(int cols, int rows, size_t keep) : cols_(cols), rows_(rows), keep_(keep) {
    build();
}

screenModel::~screenModel() {
    if (vt_) vterm_free(vt_);
}

void screenModel::build() {
    if (vt_) vterm_free(vt_);
    vt_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, discard, nullptr);
    VTermScreen* s = vterm_obtain_screen(vt_);
    // The alternate screen's cells are made when a program first asks for it.
    vterm_screen_set_damage_merge(s, VTERM_DAMAGE_SCROLL);
    if (keep_ > 0) {
        static const VTermScreenCallbacks cbs = {
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &callbacks::pushLine, nullptr};
        vterm_screen_set_callbacks(s, &cbs, this);
    }
    vterm_screen_reset(s, 1);
}

void screenModel::reset() {
    build();
    tracker_ = screenTracker();
    scrollback_.clear();
    main_.reset();
    held_.clear();
    glyph_.clear();
    esc_ = escState::ground;
}

void screenModel::feed(std::string_view bytes) {
    // Rows of wrapped text are thinned only where wrapping stays on and
    // insert mode off throughout.
    bool wraps = tracker_.mode(7, true) && !tracker_.insert() &&
                 bytes.find("7l") == std::string_view::npos &&
                 bytes.find("4h") == std::string_view::npos;
    size_t done = 0;
    auto write = [&](size_t to) {
        std::string kept = capRepeats(thinned(bytes.substr(done, to - done), size_t(rows_) + keep_,
                                              wraps ? size_t(cols_) : 0));
        // libvterm keeps a run of text on the stack: pieces stay small.
        for (size_t i = 0; i < kept.size(); i += 4096)
            vterm_input_write(vt_, kept.data() + i, std::min<size_t>(4096, kept.size() - i));
        done = to;
    };
    tracker_.feed(bytes, [&](size_t at, bool on) {
        // The switch takes effect with the sequence's last byte, so what
        // comes before it is the main screen as it is left.
        write(at);
        if (on) {
            main_ = std::make_unique<savedScreen>(capture());
            vterm_screen_enable_altscreen(vterm_obtain_screen(vt_), 1);
        } else {
            main_.reset();
        }
    });
    write(bytes.size());
}

std::string screenModel::capRepeats(std::string_view in) {
    // libvterm 0.1.4 must only ever see well-formed input: its parser writes
    // past its arrays on too many parameters and loops for ever on some
    // repeats. So every escape is read here and passed on in its plain form:
    // controls at once, at most 16 parameters of at most 9 digits, one
    // leader, two intermediate bytes; strings (OSC, DCS and the like), which
    // change no cell, are left out (the tracker reads titles itself);
    // repeats are written out. Bytes no escape has a use for are dropped.
    std::string out;
    out.reserve(in.size());
    auto isFinal = [](unsigned char u) { return u >= 0x40 && u <= 0x7e; };
    for (char c : in) {
        unsigned char u = (unsigned char)c;
        switch (esc_) {
            case escState::ground:
                if (c == '\x1b') {
                    esc_ = escState::escape;
                    held_.clear();
                    break;
                }
                out += c;
                // The last character printed, whole, for a repeat to come.
                if (u >= 0x80 && u < 0xc0 && !glyph_.empty() && (unsigned char)glyph_[0] >= 0xc0)
                    glyph_ += c;
                else if (u >= 0xc0 || (u >= 0x20 && u < 0x7f))
                    glyph_.assign(1, c);
                break;
            case escState::escape:
                if (c == '\x1b') {
                    held_.clear();
                } else if (c == '\x18' || c == '\x1a') {
                    esc_ = escState::ground;
                } else if (u < 0x20) {
                    out += c;  // carried out, the escape goes on
                } else if (c == '[') {
                    esc_ = escState::csi;
                    held_.clear();
                    params_ = 0;
                    digits_ = 0;
                } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                    esc_ = escState::string;
                } else if (u >= 0x20 && u < 0x30) {
                    if (held_.size() < 2) held_ += c;
                } else if (u >= 0x30 && u < 0x7f) {
                    out += "\x1b" + held_ + c;
                    esc_ = escState::ground;
                }
                break;
            case escState::csi:
                if (c == '\x1b') {
                    esc_ = escState::escape;
                    held_.clear();
                } else if (c == '\x18' || c == '\x1a') {
                    esc_ = escState::ground;
                } else if (u < 0x20) {
                    out += c;
                } else if (c >= '0' && c <= '9') {
                    if (params_ < 16 && digits_ < 9) held_ += c;
                    digits_++;
                } else if (c == ';' || c == ':') {
                    if (++params_ < 16) held_ += c;
                    digits_ = 0;
                } else if (u >= 0x3c && u <= 0x3f) {
                    if (held_.empty()) held_ += c;  // a leader, first only
                } else if (u >= 0x20 && u < 0x30) {
                    auto intermediates = std::count_if(held_.begin(), held_.end(), [](char h) {
                        return (unsigned char)h >= 0x20 && (unsigned char)h < 0x30;
                    });
                    if (intermediates < 2) held_ += c;
                } else if (isFinal(u)) {
                    std::string seq = "\x1b[" + held_ + c;
                    out += c == 'b' ? repeated(seq) : seq;
                    esc_ = escState::ground;
                }
                break;
            case escState::string:
                if (c == '\x07' || c == '\x18' || c == '\x1a') {
                    esc_ = escState::ground;
                } else if (c == '\x1b') {
                    esc_ = escState::stringEscape;
                }
                break;
            case escState::stringEscape:
                if (c == '\\') {
                    esc_ = escState::ground;
                } else if (c == '\x1b') {
                    // still waiting for the end
                } else {
                    // The string ends and a new escape begins with c.
                    esc_ = escState::escape;
                    held_.clear();
                    std::string rest = capRepeats(std::string_view(&c, 1));
                    out += rest;
                }
                break;
        }
    }
    return out;
}

std::string screenModel::repeated(const std::string& seq) const {
    // "CSI n b" repeats the last character printed n times. It is written out
    // here instead: libvterm loops for ever on a repeat with no character
    // before it. A count beyond what fills the screen and the scrollback
    // changes nothing but the cursor's column, so it is cut down to that,
    // column kept.
    // Every sequence that ends in "b" stops here; only a plain one repeats,
    // by its first parameter.
    if (seq.back() != 'b') return seq;
    std::string controls, digits;
    bool plain = true, first = true;
    for (size_t i = seq.find('[') + 1; i + 1 < seq.size(); i++) {
        char c = seq[i];
        if ((unsigned char)c < 0x20)
            controls += c;
        else if (c >= '0' && c <= '9' && first)
            digits += c;
        else if (c == ';' || c == ':')
            first = false;
        else if (c < '0' || c > '9')
            plain = false;
    }
    if (!plain) return controls;
    uint64_t limit = uint64_t(cols_) * (uint64_t(rows_) + keep_ + 1);
    uint64_t n = 0, column = 0;  // the count (up to past the limit) and it modulo the width
    for (char d : digits) {
        n = std::min(n * 10 + uint64_t(d - '0'), limit * 10);
        column = (column * 10 + uint64_t(d - '0')) % uint64_t(cols_);
    }
    if (n == 0) n = 1;
    if (n > limit) n = limit + column;
    std::string out = controls;
    if (glyph_.empty() || ((unsigned char)glyph_[0] >= 0xc0 && glyph_.size() < 2)) return out;
    out.reserve(controls.size() + glyph_.size() * n);
    for (uint64_t i = 0; i < n; i++)
        out += glyph_;
    return out;
}

namespace {

// Appends a piece of plain text; with cols set, a long stretch of printable
// ASCII loses its middle in whole rows: with wrapping on, after rows + 1 rows
// of it every further row only scrolls by, and the last rows + 1 rows fill
// the screen again, so what is left out would leave no trace.
void appendWrapped(std::string& out, std::string_view run, size_t rows, size_t cols) {
    if (cols == 0) {
        out.append(run);
        return;
    }
    size_t keep = (rows + 1) * cols;
    size_t i = 0;
    while (i < run.size()) {
        size_t end = i;
        while (end < run.size() && run[end] >= 0x20 && run[end] < 0x7f)
            end++;
        size_t n = end - i;
        if (n > 2 * keep + cols) {
            size_t drop = (n - 2 * keep) / cols * cols;
            out.append(run.substr(i, keep));
            out.append(run.substr(i + keep + drop, end - i - keep - drop));
        } else {
            out.append(run.substr(i, n));
        }
        if (end < run.size()) out += run[end++];
        i = end;
    }
}

}  // namespace

std::string thinned(std::string_view bytes, size_t rows, size_t cols) {
    // Plain text: printable bytes and the controls that move within lines or down.
    auto plain = [](unsigned char c) {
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
            appendWrapped(out, run.substr(0, head), rows, cols);
            appendWrapped(out, run.substr(tail), rows, cols);
        } else {
            appendWrapped(out, run, rows, cols);
        }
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
    tracker_.resized();
}

bool screenModel::atLineStart() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p.col == 0;
}

std::string screenModel::rowCells(int r) const {
    VTermScreen* s = vterm_obtain_screen(vt_);
    std::vector<VTermScreenCell> cells(static_cast<size_t>(cols_));
    for (int col = 0; col < cols_; col++)
        vterm_screen_get_cell(s, {r, col}, &cells[size_t(col)]);
    return paintCells(cells.data(), cols_);
}

std::string screenModel::row(int r) const {
    return "\x1b[" + std::to_string(r + 1) + "H\x1b[0m\x1b[K" + rowCells(r);
}

std::string screenModel::cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return "\x1b[" + std::to_string(p.row + 1) + ";" + std::to_string(p.col + 1) + "H";
}

std::string screenModel::penNow() const {
    VTermState* st = vterm_obtain_state(vt_);
    VTermValue v;
    VTermScreenCellAttrs a{};
    auto flag = [&](VTermAttr attr) {
        vterm_state_get_penattr(st, attr, &v);
        return v.boolean;
    };
    a.bold = flag(VTERM_ATTR_BOLD);
    a.italic = flag(VTERM_ATTR_ITALIC);
    a.blink = flag(VTERM_ATTR_BLINK);
    a.reverse = flag(VTERM_ATTR_REVERSE);
    a.strike = flag(VTERM_ATTR_STRIKE);
    vterm_state_get_penattr(st, VTERM_ATTR_UNDERLINE, &v);
    a.underline = unsigned(v.number) & 3;
    VTermColor fg, bg;
    vterm_state_get_penattr(st, VTERM_ATTR_FOREGROUND, &v);
    fg = v.color;
    vterm_state_get_penattr(st, VTERM_ATTR_BACKGROUND, &v);
    bg = v.color;
    return pen(a, fg, bg);
}

screenModel::savedScreen screenModel::capture() const {
    savedScreen saved;
    for (int r = 0; r < rows_; r++)
        saved.rows.push_back(rowCells(r));
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    saved.row = p.row;
    saved.col = p.col;
    saved.pen = penNow();
    return saved;
}

std::string screenModel::paint() const {
    std::string out = tracker_.alternate() ? "\x1b[?1049h" : "";
    out += "\x1b[0m\x1b[H\x1b[2J";
    for (int r = 0; r < rows_; r++)
        out += row(r);
    return out + tracker_.modes() + cursor();
}

std::string screenModel::paintRows(int from, int to) const {
    std::string out;
    for (int r = std::max(from, 0); r < std::min(to, rows_); r++)
        out += row(r);
    return out + cursor();
}

std::string screenModel::snapshot(size_t lines) const {
    std::string out = "\x1b[0m\x1b[H\x1b[2J";
    // Lines written one below the other from the top: those beyond the
    // screen's height scroll off into the terminal's own scrollback.
    size_t from = scrollback_.size() - std::min(lines, scrollback_.size());
    for (size_t i = from; i < scrollback_.size(); i++)
        out += scrollback_[i] + "\r\n";
    for (int r = 0; r < rows_; r++) {
        if (r) out += "\r\n";
        if (main_)
            out += size_t(r) < main_->rows.size() ? main_->rows[size_t(r)] : "";
        else
            out += rowCells(r);
    }
    if (main_) {
        // The cursor and pen the main screen had, kept by the switch.
        out += "\x1b[" + std::to_string(std::min(main_->row, rows_ - 1) + 1) + ";" +
               std::to_string(std::min(main_->col, cols_ - 1) + 1) + "H" + main_->pen;
        out += "\x1b[?" + std::to_string(tracker_.alternateMode()) + "h\x1b[0m\x1b[2J";
        for (int r = 0; r < rows_; r++)
            out += "\x1b[" + std::to_string(r + 1) + "H" + rowCells(r);
    }
    // The region as the terminal keeps it: clamped to the screen, and none
    // when it would be empty or the whole screen.
    int top = std::clamp(tracker_.regionTop(), 1, rows_ + 1);
    int bottom = tracker_.regionBottom() ? std::min(tracker_.regionBottom(), rows_) : rows_;
    if (bottom <= top - 1 || (top == 1 && bottom == rows_)) top = 1, bottom = rows_;
    if (top != 1 || bottom != rows_)
        out += "\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r";
    out += tracker_.modes();
    if (tracker_.lineDrawing()) out += "\x1b(0";
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    if (tracker_.mode(6, false)) {
        // Origin mode: the cursor is addressed within the scroll region,
        // where terminals keep it.
        out += "\x1b[?6h";
        p.row = std::clamp(p.row, top - 1, bottom - 1) - (top - 1);
    }
    out += "\x1b[" + std::to_string(p.row + 1) + ";" + std::to_string(p.col + 1) + "H";
    out += penNow();
    if (!tracker_.title().empty()) out += "\x1b]2;" + tracker_.title() + "\x1b\\";
    return out;
}
