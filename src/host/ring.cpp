#include "ring.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "share.h"

// A memory file: a small header, then the largest buffer, whose pages the
// system allocates only as they are first written. The header shares the
// first page with the first bytes, and is written with the first record, so
// a session that wrote little costs one page and one that wrote nothing none.
struct ringFile {
    static constexpr size_t headerBytes = 64;
    static constexpr size_t bytes = headerBytes + ring::largestSize;
    fd file;
    char* map = nullptr;
    size_t size = 0;  // the buffer's size as a heap ring's would be
    ~ringFile() {
        if (map) ::munmap(map, bytes);
    }
};

namespace {

// Sessions' output stays out of a core dump of the process.
void keepOutOfDumps(void* map) {
#if defined(MADV_DONTDUMP)
    (void)::madvise(map, ringFile::bytes, MADV_DONTDUMP);
#else
    (void)map;
#endif
}

constexpr uint64_t ringMagic = 0x676e6972'6c727473;  // "strlring"

// The published part of a memory file. The size is stored before the total,
// each after the bytes they cover: a reader in another process that sees a
// total sees the bytes up to it. awaited and killed are ringAwaited's and
// ringKilled's words; a header an older build wrote has zeros there.
struct ringHeader {
    uint64_t magic;
    std::atomic<uint64_t> size;
    std::atomic<int64_t> total;
    std::atomic<uint32_t> awaited;
    std::atomic<uint32_t> killed;
};
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(ringHeader) <= ringFile::headerBytes);

ringHeader& headerOf(const ringFile& f) {
    return *reinterpret_cast<ringHeader*>(f.map);
}

char* bytesOf(ring& r) {
    return r.file ? r.file->map + ringFile::headerBytes : r.buf.data();
}
const char* bytesOf(const ring& r) {
    return r.file ? r.file->map + ringFile::headerBytes : r.buf.data();
}

void publish(ring& r) {
    if (!r.file) return;
    auto& h = headerOf(*r.file);
    h.magic = ringMagic;
    h.size.store(r.file->size, std::memory_order_release);
    h.total.store(r.total, std::memory_order_release);
}

// Grows the buffer so that n more bytes fit without wrapping, up to the largest size.
void grow(ring& r, size_t n) {
    size_t size = ringSize(r);
    if (size >= ring::largestSize || uint64_t(r.total) + n <= size) return;
    uint64_t need = uint64_t(r.total) + n;
    size_t next = size == 0 ? ring::firstSize : size;
    while (next < need && next < ring::largestSize)
        next *= 2;
    next = std::min(next, ring::largestSize);
    // Below the largest size nothing has wrapped, so the first total bytes are all
    // that was ever recorded and sit at their own offsets: a memory file, mapped
    // at its largest size from the start, only grows its count.
    if (r.file) {
        r.file->size = next;
        return;
    }
    std::vector<char> bigger(next);
    if (r.total > 0) std::memcpy(bigger.data(), r.buf.data(), size_t(r.total));
    r.buf = std::move(bigger);
}

}  // namespace

size_t ringSize(const ring& r) {
    return r.file ? r.file->size : r.buf.size();
}

int64_t ringOldest(const ring& r) {
    return std::max<int64_t>({0, r.floor, r.total - int64_t(ringSize(r))});
}

int ringDescriptor(const ring& r) {
    return r.file ? r.file->file.get() : -1;
}

std::shared_ptr<ring> ringShared() {
    auto out = std::make_shared<ring>();
    auto f = memoryFile(ringFile::bytes);
    if (!f) return out;
    void* map = ::mmap(nullptr, ringFile::bytes, PROT_READ | PROT_WRITE, MAP_SHARED, f->get(), 0);
    if (map == MAP_FAILED) return out;
    keepOutOfDumps(map);
    out->file = std::make_shared<ringFile>();
    out->file->file = std::move(*f);
    out->file->map = static_cast<char*>(map);
    return out;
}

std::shared_ptr<ring> ringAttach(fd file) {
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) != ringFile::bytes)
        return nullptr;
    void* map = ::mmap(nullptr, ringFile::bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (map == MAP_FAILED) return nullptr;
    keepOutOfDumps(map);
    auto f = std::make_shared<ringFile>();
    f->file = std::move(file);
    f->map = static_cast<char*>(map);
    auto& h = headerOf(*f);
    uint64_t size = h.size.load(std::memory_order_acquire);
    int64_t total = h.total.load(std::memory_order_acquire);
    bool sizeOk = size == 0 || (size >= ring::firstSize && size <= ring::largestSize &&
                                (size & (size - 1)) == 0);
    // A ring below its largest size has never wrapped; one that never
    // recorded anything has a header of zeros.
    bool empty = h.magic == 0 && size == 0 && total == 0;
    if ((h.magic != ringMagic && !empty) || !sizeOk || total < 0 ||
        (size < ring::largestSize && uint64_t(total) > size))
        return nullptr;
    auto out = std::make_shared<ring>();
    f->size = size_t(size);
    out->file = std::move(f);
    out->total = total;
    return out;
}

void ringSetAwaited(ring& r, bool awaited) {
    if (!r.file) return;
    auto& w = headerOf(*r.file).awaited;
    // Stored only when it changes: an idle ring's page stays untouched.
    if ((w.load(std::memory_order_relaxed) != 0) != awaited)
        w.store(awaited ? 1 : 0, std::memory_order_release);
}

bool ringAwaited(const ring& r) {
    return r.file && headerOf(*r.file).awaited.load(std::memory_order_acquire) != 0;
}

void ringSetKilled(ring& r) {
    if (r.file) headerOf(*r.file).killed.store(1, std::memory_order_release);
}

bool ringKilled(const ring& r) {
    return r.file && headerOf(*r.file).killed.load(std::memory_order_acquire) != 0;
}

void ringDistrust(ring& r, size_t n) {
    if (ringSize(r) < ring::largestSize) return;
    r.floor = std::min(r.total, std::max(r.floor, r.total - int64_t(ring::largestSize - n)));
}

void record(ring& r, std::string_view chunk) {
    size_t n = chunk.size();
    if (n == 0) return;
    grow(r, n);
    size_t size = ringSize(r);
    char* b = bytesOf(r);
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
    publish(r);
}

ringSpan spanSince(const ring& r, int64_t offset) {
    int64_t low = ringOldest(r);
    if (offset < low || offset > r.total) offset = low;
    size_t size = ringSize(r);
    const char* b = bytesOf(r);
    auto at = [&](int64_t k) { return size_t(uint64_t(k) % size); };
    // Never start inside a UTF-8 sequence, except at the oldest retained byte,
    // where the sequence's head is already gone.
    while (offset < r.total && offset > low && (uint8_t(b[at(offset)]) & 0xC0) == 0x80) {
        offset++;
    }
    return spanAt(r, offset, r.total);
}

ringSpan spanAt(const ring& r, int64_t from, int64_t to) {
    ringSpan out;
    out.from = from;
    size_t len = size_t(to - from);
    if (len == 0) return out;
    size_t size = ringSize(r);
    const char* b = bytesOf(r);
    size_t at = size_t(uint64_t(from) % size);
    size_t first = std::min(len, size - at);
    out.head = std::string_view(b + at, first);
    out.tail = std::string_view(b, len - first);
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
