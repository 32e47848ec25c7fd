#include "ring.h"

#include <algorithm>
#include <cstring>

namespace {

// The oldest stream offset whose byte is still retained.
int64_t oldest(const ring& r) {
    return std::max<int64_t>(0, r.total - int64_t(r.buf.size()));
}

// Grows the buffer so that n more bytes fit without wrapping, up to the largest size.
void grow(ring& r, size_t n) {
    size_t size = r.buf.size();
    if (size >= ring::largestSize || uint64_t(r.total) + n <= size) return;
    uint64_t need = uint64_t(r.total) + n;
    size_t next = size == 0 ? ring::firstSize : size;
    while (next < need && next < ring::largestSize)
        next *= 2;
    next = std::min(next, ring::largestSize);
    // Below the largest size nothing has wrapped, so the first total bytes are all
    // that was ever recorded and sit at their own offsets.
    std::vector<char> bigger(next);
    if (r.total > 0) std::memcpy(bigger.data(), r.buf.data(), size_t(r.total));
    r.buf = std::move(bigger);
}

}  // namespace

void record(ring& r, std::string_view chunk) {
    size_t n = chunk.size();
    if (n == 0) return;
    grow(r, n);
    size_t size = r.buf.size();
    char* b = r.buf.data();
    if (n < size) {
        size_t at = size_t(uint64_t(r.total) % size);
        size_t first = std::min(n, size - at);
        std::memcpy(b + at, chunk.data(), first);
        std::memcpy(b, chunk.data() + first, n - first);
    } else {
        // Only the last size bytes survive; the byte with offset k goes to k % size.
        int64_t start = r.total + int64_t(n - size);
        size_t at = size_t(uint64_t(start) % size);
        const char* tail = chunk.data() + (n - size);
        std::memcpy(b + at, tail, size - at);
        std::memcpy(b, tail + (size - at), at);
    }
    r.total += int64_t(n);
}

ringSpan spanSince(const ring& r, int64_t offset) {
    int64_t low = oldest(r);
    if (offset < low || offset > r.total) offset = low;
    size_t size = r.buf.size();
    auto at = [&](int64_t k) { return size_t(uint64_t(k) % size); };
    // Never start inside a UTF-8 sequence, except at the oldest retained byte,
    // where the sequence's head is already gone.
    while (offset < r.total && offset > low && (uint8_t(r.buf[at(offset)]) & 0xC0) == 0x80) {
        offset++;
    }
    return spanAt(r, offset, r.total);
}

ringSpan spanAt(const ring& r, int64_t from, int64_t to) {
    ringSpan out;
    out.from = from;
    size_t len = size_t(to - from);
    if (len == 0) return out;
    size_t size = r.buf.size();
    size_t at = size_t(uint64_t(from) % size);
    size_t first = std::min(len, size - at);
    out.head = std::string_view(r.buf.data() + at, first);
    out.tail = std::string_view(r.buf.data(), len - first);
    return out;
}

std::string_view pieceOf(const ringSpan& span, size_t at, size_t n, std::string& scratch) {
    size_t h = span.head.size();
    if (at + n <= h) return span.head.substr(at, n);
    if (at >= h) return span.tail.substr(at - h, n);
    scratch.assign(span.head.substr(at));
    scratch.append(span.tail.substr(0, n - (h - at)));
    return scratch;
}

std::pair<std::string, int64_t> since(const ring& r, int64_t offset) {
    ringSpan span = spanSince(r, offset);
    std::string out;
    out.reserve(span.size());  // filled by the copies, never zeroed first
    out.append(span.head);
    out.append(span.tail);
    return {std::move(out), span.from};
}
