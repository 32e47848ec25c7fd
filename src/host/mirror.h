// A session's screen kept by the host: its output is fed, in order, to a
// screen model on one mirror thread shared by every session, so parsing never
// holds up the event loop, another session's output or a keystroke. The loop
// hands over bytes, sizes and snapshot requests; answers come back through
// the loop's post. A session whose mirror has mirrorBound bytes waiting
// stops reading its terminal until the mirror thread takes them: no byte is
// skipped, and no more than two bounds' worth (one waiting, one being
// parsed) is ever behind, well within what the ring keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "loop.h"

inline constexpr size_t mirrorBound = 768u << 10;

struct mirror;
using mirrorRef = std::shared_ptr<mirror>;

// What a snapshot request gets: the bytes that rebuild the screen in a fresh
// terminal of cols x rows, and the stream offset the screen stands for.
struct mirrorShot {
    std::string bytes;
    int64_t offset = 0;
    int cols = 0, rows = 0;
};

// A mirror of a terminal of cols x rows whose output so far is history,
// which ends at stream offset end. Loop thread only, like all below.
mirrorRef mirrorStart(eventLoop& loop, int cols, int rows, std::string history, int64_t end);
void mirrorFeed(mirror& m, std::string_view bytes);
void mirrorResize(mirror& m, int cols, int rows);
// Whether mirrorBound bytes or more wait for the mirror thread.
bool mirrorBehind(mirror& m);
// Runs fn on the loop once the mirror thread has taken the waiting bytes (at
// once, through the loop, when fewer than mirrorBound wait).
void mirrorWhenCaughtUp(mirror& m, std::function<void()> fn);
// Runs done on the loop with a snapshot of everything fed before this call,
// with at most lines lines of scrollback.
void mirrorSnapshot(mirror& m, size_t lines, std::function<void(mirrorShot)> done);
// The title the program last set, as of what has been parsed.
std::string mirrorTitle(mirror& m);
// Snapshot requests whose answer has not run on the loop yet.
size_t mirrorSnapshotsInFlight();
