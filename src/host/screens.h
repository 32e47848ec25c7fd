// The model process: every session's screen model runs in a process of its
// own, apart from the host that holds the sessions, so that no output a
// program writes can crash, hang or exhaust the host while it is parsed.
// The host (mirror.h) talks to it over a stream socket in frames; this
// unit holds the frames' format and the process's side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One frame: a kind, the model it is about, and fixed numbers then bytes.
//
// From the host:
//   open     nums: cols, rows, keep, resizes so far; bytes: a snapshot to load
//   feed     bytes: output the program wrote
//   resize   nums: cols, rows
//   shoot    nums: request, lines
//   save     (a checkpoint is wanted now)
//   close
// From the model process:
//   taken    nums: bytes of output taken since open
//   shot     nums: request, cols, rows, unsettled; bytes: the snapshot
//   saved    nums: cols, rows, taken, unsettled, resizes; bytes: the snapshot
//   title    bytes: the title the program set
enum class frameKind : uint8_t {
    open = 1,
    feed,
    resize,
    shoot,
    save,
    close,
    taken = 32,
    shot,
    saved,
    title
};

struct frame {
    frameKind kind = frameKind::feed;
    uint32_t model = 0;
    int64_t nums[5] = {};
    std::string bytes;
};

// The largest frame either side accepts; a frame claiming more is a fault.
inline constexpr size_t frameLimit = 64u << 20;

// Appends f in its wire form to out.
void frameAppend(std::string& out, frameKind kind, uint32_t model,
                 std::initializer_list<int64_t> nums = {}, std::string_view bytes = {});
// Takes the first whole frame off in: the frame, or none when it is not all
// there yet. bad is set when in holds no valid frame.
std::optional<frame> frameTake(std::string& in, size_t& at, bool& bad);

// The model process's life: serves the frames of the host at the other
// end of sock until it closes; returns the exit status.
int runScreens(int sock);
