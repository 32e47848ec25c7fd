// The terminal: applies what the parser finds to the screens, the cursor and
// the modes, as a terminal does. Where terminals differ, it does what xterm.js
// does (each such place says so).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "grid.h"
#include "parser.h"

inline constexpr size_t titleLimit = 1024;     // bytes of a title or folder kept
inline constexpr size_t titleStackLimit = 10;  // titles pushed (CSI 22 t); more drop the oldest
inline constexpr size_t keyStackLimit = 16;    // keyboard flags pushed per screen (CSI > u)

// G0-G3 designations ('B' ASCII, '0' DEC line drawing, 'A' UK) and which of
// them GL invokes (SI: 0, SO: 1, LS2: 2, LS3: 3).
struct charsets {
    char g[4] = {'B', 'B', 'B', 'B'};
    uint8_t gl = 0;
    bool operator==(const charsets&) const = default;
};

// What DECSC keeps: position, pen, character sets, origin mode, pending wrap.
struct savedCursor {
    int x = 0, y = 0;
    style pen;
    charsets cs;
    bool origin = false, pending = false;
    bool operator==(const savedCursor&) const = default;
};

// One screen (main or alternate): its cells, tab stops, saved cursor and
// the kitty keyboard protocol's flags: keys[0] those set with nothing
// pushed, then each push (CSI > f u) over them; the last are in force.
struct screenBuffer {
    screenGrid grid;
    std::vector<bool> tabs;
    savedCursor saved;
    std::vector<uint8_t> keys = {0};
};

// Colours a program set (OSC 4, 10, 11, 12), each colorRgb | 0xRRGGBB; 0 or
// absent: the terminal's own.
struct termColors {
    std::vector<std::pair<uint8_t, uint32_t>> palette;  // by index, ascending
    uint32_t fg = 0, bg = 0, cursor = 0;
    bool operator==(const termColors&) const = default;
};

// Modes that do not change what the screen shows, for input and display.
struct termModes {
    bool insert = false;        // IRM (4)
    bool newline = false;       // LNM (20)
    bool cursorKeys = false;    // DECCKM (1)
    bool reverse = false;       // DECSCNM (5)
    bool origin = false;        // DECOM (6)
    bool autowrap = true;       // DECAWM (7)
    bool cursorBlink = false;   // (12)
    bool cursorVisible = true;  // DECTCEM (25)
    bool keypad = false;        // DECKPAM / DECNKM (66)
    bool focus = false;         // (1004)
    bool paste = false;         // bracketed paste (2004)
    int mouse = 0;              // 0, 9, 1000, 1002, 1003
    int mouseEncoding = 0;      // 0, 1005, 1006, 1015, 1016
    int cursorShape = 0;        // DECSCUSR 0-6
    int modifyOtherKeys = 0;    // CSI > 4 ; n m: 0-3
    bool sync = false;          // synchronized output (2026): a frame is being drawn
    bool operator==(const termModes&) const = default;
};

class terminal final : public parserActions {
  public:
    terminal(int cols, int rows, size_t keep);
    void feed(std::string_view bytes);
    void resize(int cols, int rows);
    // As a new terminal (RIS, and title and folder gone too when all).
    void hardReset(bool all);
    void dropScrollback() { scrollback_.clear(); }

    // What the painter reads.
    int cols() const { return cols_; }
    int rows() const { return rows_; }
    size_t keep() const { return keep_; }
    bool alternate() const { return altActive_; }
    // The alternate screen was entered by 1049, which saved the main screen's
    // cursor on the way in (47 and 1047 save nothing), and the main screen's
    // own cursor is still where it was saved.
    bool alternateSavedCursor() const;
    // While the alternate screen shows: where the main screen's cursor is,
    // which a resize moves with the main screen's lines (x may be the
    // column after the last: a pending wrap).
    int mainCursorX() const { return mainX_; }
    int mainCursorY() const { return mainY_; }
    const screenBuffer& mainScreen() const { return main_; }
    const screenBuffer& altScreen() const { return alt_; }
    const screenBuffer& active() const { return altActive_ ? alt_ : main_; }
    const std::deque<line>& scrollback() const { return scrollback_; }
    int cursorX() const { return x_; }
    int cursorY() const { return y_; }
    bool pendingWrap() const { return pending_; }
    const style& pen() const { return pen_; }
    const charsets& sets() const { return cs_; }
    const termModes& modes() const { return modes_; }
    int regionTop() const { return top_; }
    int regionBottom() const { return bottom_; }
    const std::string& title() const { return title_; }
    const std::string& folder() const { return folder_; }
    // Titles pushed (CSI 22 t), oldest first.
    const std::vector<std::string>& titleStack() const { return titles_; }
    const termColors& colors() const { return colors_; }
    const styleTable& styles() const { return styles_; }
    const linkTable& links() const { return links_; }
    const clusterTable& clusters() const { return clusters_; }
    size_t unsettled() const { return parser_.unsettled(); }
    // The character just printed (what REP repeats), 0 after anything else.
    uint32_t lastChar() const { return last_; }
    size_t memoryUse() const;
    // Tab stops a fresh screen of cols columns has.
    static std::vector<bool> defaultTabs(int cols);

    // parserActions
    void print(uint32_t cp) override;
    void printAscii(const char* p, size_t n) override;
    void execute(uint32_t c) override;
    void csi(char leader, std::string_view inter, const csiParams& p, char final) override;
    void esc(std::string_view inter, char final) override;
    void osc(std::string_view body) override;

  private:
    screenBuffer& act() { return altActive_ ? alt_ : main_; }
    line& row(int r) { return act().grid.at(r); }
    void put(uint32_t cp, int width);
    void putAlone(uint32_t mark);
    void combine(uint32_t mark);
    void wrapLine();
    void index();
    void reverseIndex();
    void scrollUp(int top, int bottom, int n);
    void scrollDown(int top, int bottom, int n);
    // Whether row r continues the row above it (a soft wrap), and setting it.
    bool continues(int r) const;
    void setContinues(int r, bool yes);
    // Rows top..bottom moved by shift (down when positive), rows moved in
    // blank: each moved row still continues what it continued, as a row
    // keeps it in xterm.js. before: continues() of rows top..bottom+1 before.
    void moveContinuations(int top, int bottom, int shift, const std::vector<bool>& before);
    std::vector<bool> continuations(int top, int bottom) const;
    void eraseCells(int r, int from, int to);
    void eraseRow(int r, bool whole);
    void splitWide(line& l, int at);
    void insertCells(int n);
    void deleteCells(int n);
    void insertLines(int n);
    void deleteLines(int n);
    void eraseDisplay(int how);
    void eraseLine(int how);
    void repeat(int n);
    void sgr(const csiParams& p);
    void setMode(char leader, const csiParams& p, bool on);
    void saveCursor();
    void restoreCursor();
    void enterAlt(bool fill);
    void leaveAlt();
    void softReset();
    void moveTo(int x, int y);  // y relative to the origin when DECOM is on
    void settle();              // after any action but printing
    void setPen(const style& s);
    uint16_t internStyle(const style& s);
    uint16_t internLink(const hyperlink& l);
    void collectLinks();
    void setLink(std::string_view body);
    void setColors(int first, std::string_view fields);
    void resetColors(int first, std::string_view which);
    void promptMark(std::string_view body);
    void keyboard(char leader, const csiParams& p);
    uint32_t internCluster(const std::u32string& s);
    void collectStyles();
    void collectClusters();
    void resizeMain(int cols, int rows, int& cx, int& cy);
    void resizeAlt(int cols, int rows, int& cy);
    size_t lineLength(int r) { return row(r).cells.size(); }
    cell blank() const { return cell{0, eraseIdx_, 0, 0}; }
    uint32_t translate(uint32_t c) const;

    int cols_, rows_;
    size_t keep_;
    vtParser parser_;
    screenBuffer main_, alt_;
    bool altActive_ = false;
    bool altCursor_ = false;     // entered by 1049
    int mainX_ = 0, mainY_ = 0;  // the main screen's cursor while the alternate one shows
    std::deque<line> scrollback_;
    int x_ = 0, y_ = 0;
    bool pending_ = false;
    style pen_;
    uint16_t penIdx_ = 0, eraseIdx_ = 0;
    charsets cs_;
    termModes modes_;
    int top_ = 0, bottom_ = 0;
    std::string title_, folder_;
    std::vector<std::string> titles_;
    termColors colors_;
    styleTable styles_;
    linkTable links_;
    clusterTable clusters_;
    uint32_t last_ = 0;  // the character just printed, for REP; 0 after anything else
    // A mark joins the character before it only when it comes right after
    // that character's printing: anything else between them (a control,
    // any escape sequence) makes it a cell of its own, as in xterm.js.
    bool joins_ = false;
    size_t styleMisses_ = 0, clusterMisses_ = 0;  // since the last collection
    size_t linkChurn_ = 0;                        // links added or missed since the last collection
};
