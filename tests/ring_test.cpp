// The output ring: growth, wrapping, replay offsets and UTF-8 alignment,
// checked through record and since and the ring's own fields.
#include "ring.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "share.h"

namespace {

constexpr size_t kib = 1024;
constexpr size_t mib = 1024 * kib;

// n bytes whose value depends on their stream offset (from start on), all ASCII.
std::string pattern(int64_t start, size_t n) {
    std::string s(n, '\0');
    // The period of 23 shares no factor with the power-of-two buffer sizes, so a byte misplaced by
    // a whole buffer length shows up as another letter: offset 0 gives 'a', offset 16384 gives 'i'
    // (16384 % 23 is 8). start must not be negative, or the remainder would fall below 'a'.
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (start + int64_t(i)) % 23);
    return s;
}

// A ring that has recorded each chunk in turn.
ring recorded(const std::vector<std::string>& chunks) {
    ring r;
    for (auto& c : chunks)
        record(r, c);
    return r;
}

// The byte with stream offset k as the ring holds it.
char at(const ring& r, int64_t k) {
    // The byte of offset k lies at k modulo the buffer size: with 2 MiB, offset 2,097,157 is at
    // index 5. The ring must have recorded something, as a new one has size 0, and k must still be
    // retained, else a newer byte is read.
    return r.buf[size_t(k % int64_t(r.buf.size()))];
}

// One replay request: the chunks recorded in turn, the offset asked for, and the bytes expected
// together with the offset they really begin at. used differs from offset when the request is
// clamped or a cut UTF-8 sequence is skipped.
struct sinceCase {
    const char* name;
    std::vector<std::string> chunks;
    int64_t offset;
    std::string bytes;
    int64_t used;
};

// An offset outside what the ring holds is replaced by the oldest one, which is 0 here because no
// case fills the buffer. An offset inside moves forward over UTF-8 continuation bytes instead: in
// A C3 A9 B, offset 2 falls on A9, so 3 is used and "B" comes back.
TEST(Ring, SinceReturnsTheRetainedBytesFromTheOffsetUsed) {
    // The two extremes would expose arithmetic on the offset that overflows before it is compared
    // with the range held.
    const int64_t lo = std::numeric_limits<int64_t>::min();
    const int64_t hi = std::numeric_limits<int64_t>::max();
    const std::string ten = "0123456789";
    // Some literals below are split after an escape because a hex escape takes in every hex digit
    // that follows: "\xA9B" would be one escape, not a byte and a B.
    const sinceCase cases[] = {
        {"empty ring at 0", {}, 0, "", 0},
        {"empty ring past the end", {}, 5, "", 0},
        {"empty ring before the start", {}, -1, "", 0},
        {"empty ring at the lowest offset", {}, lo, "", 0},
        {"inside", {ten}, 3, "3456789", 3},
        {"at the start", {ten}, 0, ten, 0},
        {"at the end", {ten}, 10, "", 10},
        {"past the end replays everything", {ten}, 11, ten, 0},
        {"far past the end replays everything", {ten}, hi, ten, 0},
        {"negative replays everything", {ten}, -5, ten, 0},
        {"lowest offset replays everything", {ten}, lo, ten, 0},
        {"across chunks", {"abc", "def", "g"}, 2, "cdefg", 2},
        {"two-byte sequence start",
         {"A\xC3\xA9"
          "B"},
         1,
         "\xC3\xA9"
         "B",
         1},
        {"two-byte sequence continuation skipped",
         {"A\xC3\xA9"
          "B"},
         2,
         "B",
         3},
        {"two-byte sequence from 0",
         {"A\xC3\xA9"
          "B"},
         0,
         "A\xC3\xA9"
         "B",
         0},
        {"three-byte sequence skipped to the end", {"A\xE2\x82\xAC"}, 2, "", 4},
        {"last continuation skipped to the end", {"A\xE2\x82\xAC"}, 3, "", 4},
        {"sequence split over chunks", {"A\xE2", "\x82", "\xAC!"}, 2, "!", 4},
        {"continuation at offset 0 stays", {"\x80\x81x"}, 0, "\x80\x81x", 0},
        {"clamped offset never moves", {"\x80\x81x"}, 7, "\x80\x81x", 0},
        {"continuation after offset 0 moves", {"\x80\x81x"}, 1, "x", 2},
        {"lead byte not a continuation", {"\xC3\xC3\xA9"}, 1, "\xC3\xA9", 1},
        {"four-byte sequence skipped", {"\xF0\x9F\x98\x80z"}, 1, "z", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ring r = recorded(c.chunks);
        auto [bytes, used] = since(r, c.offset);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(used, c.used);
    }
}

// No buffer exists until the first byte is recorded, so an index must not be computed modulo its
// size before then.
TEST(Ring, NewRingIsEmpty) {
    ring r;
    EXPECT_EQ(r.buf.size(), 0u);
    EXPECT_EQ(r.total, 0);
}

TEST(Ring, EmptyChunkChangesNothing) {
    ring r;
    record(r, "");
    EXPECT_EQ(r.buf.size(), 0u);
    EXPECT_EQ(r.total, 0);

    record(r, "hello");
    // The whole buffer is compared later, so a stray write beyond the five recorded bytes fails
    // too.
    auto before = r.buf;
    // Unlike "", a default string_view has a null data pointer as well as length 0.
    record(r, std::string_view());
    EXPECT_EQ(r.buf, before);
    EXPECT_EQ(r.total, 5);
}

// The size doubles until all output so far fits, and stops at 2 MiB. A total equal to the size
// still fits: 16 KiB stay in 16 KiB and one more byte makes it 32 KiB. Ten bytes and then 1 MiB
// need 2 MiB, since the total is ten bytes over 1 MiB.
TEST(Ring, GrowsByDoublingFromSixteenKiB) {
    struct step {
        size_t chunk;
        size_t size;  // the size after the chunk
    };
    struct growCase {
        const char* name;
        std::vector<step> steps;
    };
    const growCase cases[] = {
        {"ten bytes", {{10, 16 * kib}}},
        {"exactly the first size", {{16 * kib, 16 * kib}}},
        {"one byte over the first size", {{16 * kib + 1, 32 * kib}}},
        {"64 KiB at once, then one byte", {{64 * kib, 64 * kib}, {1, 128 * kib}}},
        {"small steps fill each size before doubling",
         {{10, 16 * kib},
          {16 * kib - 10, 16 * kib},
          {1, 32 * kib},
          {16 * kib - 1, 32 * kib},
          {1, 64 * kib}}},
        {"a large chunk doubles several times", {{10, 16 * kib}, {1 * mib, 2 * mib}}},
        {"exactly the largest size", {{2 * mib, 2 * mib}}},
        {"past the largest size stays there", {{2 * mib - 1, 2 * mib}, {5, 2 * mib}}},
        {"a chunk over the largest size into an empty ring", {{3 * mib, 2 * mib}}},
        {"a chunk over the largest size into a small ring", {{100, 16 * kib}, {3 * mib, 2 * mib}}},
        {"every size in turn",
         {{16 * kib, 16 * kib},
          {16 * kib, 32 * kib},
          {32 * kib, 64 * kib},
          {64 * kib, 128 * kib},
          {128 * kib, 256 * kib},
          {256 * kib, 512 * kib},
          {512 * kib, 1 * mib},
          {1 * mib, 2 * mib},
          {1, 2 * mib}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ring r;
        std::string all;
        for (const auto& s : c.steps) {
            // Starting each chunk at the current total makes the chunks join into one unbroken
            // pattern.
            std::string chunk = pattern(r.total, s.chunk);
            record(r, chunk);
            all += chunk;
            EXPECT_EQ(r.buf.size(), s.size) << "after " << all.size() << " bytes";
            EXPECT_EQ(r.total, int64_t(all.size()));
            // Growth keeps every earlier byte at its own offset.
            int64_t from = std::max<int64_t>(0, r.total - int64_t(r.buf.size()));
            // Offset 0 asks for all that is held: once the first bytes are gone it is clamped up
            // to the oldest. After 3 MiB into an empty ring, used is 1 MiB.
            auto [bytes, used] = since(r, 0);
            EXPECT_EQ(used, from);
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure,
            // up to 2 MiB each.
            EXPECT_TRUE(bytes == all.substr(size_t(from))) << "content differs";
        }
    }
}

// Whether the buffer grows depends on the new chunk not fitting, and this must be settled before
// the write index is taken. Here 16,384 + 2 bytes need 32 KiB, so 'x' goes to index 16,384; with
// the old size its index would be 0, over the first byte.
TEST(Ring, ExactlyFullRingGrowsBeforeTheNextChunk) {
    ring r = recorded({pattern(0, 16 * kib)});
    ASSERT_EQ(r.buf.size(), 16 * kib);
    record(r, "xy");
    EXPECT_EQ(r.buf.size(), 32 * kib);
    EXPECT_EQ(r.buf[16 * kib], 'x');
    EXPECT_EQ(r.buf[16 * kib + 1], 'y');
    EXPECT_EQ(r.buf[0], pattern(0, 1)[0]);  // not overwritten by a wrap
    auto [bytes, used] = since(r, 0);
    EXPECT_EQ(used, 0);
    EXPECT_TRUE(bytes == pattern(0, 16 * kib) + "xy");
}

TEST(Ring, FullSizeRingContinuesAtIndexZeroAfterTheEnd) {
    // 2 MiB - 3 bytes, then 3 bytes that end exactly at the end of the buffer.
    ring r = recorded({pattern(0, 2 * mib - 3), "abc"});
    ASSERT_EQ(r.buf.size(), 2 * mib);
    ASSERT_EQ(r.total, int64_t(2 * mib));
    EXPECT_EQ(std::string(r.buf.end() - 3, r.buf.end()), "abc");

    // Once at the largest size the buffer is never replaced again.
    const char* data = r.buf.data();
    // The total is now exactly 2 MiB, whose remainder by the size is 0, so 'd' replaces the oldest
    // byte at index 0.
    record(r, "de");
    EXPECT_EQ(r.buf.size(), 2 * mib);
    EXPECT_EQ(r.buf.data(), data);
    EXPECT_EQ(r.buf[0], 'd');
    EXPECT_EQ(r.buf[1], 'e');
    // This range starts three bytes before the end of the buffer, so the result has to join its
    // last three bytes to its first two.
    auto [bytes, used] = since(r, int64_t(2 * mib) - 3);
    EXPECT_EQ(used, int64_t(2 * mib) - 3);
    EXPECT_EQ(bytes, "abcde");
}

TEST(Ring, FullSizeRingSplitsAChunkThatCrossesTheEnd) {
    ring r = recorded({pattern(0, 2 * mib - 2)});
    ASSERT_EQ(r.buf.size(), 2 * mib);
    // The chunk starts at index 2,097,150, leaving room for two bytes before the end; the other
    // two go to indexes 0 and 1.
    record(r, "WXYZ");
    EXPECT_EQ(r.buf[2 * mib - 2], 'W');
    EXPECT_EQ(r.buf[2 * mib - 1], 'X');
    EXPECT_EQ(r.buf[0], 'Y');
    EXPECT_EQ(r.buf[1], 'Z');
    // Index 2 now holds the oldest byte, and a copy of the second part that ran too far would hit
    // it first.
    EXPECT_EQ(r.buf[2], pattern(2, 1)[0]);
    EXPECT_EQ(r.total, int64_t(2 * mib) + 2);

    auto [bytes, used] = since(r, int64_t(2 * mib) - 4);
    EXPECT_EQ(used, int64_t(2 * mib) - 4);
    EXPECT_EQ(bytes, pattern(2 * mib - 4, 2) + "WXYZ");

    // Everything retained, from the oldest offset on, across the wrap.
    auto [all, from] = since(r, 0);
    // 2 MiB + 2 bytes were recorded and 2 MiB are held, so the first two offsets are gone.
    EXPECT_EQ(from, 2);
    EXPECT_TRUE(all == pattern(2, 2 * mib - 4) + "WXYZ");
}

TEST(Ring, PiecesOfAWrappedSpanAddUpToTheCopy) {
    // The wrap lies 100,000 bytes into the span: pieces that end before it,
    // one that crosses it and pieces after it.
    ring r = recorded({pattern(0, 2 * mib), pattern(2 * mib, 1000000)});
    ringSpan span = spanSince(r, int64_t(2 * mib) - 100000);
    // The head runs from the requested offset to the end of the buffer, the tail from index 0 to
    // the newest byte.
    ASSERT_EQ(span.head.size(), 100000u);
    ASSERT_EQ(span.tail.size(), 1000000u);
    std::string want = since(r, int64_t(2 * mib) - 100000).first;
    // Single bytes never cross the wrap. Pieces of 49,152 cross it in the third, which covers
    // 98,304 to 147,456; pieces of 100,000 end exactly on it; 3 MiB is cut down to the whole span
    // in one piece. Each piece is appended before the next call is handed the same scratch.
    for (size_t piece : {size_t(1), size_t(49152), size_t(100000), size_t(3 * mib)}) {
        std::string got, scratch;
        for (size_t i = 0; i < span.size(); i += piece)
            got += pieceOf(span, i, std::min(piece, span.size() - i), scratch);
        EXPECT_TRUE(got == want) << "piece " << piece;
    }
}

TEST(Ring, WrappedRingClampsToTheOldestOffsetAndSkipsOnlyAfterIt) {
    // total 2,097,162: the oldest retained offset is 10. Offsets 10 and 11 are
    // continuation bytes, offset 12 is not.
    std::string out = pattern(0, 2 * mib + 10);
    // Both bytes are continuation bytes, yet they are treated differently: 10 is the oldest offset
    // and is returned as it stands, while a request for 11 moves on to 12.
    out[10] = '\x80';
    out[11] = '\xBF';
    ring r = recorded({out.substr(0, 1000), out.substr(1000)});
    ASSERT_EQ(r.total, 2097162);
    ASSERT_EQ(r.buf.size(), 2 * mib);

    struct c {
        int64_t offset;
        int64_t used;
    };
    // 0, -1 and 9 lie before the oldest offset and 2,097,163 is one past the end, so all four give
    // 10. The end itself, 2,097,162, is valid and gives no bytes.
    for (auto [offset, want] : {c{0, 10}, c{10, 10}, c{-1, 10}, c{9, 10}, c{2097163, 10}, c{11, 12},
                                c{12, 12}, c{2097162, 2097162}}) {
        SCOPED_TRACE(offset);
        auto [bytes, used] = since(r, offset);
        EXPECT_EQ(used, want);
        EXPECT_EQ(bytes.size(), size_t(r.total - want));
        EXPECT_TRUE(bytes == out.substr(size_t(want)));
    }
}

// Of a 3 MiB chunk the first 1 MiB is dropped, but it still counts in the total and so shifts
// where the rest belongs. From a start of 2 MiB + 12,345 the oldest kept byte has offset 3 MiB +
// 12,345 and must lie at index 1 MiB + 12,345, not at 0.
TEST(Ring, ChunkLongerThanTheLargestSizeKeepsItsLastBytes) {
    struct longCase {
        const char* name;
        std::vector<std::string> before;
    };
    const longCase cases[] = {
        {"empty ring", {}},
        {"small ring", {pattern(0, 100)}},
        {"full-size ring at an odd index", {pattern(0, 2 * mib + 12345)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ring r = recorded(c.before);
        int64_t start = r.total;
        std::string chunk = pattern(start, 3 * mib);
        chunk[3 * mib - 2 * mib] = '\xA0';  // a continuation byte at the oldest retained offset
        record(r, chunk);
        EXPECT_EQ(r.buf.size(), 2 * mib);
        EXPECT_EQ(r.total, start + int64_t(3 * mib));
        int64_t oldest = r.total - int64_t(2 * mib);
        // These bytes are read straight from the buffer, so the layout is checked apart from
        // since.
        for (int64_t k : {oldest, oldest + 1, oldest + 777777, r.total - 1}) {
            EXPECT_EQ(at(r, k), chunk[size_t(k - start)]) << "offset " << k;
        }
        // start is 1 MiB older than anything held, so it is clamped, and the continuation byte
        // placed at the oldest offset must not be skipped.
        auto [bytes, used] = since(r, start);
        EXPECT_EQ(used, oldest);
        EXPECT_TRUE(bytes == chunk.substr(mib)) << "retained bytes differ";
    }
}

TEST(Ring, ChunkOfExactlyTheSizeReplacesEverything) {
    ring r = recorded({pattern(0, 2 * mib + 5)});
    // Starting the pattern at 1000 rather than at the total gives every index a new letter, so an
    // old byte left in place would be noticed.
    std::string chunk = pattern(1000, 2 * mib);
    record(r, chunk);
    EXPECT_EQ(r.total, int64_t(4 * mib) + 5);
    auto [bytes, used] = since(r, 0);
    EXPECT_EQ(used, int64_t(2 * mib) + 5);
    EXPECT_TRUE(bytes == chunk);
    // The write began at index 5, where the earlier output had stopped after its wrap, so the
    // chunk's first byte is there and not at index 0.
    EXPECT_EQ(at(r, int64_t(2 * mib) + 5), chunk[0]);
}

// The expected size of a ring that has recorded total bytes.
size_t modelSize(int64_t total) {
    if (total == 0) return 0;
    size_t s = ring::firstSize;
    // The strict comparison keeps a full buffer at its size: a total of 16,384 gives 16,384, and
    // 16,385 gives 32,768.
    while (int64_t(s) < total && s < ring::largestSize)
        s *= 2;
    return s;
}

// The string all keeps every byte ever recorded and serves as the model: size, oldest offset and
// replayed bytes are worked out from it and compared with the ring after each chunk.
TEST(Ring, MatchesAPlainStringOfAllOutput) {
    // The fixed seed repeats the same chunks and offsets on each run, so a failure can be
    // reproduced.
    std::mt19937_64 rng(20240611);
    // Bytes drawn mostly from ASCII and UTF-8 lead and continuation bytes.
    auto randomByte = [&] {
        switch (rng() % 4) {
            case 0:
                return char(0x80 + rng() % 0x40);
            case 1:
                // This gives 0xC2 to 0xF4, the lead bytes UTF-8 allows. Bytes are drawn
                // independently, so broken sequences and long runs of continuation bytes occur
                // too.
                return char(0xC2 + rng() % 0x33);
            default:
                return char(0x20 + rng() % 0x5F);
        }
    };
    // Most chunks are short, with some empty ones; one draw in ten may exceed the largest buffer.
    auto chunkLen = [&]() -> size_t {
        switch (rng() % 10) {
            case 0:
                return 0;
            case 1:
                return rng() % (3 * mib);
            case 2:
                return rng() % (512 * kib);
            case 3:
                return rng() % (64 * kib);
            default:
                return rng() % 5000;
        }
    };
    for (int round = 0; round < 3; round++) {
        ring r;
        std::string all;
        // 6 MiB is three times the largest buffer, so each round goes through growth and wrapping.
        while (all.size() < 6 * mib) {
            std::string chunk(chunkLen(), '\0');
            for (auto& ch : chunk)
                ch = randomByte();
            record(r, chunk);
            all += chunk;
            ASSERT_EQ(r.total, int64_t(all.size()));
            ASSERT_EQ(r.buf.size(), modelSize(r.total));

            int64_t oldest = std::max<int64_t>(0, r.total - int64_t(r.buf.size()));
            // Four requests aim at the edges: before 0, past the end, the oldest offset and the
            // end. The other four are random.
            for (int q = 0; q < 8; q++) {
                int64_t offset;
                switch (q) {
                    case 0:
                        offset = -1 - int64_t(rng() % 100);
                        break;
                    case 1:
                        offset = r.total + 1 + int64_t(rng() % 100);
                        break;
                    case 2:
                        offset = oldest;
                        break;
                    case 3:
                        offset = r.total;
                        break;
                    default:
                        // The + 1 makes both 0 and the total possible results, and avoids a
                        // remainder by zero while only empty chunks have been recorded.
                        offset = r.total - int64_t(rng() % (uint64_t(r.total) + 1));
                }
                int64_t want = offset < oldest || offset > r.total ? oldest : offset;
                // The bound on oldest keeps a clamped offset in place even on a continuation byte;
                // the bound on the total stops at the end, where there is no byte to look at.
                while (want < r.total && want > oldest &&
                       (uint8_t(all[size_t(want)]) & 0xC0) == 0x80) {
                    want++;
                }
                auto [bytes, used] = since(r, offset);
                ASSERT_EQ(used, want) << "offset " << offset << " total " << r.total;
                // The view avoids copying up to 2 MiB of the model for each request.
                ASSERT_TRUE(bytes == std::string_view(all).substr(size_t(want)))
                    << "offset " << offset << " total " << r.total;
            }
        }
    }
}

// A ring in a memory file behaves as a heap ring, and another mapping of
// the file (another process's, after this one died) sees what was recorded,
// as far as it was published.
TEST(Ring, SharedRingIsAHeapRingThatAnotherMappingCanTakeOver) {
    // The totals run 0, 10, 16,394 and on to 4,379,665, so the rings are compared while empty,
    // growing and wrapped.
    const std::vector<size_t> chunks = {0, 10, 16 * kib, 100 * kib, 1 * mib, 65 * kib, 3 * mib, 7};
    auto shared = ringShared();
    ASSERT_GE(ringDescriptor(*shared), 0);
    ring heap;
    for (size_t n : chunks) {
        SCOPED_TRACE(n);
        std::string chunk = pattern(heap.total, n);
        record(heap, chunk);
        record(*shared, chunk);
        EXPECT_EQ(shared->total, heap.total);
        EXPECT_EQ(ringSize(*shared), heap.buf.size());
        EXPECT_EQ(ringOldest(*shared), ringOldest(heap));
        EXPECT_TRUE(since(*shared, 0) == since(heap, 0));

        // The duplicate names the same memory file, so the new mapping sees the same bytes while
        // shared keeps its own descriptor.
        auto other = ringAttach(fd(::dup(ringDescriptor(*shared))));
        ASSERT_TRUE(other);
        EXPECT_EQ(other->total, heap.total);
        EXPECT_TRUE(since(*other, 0) == since(heap, 0));
    }
    // Taken over after a record of at most 64 KiB may have been cut short:
    // the oldest 64 KiB a full ring holds are no longer given out.
    auto after = ringAttach(fd(::dup(ringDescriptor(*shared))));
    ASSERT_TRUE(after);
    ringDistrust(*after, 64 * kib);
    // New bytes overwrite the oldest ones first, so an unfinished record damages that end. With a
    // total of 4,379,665 the oldest offset rises from 2,282,513 to 2,348,049.
    EXPECT_EQ(ringOldest(*after), heap.total - int64_t(2 * mib - 64 * kib));
    EXPECT_EQ(since(*after, 0).second, ringOldest(*after));
    // Anything else is not a ring.
    EXPECT_FALSE(ringAttach(fd()));
    // This descriptor is open and valid, unlike the empty one above, but has no ring behind it.
    EXPECT_FALSE(ringAttach(fd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
}

// A memory file of the size builds before kept screens made (the header
// and the largest buffer) is a ring still, and keeps no screen.
TEST(Ring, MemoryFileOfTheSizeWithoutScreensIsARingThatKeepsNone) {
    auto shared = ringShared();
    record(*shared, pattern(0, 100 * kib));
    auto plain = memoryFile(64 + ring::largestSize);
    ASSERT_TRUE(plain);
    // The ring has not wrapped yet, so its 100 KiB lie in order right behind the 64-byte header,
    // and one copy from the start of the file takes both.
    std::string head(64 + 100 * kib, '\0');
    ASSERT_EQ(::pread(ringDescriptor(*shared), head.data(), head.size(), 0), ssize_t(head.size()));
    ASSERT_EQ(::pwrite(plain->get(), head.data(), head.size(), 0), ssize_t(head.size()));
    auto r = ringAttach(std::move(*plain));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->total, int64_t(100 * kib));
    EXPECT_EQ(since(*r, 0).first, pattern(0, 100 * kib));
    record(*r, "more");
    EXPECT_EQ(since(*r, 100 * kib).first, "more");
    // Offset 0 is still held and the size is valid, so only the lack of room in the file can make
    // this fail.
    EXPECT_FALSE(ringKeepScreen(*r, {80, 24, 0, "screen", {}}));
    EXPECT_FALSE(ringKeptScreen(*r));
    // Nor does a heap ring keep one.
    ring heap;
    EXPECT_FALSE(ringKeepScreen(heap, {80, 24, 0, "screen", {}}));
    EXPECT_FALSE(ringKeptScreen(heap));
}

// The cases run in order on one ring, so kept being false also means that the screen of the case
// before is gone.
struct keepCase {
    const char* name;
    ringScreen screen;
    bool kept;  // it is kept (else none is any more)
};

// The screen kept is the last one given whole; one over the limits, or
// whose offset the ring no longer holds, leaves none.
TEST(Ring, KeepsTheLastScreenWithinItsLimitsAsAnotherMappingSeesIt) {
    std::string large(ringScreenLimit, 'x');
    // These resizes all have the screen's own offset, so neither an equal offset nor a repeated
    // one is a reason to refuse them.
    std::vector<ringResize> many(ringResizesLimit, ringResize{3 * mib, 100, 30});
    const keepCase cases[] = {
        {"a screen", {80, 24, 3 * mib, "first", {}}, true},
        {"another replaces it", {100, 30, 3 * mib + 10, "second", {}}, true},
        {"with resizes since",
         {80, 24, 3 * mib, "third", {{3 * mib + 5, 90, 20}, {3 * mib + 9, 91, 21}}},
         true},
        {"the largest snapshot", {80, 24, 3 * mib, large, {}}, true},
        {"the most resizes", {80, 24, 3 * mib, "many", many}, true},
        {"a larger snapshot", {80, 24, 3 * mib, large + "y", {}}, false},
        {"again after one that was not kept", {80, 24, 3 * mib, "back", {}}, true},
        {"more resizes",
         {80, 24, 3 * mib, "many",
          [&] {
              auto m = many;
              m.push_back(many[0]);
              return m;
          }()},
         false},
        {"an offset the ring no longer holds", {80, 24, 1 * mib - 1, "old", {}}, false},
        {"an offset past the end", {80, 24, 4 * mib + 1, "new", {}}, false},
        {"no size", {0, 24, 3 * mib, "flat", {}}, false},
        {"a resize to no size", {80, 24, 3 * mib, "flat", {{3 * mib + 1, 80, 0}}}, false},
        {"a resize before the screen", {80, 24, 3 * mib, "early", {{3 * mib - 1, 80, 20}}}, false},
        {"none", {80, 24, -1, "", {}}, false},
    };
    auto r = ringShared();
    ASSERT_GE(ringDescriptor(*r), 0);
    // The ring now holds offsets 2 MiB to 4 MiB. The cases' usual 3 MiB lies inside, 1 MiB - 1 is
    // too old and 4 MiB + 1 is past the end.
    record(*r, pattern(0, 4 * mib));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ringKeepScreen(*r, c.screen);
        auto other = ringAttach(fd(::dup(ringDescriptor(*r))));
        ASSERT_TRUE(other);
        // Both the mapping that wrote the screen and a fresh one must give the same answer, so the
        // result cannot rest on state private to the writer.
        for (const ring* seen : {r.get(), other.get()}) {
            auto k = ringKeptScreen(*seen);
            ASSERT_EQ(bool(k), c.kept);
            if (!k) continue;
            EXPECT_EQ(k->cols, c.screen.cols);
            EXPECT_EQ(k->rows, c.screen.rows);
            EXPECT_EQ(k->offset, c.screen.offset);
            EXPECT_TRUE(k->bytes == c.screen.bytes);
            ASSERT_EQ(k->resizes.size(), c.screen.resizes.size());
            for (size_t i = 0; i < k->resizes.size(); i++) {
                EXPECT_EQ(k->resizes[i].at, c.screen.resizes[i].at);
                EXPECT_EQ(k->resizes[i].cols, c.screen.resizes[i].cols);
                EXPECT_EQ(k->resizes[i].rows, c.screen.resizes[i].rows);
            }
        }
    }
    // Output that wraps past the screen kept leaves none.
    ringKeepScreen(*r, {80, 24, 3 * mib, "kept", {}});
    ASSERT_TRUE(ringKeptScreen(*r));
    // The total becomes 5 MiB + 1 and the oldest offset 3 MiB + 1, just one past the offset of the
    // screen kept.
    record(*r, pattern(r->total, 1 * mib + 1));
    EXPECT_FALSE(ringKeptScreen(*r));
}

// A writer killed at any moment while it keeps screens leaves the last one
// it kept whole, never a mixture.
TEST(Ring, AWriterKilledWhileKeepingAScreenLeavesTheLastWholeOne) {
    auto r = ringShared();
    ASSERT_GE(ringDescriptor(*r), 0);
    record(*r, pattern(0, 64 * kib));
    // Screens of sizes up to the limit, each made of its offset's pattern.
    std::vector<ringScreen> screens;
    // Everything in a screen follows from i: its width, offset, bytes and resize. Parts of two
    // different screens therefore cannot pass for one, and the offset tells which screen was
    // found. All 64 offsets stay within the 64 KiB recorded above.
    for (int64_t i = 0; i < 64; i++) {
        size_t n = size_t(i * 16381) % ringScreenLimit;
        screens.push_back({int(80 + i), 24, i, pattern(i, n), {{i + 1, int(90 + i), 10}}});
    }
    // One is kept before the first writer starts, however late it runs.
    ringKeepScreen(*r, screens[0]);
    std::mt19937 rng(7);
    // The file carries over from round to round, so each writer starts from whatever state the
    // killed one left.
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        // Each writer maps the file afresh, as the service that takes over does.
        auto writer = ringAttach(fd(::dup(ringDescriptor(*r))));
        ASSERT_TRUE(writer);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot run on into the parent's checks; only
            // the signal ends it.
            for (size_t i = 0;; i = (i + 1) % screens.size())
                ringKeepScreen(*writer, screens[i]);
        }
        ::usleep(useconds_t(1000 + rng() % 20000));
        ::kill(child, SIGKILL);
        // Waiting makes sure the writer is gone before the file is looked at, and leaves no zombie
        // behind.
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        auto taken = ringAttach(fd(::dup(ringDescriptor(*r))));
        ASSERT_TRUE(taken);
        auto k = ringKeptScreen(*taken);
        ASSERT_TRUE(k);
        // Screen i was made with offset i, so the offset read back is its index in the list.
        auto& want = screens[size_t(k->offset)];
        EXPECT_EQ(k->cols, want.cols);
        EXPECT_TRUE(k->bytes == want.bytes);
        ASSERT_EQ(k->resizes.size(), 1u);
        EXPECT_EQ(k->resizes[0].at, want.resizes[0].at);
        EXPECT_EQ(k->resizes[0].cols, want.resizes[0].cols);
    }
}

}  // namespace
