#include "ring.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "share.h"

// A memory file: a small header, then the largest buffer, whose pages the
// system allocates only as they are first written. The header shares the
// first page with the first bytes, and is written with the first record, so
// a session that wrote little costs one page and one that wrote nothing none.
// Past the buffer, on a boundary that is a whole page everywhere, two slots
// for the session's screen (ringKeepScreen): pages again only as written, so
// a session without a screen model costs nothing more. A memory file of the
// plain size, as builds before the slots made it, is a ring with no slots.
struct ringFile {
    static constexpr size_t headerBytes = 64;
    static constexpr size_t plainBytes = headerBytes + ring::largestSize;
    static constexpr size_t screensAt = (plainBytes + 0xffff) & ~size_t(0xffff);
    static constexpr size_t slotHeadBytes = 64 + 16 * ringResizesLimit;
    static constexpr size_t slotBytes =
        (slotHeadBytes + ringScreenLimit + 0xffff) & ~size_t(0xffff);
    static constexpr size_t bytes = screensAt + 2 * slotBytes;
    fd file;
    char* map = nullptr;
    size_t mapped = 0;  // plainBytes or bytes
    size_t size = 0;    // the buffer's size as a heap ring's would be
    // The slot written last, once known (-1: read from the slots): reading a
    // slot never written would give it a page.
    int newest = -1;
    ~ringFile() {
        if (map) ::munmap(map, mapped);
    }
};

namespace {

// Sessions' output stays out of a core dump of the process.
void keepOutOfDumps(void* map, size_t bytes) {
#if defined(MADV_DONTDUMP)
    (void)::madvise(map, bytes, MADV_DONTDUMP);
#else
    (void)map;
    (void)bytes;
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
    keepOutOfDumps(map, ringFile::bytes);
    out->file = std::make_shared<ringFile>();
    out->file->file = std::move(*f);
    out->file->map = static_cast<char*>(map);
    out->file->mapped = ringFile::bytes;
    out->file->newest = 0;  // neither slot is written yet
    return out;
}

std::shared_ptr<ring> ringAttach(fd file) {
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (uint64_t(st.st_size) != ringFile::bytes && uint64_t(st.st_size) != ringFile::plainBytes))
        return nullptr;
    size_t mapped = size_t(st.st_size);
    void* map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (map == MAP_FAILED) return nullptr;
    keepOutOfDumps(map, mapped);
    auto f = std::make_shared<ringFile>();
    f->file = std::move(file);
    f->map = static_cast<char*>(map);
    f->mapped = mapped;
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

namespace {

// A slot for a screen: its head, the resizes, then the snapshot's bytes. The
// slot whose number is the higher holds the screen kept; the other is the
// one written next, and its number is stored last (release order), so a
// reader that sees the number sees the slot whole.
struct slotHead {
    std::atomic<uint64_t> number;  // 0: never written
    int64_t offset;                // -1: no screen kept
    uint32_t cols, rows;
    uint32_t resizes;
    uint32_t unused;
    uint64_t length;
};
struct slotResize {
    int64_t at;
    uint32_t cols, rows;
};
static_assert(sizeof(slotHead) <= 64 && sizeof(slotResize) == 16);

slotHead& slotAt(const ringFile& f, int i) {
    return *reinterpret_cast<slotHead*>(f.map + ringFile::screensAt +
                                        size_t(i) * ringFile::slotBytes);
}
slotResize* resizesOf(slotHead& s) {
    return reinterpret_cast<slotResize*>(reinterpret_cast<char*>(&s) + 64);
}
// Right after the resizes, so that a small screen's slot is one page.
char* snapshotOf(slotHead& s) {
    return reinterpret_cast<char*>(resizesOf(s) + std::min<uint32_t>(s.resizes, ringResizesLimit));
}
bool hasSlots(const ring& r) {
    return r.file && r.file->mapped == ringFile::bytes;
}
// The slot written last.
int newestSlot(ringFile& f) {
    if (f.newest < 0)
        f.newest = slotAt(f, 1).number.load(std::memory_order_acquire) >
                           slotAt(f, 0).number.load(std::memory_order_acquire)
                       ? 1
                       : 0;
    return f.newest;
}
// A slot no longer read (the other holds a later screen) gives its pages
// back to the system until it is written again: a screen kept costs its own
// size, not twice that.
void releaseSlot(slotHead& s) {
#if defined(MADV_REMOVE)
    size_t page = size_t(::sysconf(_SC_PAGESIZE));
    size_t used = size_t(snapshotOf(s) - reinterpret_cast<char*>(&s)) +
                  size_t(std::min<uint64_t>(s.length, ringScreenLimit));
    (void)::madvise(&s, (used + page - 1) / page * page, MADV_REMOVE);
#else
    (void)s;
#endif
}
bool sizeOk(int64_t cols, int64_t rows) {
    return cols > 0 && rows > 0 && cols <= 65535 && rows <= 65535;
}

}  // namespace

bool ringKeepScreen(ring& r, const ringScreen& screen) {
    if (!hasSlots(r)) return false;
    bool fits = screen.bytes.size() <= ringScreenLimit &&
                screen.resizes.size() <= ringResizesLimit && sizeOk(screen.cols, screen.rows);
    int64_t at = screen.offset;
    for (auto& z : screen.resizes) {
        fits = fits && z.at >= at && sizeOk(z.cols, z.rows);
        at = z.at;
    }
    int newest = newestSlot(*r.file);
    uint64_t number = slotAt(*r.file, newest).number.load(std::memory_order_relaxed) + 1;
    slotHead& s = slotAt(*r.file, 1 - newest);
    s.offset = fits ? screen.offset : -1;
    s.cols = uint32_t(screen.cols);
    s.rows = uint32_t(screen.rows);
    s.resizes = fits ? uint32_t(screen.resizes.size()) : 0;
    s.length = fits ? screen.bytes.size() : 0;
    if (fits) {
        for (size_t i = 0; i < screen.resizes.size(); i++) {
            auto& z = screen.resizes[i];
            resizesOf(s)[i] = {z.at, uint32_t(z.cols), uint32_t(z.rows)};
        }
        std::memcpy(snapshotOf(s), screen.bytes.data(), screen.bytes.size());
    }
    s.number.store(number, std::memory_order_release);
    r.file->newest = 1 - newest;
    releaseSlot(slotAt(*r.file, newest));
    return fits && screen.offset >= 0;
}

std::optional<ringScreen> ringKeptScreen(const ring& r) {
    if (!hasSlots(r)) return std::nullopt;
    slotHead& s = slotAt(*r.file, newestSlot(*r.file));
    // What another process wrote is checked before it is believed.
    if (s.number.load(std::memory_order_acquire) == 0 || s.offset < ringOldest(r) ||
        s.offset > r.total || !sizeOk(s.cols, s.rows) || s.resizes > ringResizesLimit ||
        s.length > ringScreenLimit)
        return std::nullopt;
    ringScreen out;
    out.cols = int(s.cols);
    out.rows = int(s.rows);
    out.offset = s.offset;
    int64_t at = s.offset;
    for (uint32_t i = 0; i < s.resizes; i++) {
        slotResize z = resizesOf(s)[i];
        if (z.at < at || z.at > r.total || !sizeOk(z.cols, z.rows)) return std::nullopt;
        out.resizes.push_back({z.at, int(z.cols), int(z.rows)});
        at = z.at;
    }
    out.bytes.assign(snapshotOf(s), size_t(s.length));
    return out;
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
