// A model of a terminal's screen, fed with everything a program writes, that
// gives back the bytes which rebuild that screen in another terminal: the
// cells with their attributes, the alternate screen with the main screen it
// hides, the modes, the scroll region, the cursor, the title and the lines
// scrolled off the top. Cells are kept by libvterm; the modes it does not
// report are followed here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;

// Follows a program's output to tell which terminal modes it left on: the
// alternate screen (modes 1049, 1047 and 47), cursor keys, keypad, mouse,
// focus events, bracketed paste, cursor visibility, origin and wrap, the
// scroll region, the G0 character set, the title (OSC 0 and 2) and the folder
// a program announces (OSC 7), also when a sequence is split between chunks.
class screenTracker {
  public:
    // Called before a sequence that switches the alternate screen takes
    // effect, with the index in bytes of its last byte and the new state.
    using switchHook = std::function<void(size_t at, bool on)>;
    void feed(std::string_view bytes, const switchHook& onSwitch = {});
    bool alternate() const { return alternate_; }
    // The mode that turned the alternate screen on (1049, 1047 or 47).
    int alternateMode() const { return alternateMode_; }
    // The bytes that turn on, in a terminal in its default state, every mode
    // above except the alternate screen, the scroll region and origin mode
    // that the program has changed.
    std::string modes() const;
    bool mode(int m, bool byDefault) const;
    // The scroll region as set, 1-based rows; 0 when unset.
    int regionTop() const { return top_; }
    int regionBottom() const { return bottom_; }
    // A terminal resize resets the scroll region.
    void resized() { top_ = bottom_ = 0; }
    const std::string& title() const { return title_; }
    const std::string& folder() const { return folder_; }
    bool lineDrawing() const { return lineDrawing_; }
    bool insert() const { return insert_; }
    // Bytes fed since the last point between sequences and characters: a
    // sequence or UTF-8 character that is not complete yet and has not
    // taken effect.
    size_t unsettled() const { return unsettled_; }

  private:
    void apply(bool on, size_t at, const switchHook& onSwitch);
    void region();
    void endString();
    enum class state : unsigned char {
        ground,
        escape,
        charset,
        csi,
        osc,
        oscEscape,
        skip,
        skipEscape
    };
    state state_ = state::ground;
    bool private_ = false;  // the sequence started with "?" and holds only digits and ";"
    bool plain_ = true;     // no intermediate byte, no private marker
    std::string params_;
    std::string string_;  // an OSC string being read
    bool alternate_ = false;
    int alternateMode_ = 0;
    bool keypad_ = false;
    bool lineDrawing_ = false;
    bool insert_ = false;
    int top_ = 0, bottom_ = 0;
    int utf8_ = 0;  // continuation bytes still to come
    size_t unsettled_ = 0;
    std::map<int, bool> modes_;  // DEC private modes set or reset, the last word counts
    std::string title_, folder_;
};

// The most lines scrolled off the top that a model keeps.
inline constexpr size_t scrollbackLimit = 1000;

class screenModel {
  public:
    // keep: how many lines scrolled off the top to keep (0: none).
    screenModel(int cols, int rows, size_t keep = 0);
    ~screenModel();
    screenModel(const screenModel&) = delete;
    screenModel& operator=(const screenModel&) = delete;

    // Takes bytes the program wrote.
    void feed(std::string_view bytes);
    // Forgets everything: a terminal just reset.
    void reset();
    void resize(int cols, int rows);
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    // The modes the program's output left on.
    const screenTracker& tracker() const { return tracker_; }
    // Whether the cursor is in the first column.
    bool atLineStart() const;
    size_t scrollbackLines() const { return scrollback_.size(); }

    // Bytes that bring a terminal from any state to this screen: the
    // alternate screen when on, every cell with its colours and attributes,
    // the modes, the cursor.
    std::string paint() const;
    // Bytes that paint rows [from, to) again and put the cursor back.
    std::string paintRows(int from, int to) const;
    // Bytes that, written into a fresh terminal of this size, rebuild this
    // state exactly as far as it is kept: the last lines (at most) of the
    // scrollback, then the main screen, and the alternate screen on top of it
    // when on, the scroll region, the modes, the character set, the pen, the
    // cursor and the title. They hold no query and nothing with a side effect
    // (bell, clipboard, notification).
    std::string snapshot(size_t lines) const;

  private:
    struct savedScreen {
        std::vector<std::string> rows;  // each painted from the first column
        int row = 0, col = 0;           // the cursor
        std::string pen;
    };
    void build();
    std::string row(int r) const;
    std::string rowCells(int r) const;
    std::string cursor() const;
    std::string penNow() const;
    savedScreen capture() const;
    // The bytes for libvterm: every escape in its plain form, repeats
    // written out, strings left out.
    std::string capRepeats(std::string_view in);
    std::string repeated(const std::string& seq) const;
    VTerm* vt_ = nullptr;
    int cols_, rows_;
    size_t keep_;
    screenTracker tracker_;
    std::deque<std::string> scrollback_;  // painted lines, oldest first
    std::unique_ptr<savedScreen> main_;   // the main screen, while the alternate one shows
    // What capRepeats has read of an escape not yet complete.
    enum class escState : unsigned char { ground, escape, csi, string, stringEscape };
    escState esc_ = escState::ground;
    std::string held_;  // its leader, parameters and intermediate bytes
    int params_ = 0, digits_ = 0;
    std::string glyph_;  // the last character printed, for a repeat
    struct callbacks;
};

// bytes without the plain lines that only scroll through a screen of rows
// rows, and with cols set (wrapping on), without the rows of long printable
// text that only scroll through it: what a terminal shows after either is
// the same.
std::string thinned(std::string_view bytes, size_t rows, size_t cols = 0);
// The bytes of one code point in UTF-8 (a replacement character when invalid).
std::string utf8Of(uint32_t cp);
