#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base64.h"
#include "net.h"

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int sendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int sendFlags = MSG_DONTWAIT;  // sockets carry SO_NOSIGPIPE; SIGPIPE is ignored
#endif

// Lines gathered into one write.
constexpr int batchLines = 64;

enum class wrote { all, blocked, failed };

// Drops everything queued; called with mu held by the writing task or while
// nobody writes.
void clearQueue(ui& u) {
    u.queue.clear();
    u.queued = 0;
    u.frontDone = 0;
}

// Marks the ui failed; a connection is shut down so that its reading task sees
// the end of the stream and the front end is ended like a departing one.
// Called with mu held.
void fail(ui& u) {
    u.failed = true;
    if (!u.writing) clearQueue(u);
    if (u.owned.valid()) ::shutdown(u.out, SHUT_RDWR);
    u.changed.notify_all();
    u.work.notify_all();
}

ssize_t writeVec(const ui& u, iovec* iov, int n) {
    if (!u.isSocket) return ::writev(u.out, iov, n);
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = decltype(m.msg_iovlen)(n);
    return ::sendmsg(u.out, &m, sendFlags);
}

// Writes from the front of the queue until it is empty, the descriptor would
// block, or the ui fails. Called by the writing task with mu held; mu is
// released around each write.
wrote writeQueued(ui& u, std::unique_lock<std::mutex>& g) {
    while (!u.queue.empty()) {
        if (u.failed) return wrote::failed;
        iovec iov[batchLines];
        int n = 0;
        size_t skip = u.frontDone;
        for (auto it = u.queue.begin(); it != u.queue.end() && n < batchLines; ++it) {
            iov[n++] = {it->data() + skip, it->size() - skip};
            skip = 0;
        }
        g.unlock();
        ssize_t k = writeVec(u, iov, n);
        int err = errno;
        g.lock();
        if (k < 0) {
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return wrote::blocked;
            fail(u);
            return wrote::failed;
        }
        auto left = size_t(k);
        u.queued -= left;
        while (left > 0) {
            size_t rest = u.queue.front().size() - u.frontDone;
            if (left < rest) {
                u.frontDone += left;
                break;
            }
            left -= rest;
            u.queue.pop_front();
            u.frontDone = 0;
        }
        u.changed.notify_all();
    }
    return wrote::all;
}

// Gives up the writing role. Called with mu held.
void endWriting(ui& u) {
    if (u.failed) clearQueue(u);
    u.writing = false;
    u.handedOff = false;
    u.changed.notify_all();
}

// The drain task: finishes what a flush could not write at once, waiting for
// the descriptor to take it.
void drainLoop(ui* u) {
    std::unique_lock g(u->mu);
    for (;;) {
        u->work.wait(g, [&] { return u->handedOff || u->stopping; });
        if (!u->handedOff) return;
        while (writeQueued(*u, g) == wrote::blocked) {
            if (u->stopping) {
                fail(*u);
                break;
            }
            g.unlock();
            // Bounded, so that stopping is noticed on a descriptor that never
            // becomes writable.
            pollfd p{u->out, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
            g.lock();
        }
        endWriting(*u);
    }
}

result<uiRef> makeUI(int out, fd owned, bool isSocket, bool dropWhenFull, size_t bound) {
    auto u = std::make_shared<ui>();
    u->out = out;
    u->owned = std::move(owned);
    u->isSocket = isSocket;
    u->dropWhenFull = dropWhenFull;
    u->bound = bound;
    try {
        u->drainer = std::thread(drainLoop, u.get());
    } catch (const std::system_error& e) {
        return sysErr{"thread", e.code().value()};
    }
    return u;
}

void push(ui& u, std::string line) {
    std::lock_guard g(u.mu);
    if (u.failed) return;
    if (u.dropWhenFull && u.queued + line.size() > u.bound) {
        fail(u);
        return;
    }
    u.queued += line.size();
    u.queue.push_back(std::move(line));
}

}  // namespace

ui::~ui() {
    {
        std::lock_guard g(mu);
        stopping = true;
        work.notify_all();
    }
    if (drainer.joinable()) drainer.join();
}

result<uiRef> makeStdioUI(int out) {
    struct stat st;
    bool isSocket = false;
    if (::fstat(out, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        // Only the front end reads this pipe: no one else depends on its
        // blocking mode.
        int fl = ::fcntl(out, F_GETFL);
        if (fl >= 0) ::fcntl(out, F_SETFL, fl | O_NONBLOCK);
        isSocket = S_ISSOCK(st.st_mode);
    }
    return makeUI(out, fd(), isSocket, false, stdioQueueBound);
}

result<uiRef> makeConnUI(fd conn) {
    int n = conn.get();
    return makeUI(n, std::move(conn), true, true, connQueueBound);
}

void uiQueueRaw(ui& u, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    push(u, std::move(line));
}

void uiQueue(ui& u, std::initializer_list<std::string_view> fields) {
    size_t n = fields.size();
    for (auto f : fields)
        n += f.size();
    std::string line;
    line.reserve(n);
    bool first = true;
    for (auto f : fields) {
        if (!first) line.push_back('\t');
        first = false;
        line.append(f);
    }
    line.push_back('\n');
    push(u, std::move(line));
}

std::string uiDataLine(std::string_view id, std::string_view bytes) {
    std::string line;
    line.reserve(6 + id.size() + (bytes.size() + 2) / 3 * 4 + 1);
    line.append("data\t");
    line.append(id);
    line.push_back('\t');
    b64encodeTo(line, bytes);
    line.push_back('\n');
    return line;
}

void uiQueueLine(ui& u, std::string line) {
    push(u, std::move(line));
}

void uiFlush(ui& u) {
    std::unique_lock g(u.mu);
    if (u.writing || u.queue.empty() || u.failed) return;
    u.writing = true;
    if (writeQueued(u, g) == wrote::blocked) {
        u.handedOff = true;
        u.work.notify_all();
        return;
    }
    endWriting(u);
}

void uiSend(ui& u, std::initializer_list<std::string_view> fields) {
    uiQueue(u, fields);
    uiFlush(u);
}

void uiSendRaw(ui& u, std::string_view text) {
    uiQueueRaw(u, text);
    uiFlush(u);
}

void uiReply(ui& u, std::string_view id, std::string_view payload) {
    uiSend(u, {"reply", id, b64encode(payload)});
}

bool uiWaitRoom(ui& u) {
    if (u.dropWhenFull) return true;
    std::unique_lock g(u.mu);
    return u.changed.wait_for(g, std::chrono::milliseconds(100),
                              [&] { return u.queued <= u.bound || u.failed; });
}

bool uiDrain(ui& u, std::chrono::milliseconds timeout) {
    uiFlush(u);
    std::unique_lock g(u.mu);
    return u.changed.wait_for(g, timeout, [&] {
        return (u.queue.empty() && !u.writing) || u.failed;
    }) && !u.failed;
}

void uiClose(ui& u) {
    {
        std::lock_guard g(u.mu);
        u.stopping = true;
        fail(u);
    }
    if (u.drainer.joinable()) u.drainer.join();
    std::unique_lock g(u.mu);
    // A producer may still be inside a write of its own: the descriptor is
    // closed only after it has seen the failure.
    u.changed.wait(g, [&] { return !u.writing; });
    clearQueue(u);
    u.owned.reset();
}

bool uiFailed(ui& u) {
    std::lock_guard g(u.mu);
    return u.failed;
}
