#include "mirror.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <vector>

#include "proc.h"
#include "screen.h"
#include "screens.h"

namespace {

using clock_ = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A model process that has work and says nothing for this long is taken to
// hang, and is ended.
constexpr auto hangTime = 10s;
// Restarts after faults wait longer the more faults came in the last minute.
constexpr auto faultWindow = 60s;
constexpr auto longestPause = 5s;
// Resizes since the last checkpoint beyond which one is asked for.
constexpr size_t resizesKept = 32;

struct request {
    uint64_t id = 0;
    size_t lines = 0;
    int64_t at = 0;  // the stream offset fed when the request reached the model
    std::function<void(mirrorShot)> done;
};

}  // namespace

// The model process and the host's end of its socket. Loop thread only.
struct modelLink {
    eventLoop* loop = nullptr;
    std::string program;
    fd sock;
    pid_t pid = -1;
    std::string out, in;
    std::map<uint32_t, mirror*> mirrors;
    uint32_t nextModel = 1;
    uint64_t nextRequest = 1;
    size_t inFlight = 0;  // snapshot requests not answered yet
    std::deque<clock_::time_point> faults;
    timerId restart = 0, watchdog = 0;
    clock_::time_point heard;
};

struct mirror {
    modelLink* link = nullptr;  // none once the host's link has ended
    uint32_t id = 0;
    std::shared_ptr<ring> out;
    int cols = 0, rows = 0;
    int64_t fed = 0;    // the stream offset fed up to
    int64_t base = 0;   // the stream offset the model in the process started from
    int64_t taken = 0;  // the stream offset the model process has taken up to
    int64_t resizes = 0;
    // The latest checkpoint and the resizes after it, as the ring keeps it;
    // those resizes are numbered from checkpointResizes + 1 on.
    mirrorCheckpoint checkpoint;
    int64_t checkpointResizes = 0;
    std::string title;
    std::vector<std::function<void()>> caughtUp;
    std::deque<request> requests;
    int strikes = 0;      // faults in a row while its output was being parsed
    int64_t suspect = 0;  // fed at the last of them: taken past it, that output was innocent
    bool lost = false;    // given up after faults
    bool live = false;    // has a model in the running model process
    bool saving = false;  // a checkpoint was asked for and has not come
    ~mirror();
};

namespace {

void startProcess(modelLink& l);
void dropProcess(modelLink& l, bool fault);

bool running(const modelLink& l) {
    return l.sock.valid();
}

void flushOut(modelLink& l) {
    while (!l.out.empty()) {
        ssize_t k = ::send(l.sock.get(), l.out.data(), l.out.size(), MSG_NOSIGNAL);
        if (k > 0) {
            l.out.erase(0, size_t(k));
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return dropProcess(l, true);
    }
    l.loop->want(l.sock.get(), onRead | (l.out.empty() ? 0 : onWrite));
}

void sendFrame(modelLink& l, frameKind kind, uint32_t model,
               std::initializer_list<int64_t> nums = {}, std::string_view bytes = {}) {
    bool idle = l.out.empty();
    frameAppend(l.out, kind, model, nums, bytes);
    if (idle) flushOut(l);
}

void answerWithout(modelLink& l, request& r) {
    l.inFlight--;
    l.loop->soon([done = std::move(r.done)] { done(mirrorShot{}); });
}

void wakeWaiters(mirror& m) {
    for (auto& fn : std::exchange(m.caughtUp, {}))
        m.link->loop->soon(std::move(fn));
}

// The first point in what the ring holds from which a model can start
// without reading the middle of a sequence as text: the stream's start, or
// just after the first line feed.
int64_t cleanStart(const ring& r) {
    ringSpan s = spanSince(r, 0);
    if (s.from == 0) return 0;
    if (auto i = s.head.find('\n'); i != std::string_view::npos) return s.from + int64_t(i) + 1;
    if (auto i = s.tail.find('\n'); i != std::string_view::npos)
        return s.from + int64_t(s.head.size() + i) + 1;
    return r.total;
}

void feedRange(mirror& m, int64_t from, int64_t to) {
    if (from >= to) return;
    ringSpan s = spanAt(*m.out, from, to);
    for (std::string_view part : {s.head, s.tail})
        for (size_t i = 0; i < part.size(); i += 65536)
            sendFrame(*m.link, frameKind::feed, m.id, {}, part.substr(i, 65536));
}

// Gives the model process a model for m: from its checkpoint and the ring
// since, with its resizes where they came, or from the ring's clean start.
void rebuild(mirror& m) {
    const ring& r = *m.out;
    int64_t held = ringOldest(r);
    const mirrorCheckpoint& c = m.checkpoint;
    if (c.offset >= 0 && c.offset >= held && c.offset <= m.fed) {
        sendFrame(*m.link, frameKind::open, m.id,
                  {c.cols, c.rows, int64_t(scrollbackLimit), m.checkpointResizes}, c.bytes);
        m.base = c.offset;
        int64_t at = c.offset;
        for (auto& z : c.resizes) {
            int64_t to = std::clamp(z.at, at, m.fed);
            feedRange(m, at, to);
            at = to;
            sendFrame(*m.link, frameKind::resize, m.id, {z.cols, z.rows});
        }
        feedRange(m, at, m.fed);
    } else {
        m.base = cleanStart(r);
        m.checkpoint = {};
        m.checkpointResizes = m.resizes;
        sendFrame(*m.link, frameKind::open, m.id,
                  {m.cols, m.rows, int64_t(scrollbackLimit), m.resizes});
        feedRange(m, m.base, m.fed);
    }
    m.taken = m.base;
    m.live = true;
    for (auto& q : m.requests) {
        q.at = m.fed;
        sendFrame(*m.link, frameKind::shoot, m.id, {int64_t(q.id), int64_t(q.lines)});
    }
}

// The ring keeps m's checkpoint and the resizes since, for a service that
// takes the session over should this one die.
void keepInRing(mirror& m) {
    if (m.checkpoint.offset >= 0) (void)ringKeepScreen(*m.out, m.checkpoint);
}

void giveUp(mirror& m) {
    m.lost = true;
    m.live = false;
    for (auto& q : m.requests)
        answerWithout(*m.link, q);
    m.requests.clear();
    wakeWaiters(m);
}

void received(modelLink& l, frame& f) {
    auto it = l.mirrors.find(f.model);
    if (it == l.mirrors.end() || !it->second->live) return;
    mirror& m = *it->second;
    switch (f.kind) {
        case frameKind::taken:
            m.taken = m.base + f.nums[0];
            if (m.taken >= m.suspect) m.strikes = 0;
            if (m.fed - m.taken < int64_t(mirrorBound)) wakeWaiters(m);
            break;
        case frameKind::shot: {
            if (m.requests.empty() || m.requests.front().id != uint64_t(f.nums[0])) break;
            request q = std::move(m.requests.front());
            m.requests.pop_front();
            l.inFlight--;
            mirrorShot shot{std::move(f.bytes), q.at - f.nums[3], int(f.nums[1]), int(f.nums[2])};
            q.done(std::move(shot));
            break;
        }
        case frameKind::saved: {
            auto& c = m.checkpoint;
            c.cols = int(f.nums[0]);
            c.rows = int(f.nums[1]);
            c.offset = m.base + f.nums[2] - f.nums[3];
            c.bytes = std::move(f.bytes);
            // The resizes the model had applied are in the snapshot.
            auto applied =
                std::clamp<int64_t>(f.nums[4] - m.checkpointResizes, 0, int64_t(c.resizes.size()));
            c.resizes.erase(c.resizes.begin(), c.resizes.begin() + applied);
            m.checkpointResizes = f.nums[4];
            m.saving = false;
            keepInRing(m);
            break;
        }
        case frameKind::title:
            m.title = std::move(f.bytes);
            break;
        default:
            break;
    }
}

// Reads what the model process sent; false when it is gone or broke the format.
bool readFrames(modelLink& l) {
    char buf[65536];
    for (;;) {
        ssize_t k = ::read(l.sock.get(), buf, sizeof buf);
        if (k > 0) {
            l.in.append(buf, size_t(k));
            l.heard = clock_::now();
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    size_t at = 0;
    bool bad = false;
    while (running(l)) {
        auto f = frameTake(l.in, at, bad);
        if (!f) break;
        received(l, *f);
    }
    if (bad) return false;
    if (running(l)) l.in.erase(0, at);
    return true;
}

// Whether the model process owes an answer.
bool owes(const modelLink& l) {
    for (auto& [id, m] : l.mirrors)
        if (m->live && (m->taken < m->fed || !m->requests.empty() || m->saving)) return true;
    return false;
}

void armWatchdog(modelLink& l) {
    l.watchdog = l.loop->after(1s, [&l] {
        l.watchdog = 0;
        if (!running(l)) return;
        if (owes(l) && clock_::now() - l.heard > hangTime) return dropProcess(l, true);
        armWatchdog(l);
    });
}

void startProcess(modelLink& l) {
    if (running(l) || l.restart || l.program.empty() || !l.loop) return;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return dropProcess(l, true);
    fd ours(sv[0]), theirs(sv[1]);
    auto pid = spawnWithDescriptor(l.program, {"--screens", "3"}, theirs.get(), 3);
    if (!pid) return dropProcess(l, true);
    ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
    l.sock = std::move(ours);
    l.pid = *pid;
    l.heard = clock_::now();
    l.loop->watch(l.sock.get(), onRead, [&l](unsigned ready) {
        if ((ready & onRead) && !readFrames(l)) return dropProcess(l, true);
        if (running(l) && (ready & onWrite)) flushOut(l);
    });
    armWatchdog(l);
    // Models that were parsed apart from any fault come back first, so that
    // they have their answers in before a fault that may come again.
    std::vector<mirror*> order;
    for (auto& [id, m] : l.mirrors)
        if (!m->lost) order.push_back(m);
    std::stable_sort(order.begin(), order.end(),
                     [](mirror* a, mirror* b) { return a->strikes < b->strikes; });
    for (mirror* m : order)
        if (running(l)) rebuild(*m);
}

// Ends the model process; after a fault every model that was being parsed
// counts one strike, and the process starts again after a pause.
void dropProcess(modelLink& l, bool fault) {
    if (l.sock.valid()) {
        l.loop->unwatch(l.sock.get());
        l.sock.reset();
    }
    if (l.pid > 0) {
        ::kill(l.pid, SIGKILL);
        while (::waitpid(l.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        l.pid = -1;
    }
    if (l.watchdog) l.loop->cancel(std::exchange(l.watchdog, 0));
    l.out.clear();
    l.in.clear();
    for (auto& [id, m] : l.mirrors) {
        if (fault && m->live && m->taken < m->fed) {
            m->suspect = m->fed;
            if (++m->strikes >= 2) giveUp(*m);
        }
        m->live = false;
        m->saving = false;
        m->taken = m->fed;
        wakeWaiters(*m);
    }
    if (!fault) return;
    auto now = clock_::now();
    l.faults.push_back(now);
    while (!l.faults.empty() && now - l.faults.front() > faultWindow)
        l.faults.pop_front();
    auto pause = std::min<std::chrono::milliseconds>(
        longestPause, 50ms * (1 << std::min<size_t>(l.faults.size(), 10)));
    if (l.restart) return;
    l.restart = l.loop->after(pause, [&l] {
        l.restart = 0;
        bool wanted = std::any_of(l.mirrors.begin(), l.mirrors.end(),
                                  [](auto& e) { return !e.second->lost; });
        if (wanted) startProcess(l);
        // Still not running (it could not be started): whoever waits for a
        // screen is answered without one.
        if (!running(l))
            for (auto& [id, m] : l.mirrors) {
                for (auto& q : m->requests)
                    answerWithout(l, q);
                m->requests.clear();
            }
    });
}

// Makes sure m has a model in a running model process.
void ensureLive(mirror& m) {
    if (m.lost || m.live) return;
    if (!running(*m.link)) return startProcess(*m.link);
    rebuild(m);
}

}  // namespace

mirror::~mirror() {
    if (!link) return;
    modelLink& l = *link;
    l.inFlight -= requests.size();
    // Out of the table first: a failed send drops the process, which must not
    // find this mirror half destroyed.
    l.mirrors.erase(id);
    if (live && running(l)) sendFrame(l, frameKind::close, id);
}

void modelLinkEnd::operator()(modelLink* l) const {
    // The process goes first (no fault: no restart is planned), then the
    // mirrors still held elsewhere learn that no model will come.
    dropProcess(*l, false);
    if (l->restart) l->loop->cancel(std::exchange(l->restart, 0));
    for (auto& [id, m] : l->mirrors) {
        m->lost = true;
        m->link = nullptr;
        m->requests.clear();
    }
    delete l;
}

modelLinkRef modelLinkMake(eventLoop& loop, std::string program) {
    modelLinkRef l(new modelLink);
    l->loop = &loop;
    l->program = std::move(program);
    return l;
}

mirrorRef mirrorStart(modelLink& l, int cols, int rows, std::shared_ptr<ring> out,
                      const mirrorCheckpoint& from) {
    auto m = std::make_shared<mirror>();
    m->link = &l;
    m->id = l.nextModel++;
    m->out = std::move(out);
    m->cols = cols;
    m->rows = rows;
    m->fed = m->taken = m->out->total;
    if (from.offset >= 0 && from.offset <= m->fed) {
        auto& c = m->checkpoint = from;
        std::erase_if(c.resizes, [&](const ringResize& z) { return z.at > m->fed; });
        auto last = c.resizes.empty() ? ringResize{0, c.cols, c.rows} : c.resizes.back();
        if (last.cols != cols || last.rows != rows) c.resizes.push_back({m->fed, cols, rows});
        m->resizes = int64_t(c.resizes.size());
        keepInRing(*m);
    }
    l.mirrors[m->id] = m.get();
    if (l.program.empty()) {
        m->lost = true;
        return m;
    }
    ensureLive(*m);
    return m;
}

void mirrorFeed(mirror& m, std::string_view bytes) {
    m.fed += int64_t(bytes.size());
    if (m.live) {
        sendFrame(*m.link, frameKind::feed, m.id, {}, bytes);
    } else {
        m.taken = m.fed;
        if (m.link) ensureLive(m);
    }
}

void mirrorResize(mirror& m, int cols, int rows) {
    m.cols = cols;
    m.rows = rows;
    m.resizes++;
    m.checkpoint.resizes.push_back({m.fed, cols, rows});
    keepInRing(m);
    if (!m.link) return;
    if (!m.live) return ensureLive(m);
    sendFrame(*m.link, frameKind::resize, m.id, {cols, rows});
    if (m.checkpoint.resizes.size() > resizesKept && !m.saving) {
        m.saving = true;
        sendFrame(*m.link, frameKind::save, m.id);
    }
}

bool mirrorBehind(mirror& m) {
    return m.live && m.fed - m.taken >= int64_t(mirrorBound);
}

void mirrorWhenCaughtUp(mirror& m, std::function<void()> fn) {
    if (mirrorBehind(m) || !m.link)
        m.caughtUp.push_back(std::move(fn));
    else
        m.link->loop->soon(std::move(fn));
}

void mirrorSnapshot(mirror& m, size_t lines, std::function<void(mirrorShot)> done) {
    if (!m.link) return;
    modelLink& l = *m.link;
    l.inFlight++;
    request q{l.nextRequest++, lines, m.fed, std::move(done)};
    if (m.lost) return answerWithout(l, q);
    m.requests.push_back(std::move(q));
    if (m.live)
        sendFrame(l, frameKind::shoot, m.id, {int64_t(m.requests.back().id), int64_t(lines)});
    else
        ensureLive(m);
}

std::string mirrorTitle(mirror& m) {
    return m.title;
}

size_t mirrorSnapshotsInFlight(const modelLink& l) {
    return l.inFlight;
}

void mirrorsHandOver(modelLink& l) {
    if (!running(l)) return;
    for (auto& [id, m] : l.mirrors)
        if (m->live) {
            m->saving = true;
            sendFrame(l, frameKind::save, id);
        }
    auto deadline = clock_::now() + 1s;
    auto waiting = [&] {
        return std::any_of(l.mirrors.begin(), l.mirrors.end(),
                           [](auto& e) { return e.second->live && e.second->saving; });
    };
    while (running(l) && waiting()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_::now());
        if (left.count() <= 0) break;
        pollfd p{l.sock.get(), short(POLLIN | (l.out.empty() ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        if ((p.revents & POLLOUT) && running(l)) flushOut(l);
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && running(l) && !readFrames(l)) break;
    }
    dropProcess(l, false);
}

mirrorCheckpoint mirrorSaved(const mirror& m) {
    const ring& r = *m.out;
    if (m.checkpoint.offset < ringOldest(r)) return {};
    return m.checkpoint;
}

int mirrorProcess(const modelLink& l) {
    return l.pid;
}
