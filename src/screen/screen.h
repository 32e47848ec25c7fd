// A model of a terminal's screen, fed with everything a program writes, that
// gives back the bytes which rebuild that screen in another terminal: the
// cells with every attribute and soft-wrap flag, the alternate screen with
// the main screen it hides, the modes, character sets, saved cursors, tab
// stops, the scroll region, the cursor (with a pending wrap), the title and
// the lines scrolled off the top; the keyboard protocols' flags (kitty's,
// per screen, and modifyOtherKeys), hyperlinks on cells, prompt marks on
// rows, the palette and default colours, and the title stack.
//
// Bounded whatever the output: sizes are clamped to screenMaxCols x
// screenMaxRows, the scrollback to `keep` lines, a repeat to a screenful,
// parameters, strings and combining marks to fixed limits; memory is then at
// most about (rows x 2 + keep) x cols x 8 bytes plus fixed tables (the
// links: at most linkTable::limit, each URI at most an OSC string).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "terminal.h"
#include "width.h"

// The most lines scrolled off the top that a host model keeps.
inline constexpr size_t scrollbackLimit = 1000;
// Sizes beyond these are clamped: a model holds at most this many cells.
inline constexpr int screenMaxCols = 1000, screenMaxRows = 1000;

class screenModel {
  public:
    // keep: how many lines scrolled off the top to keep (0: none). Sizes are
    // clamped to [1, max].
    screenModel(int cols, int rows, size_t keep = 0);

    // Takes bytes the program wrote, in pieces split anywhere.
    void feed(std::string_view bytes) { t_.feed(bytes); }
    // Forgets everything: a terminal just reset.
    void reset() { t_.hardReset(true); }
    void resize(int cols, int rows);
    int rows() const { return t_.rows(); }
    int cols() const { return t_.cols(); }
    bool alternate() const { return t_.alternate(); }
    // The bytes that take back, in a terminal this screen was painted into
    // and then left to another program, what the program set there that
    // would outlive it: the keyboard flags it pushed on each screen (the
    // alternate screen is left on the way), its colours, an open link and
    // the titles it pushed. The rest (modes, the pen) is a plain reset's.
    std::string takeBack() const;
    const std::string& title() const { return t_.title(); }
    const std::string& folder() const { return t_.folder(); }
    // Bytes fed since the last point between sequences and characters: a
    // sequence or UTF-8 character not complete yet, which has not taken effect.
    size_t unsettled() const { return t_.unsettled(); }
    // Whether the cursor is in the first column.
    bool atLineStart() const { return t_.cursorX() == 0; }
    size_t scrollbackLines() const { return t_.scrollback().size(); }
    // A program is drawing a frame (synchronized output, mode 2026): a
    // snapshot taken now holds a frame half drawn. The mode itself is never
    // in a snapshot.
    bool inSyncFrame() const { return t_.modes().sync; }
    // Bytes that bring a terminal from any state to this screen: the
    // alternate screen when on, every cell, the modes, the cursor.
    std::string paint() const;
    // Bytes that, written at the cursor of a terminal showing anything,
    // scroll the last `lines` lines of the scrollback and then the main
    // screen's rows into it, so the lines land in its own scrollback; paint()
    // puts everything else right afterwards.
    std::string paintHistory(size_t lines) const;
    // Bytes that show this screen in a terminal of another size: cols x rows
    // of it from row top on, each row cut or padded, never wrapped again.
    std::string paintView(int top, int cols, int rows) const;
    // Forgets the lines scrolled off the top.
    void dropScrollback() { t_.dropScrollback(); }
    // Bytes that paint rows [from, to) again and put the cursor back.
    std::string paintRows(int from, int to) const;
    // Bytes that, written into a fresh terminal of this size, rebuild this
    // state: the last `lines` lines of the scrollback, the main screen and
    // the alternate screen on top of it when on, and everything else kept.
    // They hold no query and nothing with a side effect (bell, clipboard,
    // notification).
    std::string snapshot(size_t lines) const;
    // Bytes this model holds, about.
    size_t memoryUse() const { return sizeof(*this) + t_.memoryUse() - sizeof(t_); }

    // For tests and tools: the state itself.
    const terminal& state() const { return t_; }

  private:
    terminal t_;
};
