// The output ring against a plain model: a string holding the last 2 MiB of
// everything recorded. Random records (some large enough to wrap the ring
// several times) and random "since" offsets must give the same bytes and the
// same clamped offset, and a replay never starts inside a UTF-8 sequence
// except at the oldest retained byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "ring.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr int64_t keep = int64_t(ring::largestSize);

// Everything recorded from offset base on; trimmed to the last keep bytes now and then.
struct model {
    std::string bytes;
    int64_t base = 0;

    int64_t total() const { return base + int64_t(bytes.size()); }
    int64_t oldest() const { return std::max<int64_t>(0, total() - keep); }
    void add(const std::string& chunk) {
        bytes += chunk;
        if (bytes.size() > 2 * ring::largestSize) {
            size_t drop = bytes.size() - ring::largestSize;
            bytes.erase(0, drop);
            base += int64_t(drop);
        }
    }
    std::pair<std::string_view, int64_t> since(int64_t offset) const {
        int64_t low = oldest();
        if (offset < low || offset > total()) offset = low;
        while (offset > low && offset < total() &&
               (uint8_t(bytes[size_t(offset - base)]) & 0xC0) == 0x80)
            offset++;
        return {std::string_view(bytes).substr(size_t(offset - base)), offset};
    }
};

// A chunk of n bytes: literal input bytes, or a pattern that mixes ASCII with
// the parts of multi-byte sequences so that replays meet continuation bytes.
std::string chunkOf(FuzzedDataProvider& in, size_t n, uint8_t kind) {
    if (kind == 0) return in.ConsumeBytesAsString(n);
    static const char pattern[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\x80\xBF\n";
    // One period of the walk through the pattern, then copies of it.
    size_t len = sizeof pattern - 1, at = kind % len;
    std::string s;
    for (size_t i = 0; i < len; i++)
        s.push_back(pattern[(at + i * (kind & 1 ? 1 : kind)) % len]);
    s.reserve(n + len);
    while (s.size() < n)
        s.append(s, 0, std::min(s.size(), n - s.size()));
    s.resize(n);
    return s;
}

int64_t offsetOf(FuzzedDataProvider& in, const model& m) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            return in.ConsumeIntegral<int64_t>();
        case 1:
            return m.total() - in.ConsumeIntegralInRange<int64_t>(-2, 64);
        case 2:
            return m.oldest() + in.ConsumeIntegralInRange<int64_t>(-2, 64);
        case 3:
            return m.oldest() + in.ConsumeIntegralInRange<int64_t>(0, keep);
        default:
            return in.PickValueInArray({std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max(), int64_t(0),
                                        int64_t(-1)});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ring r;
    model m;
    // Bytes recorded and replayed: one input stays within tens of milliseconds.
    size_t work = 0;
    while (in.remaining_bytes() > 0 && work < (8u << 20)) {
        if (in.ConsumeBool()) {
            // Small chunks most of the time; now and then up to 3 MiB at once.
            uint8_t kind = in.ConsumeIntegral<uint8_t>();
            size_t n = in.ConsumeIntegralInRange<int>(0, 7) == 7
                           ? in.ConsumeIntegralInRange<size_t>(0, 3u << 20)
                           : in.ConsumeIntegralInRange<size_t>(0, 300);
            work += n;
            std::string chunk = chunkOf(in, n, kind);
            record(r, chunk);
            m.add(chunk);
            check(r.total == m.total());
            check(r.buf.size() <= ring::largestSize);
            check(r.buf.size() >= std::min<size_t>(size_t(r.total), ring::largestSize));
        } else {
            int64_t offset = offsetOf(in, m);
            auto got = since(r, offset);
            auto want = m.since(offset);
            work += got.first.size();
            check(got.second == want.second);
            check(got.first == want.first);
            check(got.second == m.oldest() || got.second == m.total() ||
                  (uint8_t(got.first[0]) & 0xC0) != 0x80);
        }
    }
    return 0;
}
