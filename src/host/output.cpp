#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "base64.h"
#include "net.h"

namespace {

using clock_ = std::chrono::steady_clock;

#if defined(MSG_NOSIGNAL)
constexpr int sendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int sendFlags = MSG_DONTWAIT;  // sockets carry SO_NOSIGPIPE; SIGPIPE is ignored
#endif

// Lines gathered into one write, and the bytes a write aims for.
constexpr int batchLines = 64;
constexpr size_t batchBytes = 256u << 10;
// Ring bytes per "data" line made from a range (a multiple of 3: no padding
// inside a replay's text).
constexpr size_t rangePiece = 49152;

size_t encodedSize(size_t n) {
    return (n + 2) / 3 * 4;
}

std::string_view textOf(const outItem& it) {
    return it.shared ? std::string_view(*it.shared) : std::string_view(it.line);
}

size_t pieceSize(const ui& q) {
    return q.pieceBytes ? q.pieceBytes : rangePiece;
}

// The next piece of a range as one "data" line; the range shrinks by it.
std::string takePiece(outItem& r, size_t most) {
    size_t n = size_t(std::min<int64_t>(r.to - r.from, int64_t(most)));
    ringSpan span = spanAt(*r.src, r.from, r.to);
    std::string scratch;
    std::string line = dataLine(r.id, pieceOf(span, 0, n, scratch));
    r.from += int64_t(n);
    return line;
}

void setNonBlocking(int f) {
    int fl = ::fcntl(f, F_GETFL);
    if (fl >= 0) ::fcntl(f, F_SETFL, fl | O_NONBLOCK);
}

ssize_t writeVec(const ui& q, iovec* iov, int n) {
    if (!q.isSocket) return ::writev(q.out, iov, n);
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = decltype(m.msg_iovlen)(n);
    return ::sendmsg(q.out, &m, sendFlags);
}

void fail(ui& q, bool reset = true);

// Runs and clears a list of callbacks; they may add new ones.
void runAll(std::vector<std::function<void()>>& list) {
    auto waiting = std::move(list);
    list.clear();
    for (auto& fn : waiting)
        fn();
}

// Runs the callbacks waiting for room, and for the end of the queue.
void roomMade(ui& q) {
    if (!q.onRoom.empty() && uiQueued(q) < lowWater) runAll(q.onRoom);
    if (!q.onEmpty.empty() && q.queue.empty()) runAll(q.onEmpty);
}

enum class wrote { all, blocked, failed };

// Writes from the front of the queue until it is empty, the descriptor would
// block, or it fails. Ranges are turned into lines as they come to the front.
wrote writeQueued(ui& q) {
    while (!q.queue.empty()) {
        // Ranges near the front become lines first, so that no pointer into
        // the queue is taken while it still changes.
        size_t count = 0, bytes = 0;
        // With small pieces, a write takes a few of them: little is made
        // into lines ahead of what the peer takes.
        size_t aim = q.pieceBytes ? 2 * q.pieceBytes : batchBytes;
        for (size_t i = 0; i < q.queue.size() && count < batchLines && bytes < aim; i++) {
            if (q.queue[i].src) {
                outItem& r = q.queue[i];
                int64_t before = r.from;
                outItem piece;
                piece.line = takePiece(r, pieceSize(q));
                q.rangeBytes -= size_t(r.from - before);
                q.lineBytes += piece.line.size();
                if (r.from == r.to)
                    q.queue[i] = std::move(piece);
                else
                    q.queue.insert(q.queue.begin() + ptrdiff_t(i), std::move(piece));
            }
            count++;
            bytes += textOf(q.queue[i]).size();
        }
        iovec iov[batchLines];
        int n = 0;
        size_t skip = q.frontDone;
        for (size_t i = 0; i < count; i++) {
            std::string_view t = textOf(q.queue[i]).substr(skip);
            iov[n++] = {const_cast<char*>(t.data()), t.size()};
            skip = 0;
        }
        ssize_t k = writeVec(q, iov, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return wrote::blocked;
            fail(q);
            return wrote::failed;
        }
        q.lastProgress = clock_::now();
        q.notTaken += k;
        auto left = size_t(k);
        q.lineBytes -= left;
        while (left > 0) {
            size_t rest = textOf(q.queue.front()).size() - q.frontDone;
            if (left < rest) {
                q.frontDone += left;
                break;
            }
            left -= rest;
            q.queue.pop_front();
            q.frontDone = 0;
        }
        roomMade(q);
        if (q.failed) return wrote::failed;
    }
    return wrote::all;
}

// Writes what the descriptor takes now and waits on the loop for the rest.
void flush(ui& q) {
    if (q.failed || q.queue.empty()) return;
    wrote w = writeQueued(q);
    if (q.failed) return;
    bool wait = w == wrote::blocked;
    if (wait != q.watching) {
        q.watching = wait;
        q.loop->want(q.out, wait ? onWrite : 0);
    }
}

void fail(ui& q, bool reset) {
    if (q.failed) return;
    q.failed = true;
    q.queue.clear();
    q.lineBytes = q.rangeBytes = q.frontDone = 0;
    if (q.loop && q.out >= 0) q.loop->unwatch(q.out);
    if (q.owned.valid()) {
        if (reset) {
            // A reset rather than an orderly end: the peer learns at once,
            // and nothing still in the system's buffers reaches it.
            ::shutdown(q.out, SHUT_RDWR);
            linger l{1, 0};
            ::setsockopt(q.out, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            ::shutdown(q.out, SHUT_WR);
        }
        q.owned.reset();
    }
    // Whoever waits for this ui waits no more.
    runAll(q.onRoom);
    runAll(q.onEmpty);
    if (auto f = std::move(q.onFail)) f();
}

// Appends an item and makes sure the queue is written soon: at once when it
// is the only thing queued, else with the rest at the end of this round.
void push(ui& q, outItem item) {
    if (q.failed) return;
    if (q.queue.empty()) q.lastProgress = clock_::now();
    if (item.src)
        q.rangeBytes += size_t(item.to - item.from);
    else
        q.lineBytes += textOf(item).size();
    q.queue.push_back(std::move(item));
    if (q.watching || q.queue.size() > 1) return;
    std::weak_ptr<int> alive = q.alive;
    ui* p = &q;
    q.loop->soon([alive, p] {
        if (!alive.expired()) flush(*p);
    });
}

uiRef makeUI(eventLoop& loop, int out, fd owned, bool isSocket, bool droppable) {
    auto q = std::make_shared<ui>();
    q->loop = &loop;
    q->out = out;
    q->owned = std::move(owned);
    q->isSocket = isSocket;
    q->droppable = droppable;
    q->lastProgress = clock_::now();
    ui* p = q.get();
    loop.watch(out, 0, [p](unsigned) { flush(*p); });
    return q;
}

}  // namespace

ui::~ui() {
    if (loop && out >= 0 && !failed) loop->unwatch(out);
}

uiRef makeStdioUI(eventLoop& loop, int out) {
    struct stat st;
    bool isSocket = false;
    if (::fstat(out, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        // Only the front end reads this pipe: no one else depends on its
        // blocking mode.
        setNonBlocking(out);
        isSocket = S_ISSOCK(st.st_mode);
    }
    return makeUI(loop, out, fd(), isSocket, false);
}

uiRef makeConnUI(eventLoop& loop, int conn) {
    // Written through a descriptor of its own, so the loop can watch the
    // writing and the reading of one connection apart.
    fd w(::fcntl(conn, F_DUPFD_CLOEXEC, 0));
    if (!w.valid()) return nullptr;
    setNonBlocking(w.get());
    int n = w.get();
    return makeUI(loop, n, std::move(w), true, true);
}

size_t uiQueued(const ui& q) {
    return q.lineBytes + encodedSize(q.rangeBytes);
}

void uiSendRaw(ui& q, std::string_view text) {
    outItem it;
    it.line.reserve(text.size() + 1);
    it.line.append(text);
    it.line.push_back('\n');
    push(q, std::move(it));
}

void uiSend(ui& q, std::initializer_list<std::string_view> fields) {
    size_t n = fields.size();
    for (auto f : fields)
        n += f.size();
    outItem it;
    it.line.reserve(n);
    bool first = true;
    for (auto f : fields) {
        if (!first) it.line.push_back('\t');
        first = false;
        it.line.append(f);
    }
    it.line.push_back('\n');
    push(q, std::move(it));
}

void uiSendLines(ui& q, std::string lines) {
    outItem it;
    it.line = std::move(lines);
    push(q, std::move(it));
}

void uiSendShared(ui& q, const std::shared_ptr<const std::string>& line) {
    outItem it;
    it.shared = line;
    push(q, std::move(it));
}

void uiReply(ui& q, std::string_view id, std::string_view payload) {
    uiSend(q, {"reply", id, b64encode(payload)});
}

void uiSendRange(ui& q, const std::shared_ptr<ring>& src, std::string_view id, int64_t from,
                 int64_t to) {
    if (from >= to || q.failed) return;
    // Output that continues the last queued range of the same ring joins it.
    if (!q.queue.empty()) {
        outItem& last = q.queue.back();
        if (last.src == src && last.to == from && last.id == id) {
            last.to = to;
            q.rangeBytes += size_t(to - from);
            return;
        }
    }
    outItem it;
    it.src = src;
    it.id = std::string(id);
    it.from = from;
    it.to = to;
    push(q, std::move(it));
}

void uiDropRanges(ui& q, const ring& src) {
    std::erase_if(q.queue, [&](const outItem& it) {
        if (it.src.get() != &src) return false;
        q.rangeBytes -= size_t(it.to - it.from);
        return true;
    });
    roomMade(q);
}

void uiFreezeRanges(ui& q, const ring& src) {
    std::deque<outItem> out;
    for (auto& it : q.queue) {
        if (it.src.get() != &src) {
            out.push_back(std::move(it));
            continue;
        }
        q.rangeBytes -= size_t(it.to - it.from);
        while (it.from < it.to) {
            outItem line;
            line.line = takePiece(it, pieceSize(q));
            q.lineBytes += line.line.size();
            out.push_back(std::move(line));
        }
    }
    q.queue.swap(out);
}

std::vector<savedItem> uiSave(ui& q, const std::function<bool(const outItem&)>& keep) {
    std::vector<savedItem> out;
    if (q.failed) return out;
    size_t skip = q.frontDone;
    for (auto& it : q.queue) {
        if (it.src && keep(it)) {
            out.push_back({true, "", it.id, it.from, it.to});
        } else if (it.src) {
            outItem r = it;
            while (r.from < r.to)
                out.push_back({false, takePiece(r, pieceSize(q)), "", 0, 0});
        } else {
            out.push_back({false, std::string(textOf(it).substr(skip)), "", 0, 0});
        }
        skip = 0;
    }
    return out;
}

void uiRestore(ui& q, const std::vector<savedItem>& items,
               const std::function<std::shared_ptr<ring>(std::string_view id)>& ringOf) {
    for (auto& it : items) {
        if (!it.range) {
            uiSendLines(q, it.line);
            continue;
        }
        auto r = ringOf(it.id);
        if (!r) continue;
        // The ring came over whole, so it still holds the range.
        int64_t oldest = ringOldest(*r);
        if (it.from < oldest || it.to > r->total) continue;
        uiSendRange(q, r, it.id, it.from, it.to);
    }
}

std::string dataLine(std::string_view id, std::string_view bytes) {
    std::string line;
    line.reserve(6 + id.size() + encodedSize(bytes.size()) + 1);
    line.append("data\t");
    line.append(id);
    line.push_back('\t');
    b64encodeTo(line, bytes);
    line.push_back('\n');
    return line;
}

bool uiStalled(ui& q, clock_::time_point now) {
    if (!q.droppable || q.failed || q.queue.empty()) return false;
    if (q.isSocket) {
        ssize_t n = bytesNotTaken(q.out);
        if (n >= 0 && n < q.notTaken) q.lastProgress = now;
        if (n >= 0) q.notTaken = n;
    }
    // Only a front end that something waits for (a session it owns, held
    // until its queue has room) is ended: one that holds nothing up costs no
    // more than what is queued for it.
    return !q.onRoom.empty() && now - q.lastProgress > stallLimit;
}

void uiClose(ui& q, bool reset) {
    fail(q, reset);
}

void uiWhenWritten(ui& q, std::function<void()> fn) {
    if (q.failed || q.queue.empty()) {
        fn();
        return;
    }
    q.onEmpty.push_back(std::move(fn));
}

void uiFlushUntil(ui& q, clock_::time_point deadline) {
    while (!q.failed && !q.queue.empty()) {
        if (writeQueued(q) != wrote::blocked) break;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_::now());
        if (left.count() <= 0) break;
        pollfd p{q.out, POLLOUT, 0};
        (void)::poll(&p, 1, int(left.count()));
    }
}
