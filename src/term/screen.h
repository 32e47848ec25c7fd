// A model of the session's screen, fed with everything the session writes,
// that paints the screen as it is in one go: for attaching after a replay,
// after a stop, and to wipe a status line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tty.h"

struct VTerm;

class screenModel {
  public:
    screenModel(int cols, int rows);
    ~screenModel();
    screenModel(const screenModel&) = delete;
    screenModel& operator=(const screenModel&) = delete;

    // Takes bytes the session wrote.
    void feed(std::string_view bytes);
    // Forgets everything: a terminal just reset.
    void reset();
    void resize(int cols, int rows);
    int rows() const { return rows_; }
    // The modes the session's output left on.
    const screenTracker& tracker() const { return tracker_; }
    // Whether the cursor is in the first column.
    bool atLineStart() const;

    // Bytes that bring a terminal from any state to this screen: the
    // alternate screen when on, every cell with its colours and attributes,
    // the modes, the cursor.
    std::string paint() const;
    // Bytes that paint rows [from, to) again and put the cursor back.
    std::string paintRows(int from, int to) const;

  private:
    std::string row(int r) const;
    std::string cursor() const;
    VTerm* vt_;
    int cols_, rows_;
    screenTracker tracker_;
};

// bytes without the plain lines that only scroll through a screen of rows
// rows: what a terminal shows after either is the same.
std::string thinned(std::string_view bytes, size_t rows);
// The bytes of one code point in UTF-8 (a replacement character when invalid).
std::string utf8Of(uint32_t cp);
