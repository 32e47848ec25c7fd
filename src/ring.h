// A session's output history: the last 2 MiB of output, addressed by stream
// offsets (the first byte ever recorded has offset 0). Not locked on its own:
// callers hold the owning session's lock.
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
// A copy of the retained bytes from offset on, and the offset actually used:
// offsets outside what is retained mean the oldest retained byte, and an offset
// inside a UTF-8 sequence moves forward to the next sequence start.
std::pair<std::string, int64_t> since(const ring& r, int64_t offset);
