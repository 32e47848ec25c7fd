#include "tty.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "fd.h"

std::string modeReset(bool alternate) {
    std::string out = alternate ? "\x1b[?1049l" : "";
    return out +
           "\x1b[0m"  // text attributes
           "\x1b(B"   // G0 back to ASCII
           "\x0f"     // shift in: use G0
           "\x1b"
           "7"       // save the cursor ...
           "\x1b[r"  // ... reset the scroll region (which homes it) ...
           "\x1b"
           "8"              // ... and put it back
           "\x1b[?1l"       // normal cursor keys
           "\x1b>"          // numeric keypad
           "\x1b[?1000l"    // mouse: clicks
           "\x1b[?1002l"    // mouse: drags
           "\x1b[?1003l"    // mouse: all motion
           "\x1b[?1005l"    // mouse: UTF-8 coordinates
           "\x1b[?1006l"    // mouse: SGR coordinates
           "\x1b[?1015l"    // mouse: urxvt coordinates
           "\x1b[?1004l"    // focus events
           "\x1b[?2004l"    // bracketed paste
           "\x1b[>4m"       // modified keys
           "\x1b[4l"        // replace mode
           "\x1b[?7h"       // line wrap
           "\x1b[?25h"      // visible cursor
           "\x1b]2;\x1b\\"  // no title of the session's ...
           "\x1b[23;0t";    // ... but the one saved on the way in, where kept
}

std::string_view clearScreen() {
    return "\x1b[H\x1b[2J";
}

rawMode::rawMode(int in, int out) : in_(in), out_(out) {
    if (::tcgetattr(in, &saved_) != 0) return;
    enter();
}

void rawMode::reenter() {
    if (!active_ && ::tcgetattr(in_, &saved_) != 0) return;
    enter();
}

void rawMode::enter() {
    termios t = saved_;
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(in_, TCSADRAIN, &t) == 0;
}

void rawMode::restore(std::string_view reset) {
    if (!active_) return;
    active_ = false;
    (void)writeAll(out_, reset);
    ::tcsetattr(in_, TCSADRAIN, &saved_);
}

winSize windowSize(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {};
    return {ws.ws_col, ws.ws_row};
}
