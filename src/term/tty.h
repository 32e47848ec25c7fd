// The user's terminal: raw mode and its restoration, the sequence that turns
// off what full-screen programs leave on, and the window size.
#pragma once

#include <termios.h>

#include <string>
#include <string_view>

// Bytes that reset what a program may have left on in the terminal:
// application keypad and cursor keys, mouse reporting, focus events,
// bracketed paste, modified keys, a hidden cursor, insert mode, a scroll
// region, the character set and text attributes; with alternate, first the
// alternate screen, which also puts the cursor back where it was when that
// screen was entered. Without it the cursor stays where it is (leaving a
// screen one is not on moves the cursor in common terminals).
std::string modeReset(bool alternate);
// Clears the screen and puts the cursor at the top left.
std::string_view clearScreen();

// Puts the terminal on in into raw mode while it lives and puts the saved
// settings back once, at restore() or destruction, whichever comes first.
class rawMode {
  public:
    rawMode(int in, int out);
    ~rawMode() { restore(modeReset(false)); }
    rawMode(const rawMode&) = delete;
    rawMode& operator=(const rawMode&) = delete;
    // Whether the terminal was put into raw mode.
    bool active() const { return active_; }
    // Writes reset to out and puts the saved settings back; later calls do
    // nothing. Destruction restores with modeReset(false).
    void restore(std::string_view reset);
    // Takes raw mode again after a stop: the settings found now are the ones
    // to put back when it was restored, the saved ones otherwise.
    void reenter();

  private:
    void enter();
    int in_, out_;
    termios saved_{};
    bool active_ = false;
};

// A terminal's size in columns and rows; 80x24 when it cannot be read.
struct winSize {
    int cols = 80;
    int rows = 24;
};
winSize windowSize(int fd);
