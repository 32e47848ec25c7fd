#include "screens.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "screen.h"
#include "system.h"

namespace {

using clock_ = std::chrono::steady_clock;

void putNum(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

uint64_t getNum(std::string_view in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= uint64_t(uint8_t(in[at + size_t(i)])) << (8 * i);
    return v;
}

// A model is saved (its snapshot sent to the service as a checkpoint) once a
// second while it changes, and at the latest after this much output, so that
// the ring still holds everything after the last checkpoint.
constexpr int64_t saveEvery = 1 << 20;
constexpr auto saveAfter = std::chrono::seconds(1);

struct model {
    std::unique_ptr<screenModel> screen;
    int64_t taken = 0;       // bytes of output fed since open
    int64_t takenSaved = 0;  // taken at the last checkpoint
    int64_t resizes = 0;     // resizes applied, counted from the service's number at open
    bool changed = false;    // fed or resized since the last checkpoint
    bool touched = false;    // fed since the last answer
    clock_::time_point savedAt = clock_::now();
    std::string title;
};

struct server {
    int sock;
    std::map<uint32_t, model> models;
    std::string out;

    void save(uint32_t id, model& m) {
        const screenModel& s = *m.screen;
        frameAppend(out, frameKind::saved, id,
                    {s.cols(), s.rows(), m.taken, int64_t(s.unsettled()), m.resizes},
                    s.snapshot(scrollbackLimit));
        m.takenSaved = m.taken;
        m.changed = false;
        m.savedAt = clock_::now();
    }

    void handle(frame& f) {
        if (f.kind == frameKind::open) {
            model m;
            int cols = int(f.nums[0]), rows = int(f.nums[1]);
            m.screen = std::make_unique<screenModel>(cols, rows, size_t(f.nums[2]));
            m.resizes = f.nums[3];
            m.screen->feed(f.bytes);
            m.changed = !f.bytes.empty();
            models[f.model] = std::move(m);
            return;
        }
        auto it = models.find(f.model);
        if (it == models.end()) return;
        model& m = it->second;
        switch (f.kind) {
            case frameKind::feed:
                m.screen->feed(f.bytes);
                m.taken += int64_t(f.bytes.size());
                m.changed = m.touched = true;
                if (m.taken - m.takenSaved >= saveEvery) save(f.model, m);
                break;
            case frameKind::resize:
                m.screen->resize(int(f.nums[0]), int(f.nums[1]));
                m.resizes++;
                m.changed = true;
                break;
            case frameKind::shoot:
                frameAppend(
                    out, frameKind::shot, f.model,
                    {f.nums[0], m.screen->cols(), m.screen->rows(), int64_t(m.screen->unsettled())},
                    m.screen->snapshot(size_t(f.nums[1])));
                break;
            case frameKind::save:
                save(f.model, m);
                break;
            case frameKind::close:
                models.erase(it);
                break;
            default:
                break;
        }
    }

    // What the service learns after a batch: how far each model got, new
    // titles, and the checkpoints that are due.
    void answer() {
        auto now = clock_::now();
        for (auto& [id, m] : models) {
            if (std::exchange(m.touched, false)) frameAppend(out, frameKind::taken, id, {m.taken});
            if (m.screen->title() != m.title) {
                m.title = m.screen->title();
                frameAppend(out, frameKind::title, id, {}, m.title);
            }
            if (m.changed && now - m.savedAt >= saveAfter) save(id, m);
        }
    }

    // Milliseconds until the next checkpoint is due, -1 when none waits.
    int nextDue() const {
        int wait = -1;
        auto now = clock_::now();
        for (auto& [id, m] : models) {
            if (!m.changed) continue;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(m.savedAt + saveAfter - now);
            int ms = int(std::max<int64_t>(0, left.count()) + 1);
            if (wait < 0 || ms < wait) wait = ms;
        }
        return wait;
    }

    bool flush() {
        size_t at = 0;
        while (at < out.size()) {
            ssize_t k = ::write(sock, out.data() + at, out.size() - at);
            if (k > 0) {
                at += size_t(k);
                continue;
            }
            if (k < 0 && errno == EINTR) continue;
            return false;
        }
        out.clear();
        return true;
    }
};

}  // namespace

void frameAppend(std::string& out, frameKind kind, uint32_t model,
                 std::initializer_list<int64_t> nums, std::string_view bytes) {
    size_t len = 1 + 4 + 1 + 8 * nums.size() + bytes.size();
    putNum(out, len, 4);
    out.push_back(char(kind));
    putNum(out, model, 4);
    out.push_back(char(nums.size()));
    for (int64_t n : nums)
        putNum(out, uint64_t(n), 8);
    out.append(bytes);
}

std::optional<frame> frameTake(std::string& in, size_t& at, bool& bad) {
    std::string_view rest(in.data() + at, in.size() - at);
    if (rest.size() < 4) return std::nullopt;
    size_t len = getNum(rest, 0, 4);
    if (len < 6 || len > frameLimit) {
        bad = true;
        return std::nullopt;
    }
    if (rest.size() < 4 + len) return std::nullopt;
    frame f;
    f.kind = frameKind(uint8_t(rest[4]));
    f.model = uint32_t(getNum(rest, 5, 4));
    size_t count = uint8_t(rest[9]);
    if (count > 5 || 6 + 8 * count > len) {
        bad = true;
        return std::nullopt;
    }
    for (size_t i = 0; i < count; i++)
        f.nums[i] = int64_t(getNum(rest, 10 + 8 * i, 8));
    size_t head = 10 + 8 * count;
    f.bytes.assign(rest.substr(head, 4 + len - head));
    at += 4 + len;
    return f;
}

namespace {

// Closes every descriptor but the standard ones and keep: a program that
// starts this process while it hands itself over may still have descriptors
// open across exec (terminals, connections), and this process must not keep
// them open.
void closeAllBut(int keep) {
#if OSTREL_HAS_CLOSE_RANGE
    if (::syscall(SYS_close_range, 3u, unsigned(keep) - 1, 0u) == 0 &&
        ::syscall(SYS_close_range, unsigned(keep) + 1, ~0u, 0u) == 0)
        return;
#endif
    long limit = ::sysconf(_SC_OPEN_MAX);
    for (int f = 3; f < limit && f < (1 << 20); f++)
        if (f != keep) ::close(f);
}

}  // namespace

int runScreens(int sock) {
    closeAllBut(sock);
#ifdef __linux__
    // Should memory run short, the kernel ends this process before the service:
    // the service starts it again and loses nothing but screens.
    if (int f = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); f >= 0) {
        (void)!::write(f, "1000", 4);
        ::close(f);
    }
#endif
    server s{sock, {}, {}};
    std::string in;
    char buf[1 << 16];
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        int r = ::poll(&p, 1, s.nextDue());
        if (r < 0 && errno != EINTR) return 1;
        if (r > 0) {
            ssize_t k = ::read(sock, buf, sizeof buf);
            if (k == 0) return 0;
            if (k < 0 && errno != EINTR && errno != EAGAIN) return 1;
            if (k > 0) in.append(buf, size_t(k));
            // Read on while more is waiting, so a flood is taken in large batches.
            while (in.size() < (1u << 20)) {
                k = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
                if (k <= 0) break;
                in.append(buf, size_t(k));
            }
        }
        size_t at = 0;
        bool bad = false;
        while (auto f = frameTake(in, at, bad))
            s.handle(*f);
        if (bad) return 1;
        in.erase(0, at);
        s.answer();
        if (!s.flush()) return 1;
    }
}
