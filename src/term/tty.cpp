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
           "8"            // ... and put it back
           "\x1b[?1l"     // normal cursor keys
           "\x1b>"        // numeric keypad
           "\x1b[?1000l"  // mouse: clicks
           "\x1b[?1002l"  // mouse: drags
           "\x1b[?1003l"  // mouse: all motion
           "\x1b[?1005l"  // mouse: UTF-8 coordinates
           "\x1b[?1006l"  // mouse: SGR coordinates
           "\x1b[?1015l"  // mouse: urxvt coordinates
           "\x1b[?1004l"  // focus events
           "\x1b[?2004l"  // bracketed paste
           "\x1b[>4m"     // modified keys
           "\x1b[4l"      // replace mode
           "\x1b[?7h"     // line wrap
           "\x1b[?25h";   // visible cursor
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

void screenTracker::feed(std::string_view bytes) {
    for (char c : bytes) {
        switch (state_) {
            case state::ground:
                if (c == '\x1b') state_ = state::escape;
                break;
            case state::escape:
                state_ = state::ground;
                if (c == '[') {
                    state_ = state::csi;
                    private_ = false;
                    params_.clear();
                } else if (c == '=' || c == '>') {
                    keypad_ = c == '=';
                } else if (c == 'c') {
                    *this = screenTracker();
                } else if (c == '\x1b') {
                    state_ = state::escape;
                }
                break;
            case state::csi:
                if (c == '?' && params_.empty() && !private_) {
                    private_ = true;
                    params_ = ";";
                } else if ((c >= '0' && c <= '9') || c == ';') {
                    if (params_.size() < 64) params_ += c;
                } else if (c >= 0x40 && c <= 0x7e) {
                    if (private_ && (c == 'h' || c == 'l')) apply(c == 'h');
                    state_ = state::ground;
                } else if (c == '\x1b') {
                    state_ = state::escape;
                } else if (c == '\x18' || c == '\x1a') {
                    state_ = state::ground;
                } else if (c >= 0x20) {
                    private_ = false;  // an intermediate byte: not a plain mode change
                    params_ = "x";
                }
                break;
        }
    }
}

void screenTracker::apply(bool on) {
    size_t p = 0;
    while (p < params_.size()) {
        size_t end = params_.find(';', p);
        if (end == std::string::npos) end = params_.size();
        std::string_view num = std::string_view(params_).substr(p, end - p);
        p = end + 1;
        if (num.empty() || num.size() > 5) continue;
        int n = 0;
        for (char d : num)
            n = n * 10 + (d - '0');
        if (n == 47 || n == 1047 || n == 1049)
            alternate_ = on;
        else
            modes_[n] = on;
    }
}

std::string screenTracker::modes() const {
    std::string out = keypad_ ? "\x1b=" : "";
    for (int m : {1, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 2004})
        if (auto it = modes_.find(m); it != modes_.end() && it->second)
            out += "\x1b[?" + std::to_string(m) + "h";
    if (auto it = modes_.find(25); it != modes_.end() && !it->second) out += "\x1b[?25l";
    return out;
}
