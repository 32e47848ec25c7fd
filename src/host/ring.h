// A session's output history: the last 2 MiB of output, addressed by stream
// offsets (the first byte ever recorded has offset 0). Used from the host's
// event loop only, so nothing is locked. A ring lives on the heap, or in a
// memory file that another process (the service's keeper, the next program
// of an upgrade) holds too: then how far it is written is published in the
// file after every record, so what was recorded outlives this process, and
// the file keeps the latest checkpoint of the session's screen model too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd.h"

struct ringFile;

struct ring {
    static constexpr size_t firstSize = 16384;
    static constexpr size_t largestSize = 2097152;

    // A heap ring's retained bytes; offset k lives at index k % buf.size().
    // Unused by a ring in a memory file.
    std::vector<char> buf;
    int64_t total = 0;  // bytes ever recorded = offset of the next byte
    // Offsets below this are not given out even while retained: bytes a
    // record cut short may have overwritten (see ringDistrust).
    int64_t floor = 0;
    std::shared_ptr<ringFile> file;  // set for a ring in a memory file
};

// The size of the buffer, as buf.size() for a heap ring.
size_t ringSize(const ring& r);
// The oldest offset whose byte is retained and given out.
int64_t ringOldest(const ring& r);
// A new empty ring in a memory file of its own; a heap ring when no memory
// file can be made.
std::shared_ptr<ring> ringShared();
// The ring in a memory file that ringShared made, perhaps in another
// process, as far as it was published; none when the file is not one.
std::shared_ptr<ring> ringAttach(fd file);
// The memory file's descriptor, or -1 for a heap ring.
int ringDescriptor(const ring& r);
// Whether a front end may still be owed bytes of the ring's session (its
// owner takes every byte, so the session is held back for it): a word in
// the memory file, so that a service that takes over after this one died
// holds the session back until a front end comes back for it. Nothing for
// a heap ring, which no later process sees.
void ringSetAwaited(ring& r, bool awaited);
bool ringAwaited(const ring& r);
// Whether the ring's session was killed (hung up, its hard kill due): a
// word in the memory file too, so that a service that takes over after
// this one died never brings the session back, however little the keeper
// had been told.
void ringSetKilled(ring& r);
bool ringKilled(const ring& r);
// A ring attached after its writer died in the middle of a record of at
// most n bytes: the oldest bytes such a record may have overwritten are
// no longer given out.
void ringDistrust(ring& r, size_t n);

// What a ring in a memory file keeps beside the output for the session's
// screen model, so that a program that takes the ring over (after this one
// died) rebuilds the model from it and the output since: the model's
// snapshot standing for the stream offset offset, its size then, and the
// resizes that came after it, each at the offset fed when it came.
struct ringResize {
    int64_t at = 0;
    int cols = 0, rows = 0;
};
struct ringScreen {
    int cols = 0, rows = 0;
    int64_t offset = -1;  // -1: none
    std::string bytes;
    std::vector<ringResize> resizes;
};
// The largest snapshot and the most resizes a ring keeps.
inline constexpr size_t ringScreenLimit = 1u << 20;
inline constexpr size_t ringResizesLimit = 64;
// Keeps screen beside r's output in place of the one kept before: written
// whole before it replaces that one, so a writer that dies in the middle
// leaves the one before. One process at a time writes a ring, as its output. False when it is not
// kept (a heap ring, a memory file without room for screens, or over the limits above), and then
// none is kept any more.
bool ringKeepScreen(ring& r, const ringScreen& screen);
// The screen last kept beside r, when there is one and r still holds the
// output after it.
std::optional<ringScreen> ringKeptScreen(const ring& r);

// Appends a chunk, growing the buffer by doubling up to 2 MiB and then
// overwriting the oldest bytes.
void record(ring& r, std::string_view chunk);
// The retained bytes from offset on, in place: head then tail (the tail is
// empty unless the bytes wrap around the buffer's end), valid until the next
// record. from is the offset actually used: offsets outside what is retained
// mean the oldest retained byte, and an offset inside a UTF-8 sequence moves
// forward to the next sequence start.
struct ringSpan {
    std::string_view head, tail;
    int64_t from = 0;
    size_t size() const { return head.size() + tail.size(); }
};
ringSpan spanSince(const ring& r, int64_t offset);
// The bytes [from, to) in place; both must lie within what is retained.
ringSpan spanAt(const ring& r, int64_t from, int64_t to);
// n bytes of span starting at its byte at: a view into the ring, or, for the
// one piece that crosses from head to tail, a copy in scratch.
std::string_view pieceOf(const ringSpan& span, size_t at, size_t n, std::string& scratch);
// A copy of spanSince's bytes, and the offset actually used.
std::pair<std::string, int64_t> since(const ring& r, int64_t offset);
