// A session's output history: the last 2 MiB of output, addressed by stream
// offsets (the first byte ever recorded has offset 0). Used from the host's
// event loop only, so nothing is locked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ring {
    static constexpr size_t firstSize = 16384;
    static constexpr size_t largestSize = 2097152;

    std::vector<char> buf;  // retained bytes; offset k lives at index k % buf.size()
    int64_t total = 0;      // bytes ever recorded = offset of the next byte
};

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
