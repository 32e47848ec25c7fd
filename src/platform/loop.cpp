#include "loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using clock_t_ = std::chrono::steady_clock;

constexpr int maxWorkers = 2;
// A worker with nothing to do for this long ends; the next job starts one again.
constexpr auto workerIdle = std::chrono::seconds(5);

struct watchEntry {
    int f = -1;
    unsigned interest = 0;
    bool always = false;      // the system cannot watch it: always ready
    bool registered = false;  // in the kernel's set; only while interest is not 0
    ioCallback cb;
};

}  // namespace

struct loopState {
#if defined(__linux__)
    fd epoll;
#endif
    fd wakeRead, wakeWrite;  // the same descriptor where eventfd exists
    uint64_t nextKey = 1;
    std::unordered_map<uint64_t, std::shared_ptr<watchEntry>> entries;
    std::unordered_map<int, uint64_t> keyOf;
    timerId nextTimer = 1;
    std::map<std::pair<clock_t_::time_point, timerId>, std::function<void()>> timers;
    std::unordered_map<timerId, clock_t_::time_point> timerAt;
    std::vector<std::function<void()>> soon;
    bool stopping = false;

    std::mutex postMu;
    std::vector<std::function<void()>> posted;  // guarded by postMu
    bool woken = false;                         // guarded by postMu

    std::mutex workMu;
    std::condition_variable workCv;  // a job, the end, or a worker that ended
    std::deque<std::function<std::function<void()>()>> jobs;  // guarded by workMu
    int workers = 0, idleWorkers = 0;                         // guarded by workMu
    bool workersEnd = false;                                  // guarded by workMu
    size_t inFlight = 0;  // jobs whose continuation has not run; loop thread only

    void wake();
    void drainWake();
    void runPosted();
    void runTimers();
    int timeoutMs();
    void dispatch(uint64_t key, unsigned ready);
    void workerLoop(eventLoop* owner);
};

void loopState::wake() {
    uint64_t one = 1;
    (void)!::write(wakeWrite.get(), &one, sizeof one);
}

void loopState::drainWake() {
    char buf[64];
    while (::read(wakeRead.get(), buf, sizeof buf) > 0) {
    }
}

void loopState::runPosted() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard g(postMu);
        batch.swap(posted);
        woken = false;
    }
    for (auto& fn : batch)
        fn();
}

void loopState::runTimers() {
    auto now = clock_t_::now();
    while (!timers.empty() && timers.begin()->first.first <= now && !stopping) {
        auto it = timers.begin();
        auto fn = std::move(it->second);
        timerAt.erase(it->first.second);
        timers.erase(it);
        fn();
    }
}

int loopState::timeoutMs() {
    if (!soon.empty()) return 0;
    {
        std::lock_guard g(postMu);
        if (!posted.empty()) return 0;
    }
    for (auto& [key, e] : entries)
        if (e->always && e->interest) return 0;
    if (timers.empty()) return -1;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first.first - clock_t_::now());
    return left.count() <= 0 ? 0 : int(std::min<int64_t>(int64_t(left.count()), 60000));
}

void loopState::dispatch(uint64_t key, unsigned ready) {
    auto it = entries.find(key);
    if (it == entries.end()) return;
    // Held for the call: the callback may unwatch its own descriptor.
    std::shared_ptr<watchEntry> e = it->second;
    ready &= e->interest;
    if (ready) e->cb(ready);
}

void loopState::workerLoop(eventLoop* owner) {
    std::unique_lock g(workMu);
    for (;;) {
        idleWorkers++;
        bool got = workCv.wait_for(g, workerIdle, [&] { return workersEnd || !jobs.empty(); });
        idleWorkers--;
        if (workersEnd || !got) break;
        auto job = std::move(jobs.front());
        jobs.pop_front();
        g.unlock();
        std::function<void()> then;
        try {
            then = job();
        } catch (...) {
            then = nullptr;
        }
        if (then) owner->post(std::move(then));
        job = nullptr;
        g.lock();
    }
    workers--;
    workCv.notify_all();
}

#if defined(__linux__)
namespace {

// Puts the entry's interest into the kernel's set. A descriptor with no
// interest is taken out: a hang-up is reported whatever the interest, and
// would wake the loop again and again.
bool registerEntry(int epoll, watchEntry& e, uint64_t key) {
    if (e.always) return true;
    if (e.interest == 0) {
        if (e.registered) ::epoll_ctl(epoll, EPOLL_CTL_DEL, e.f, nullptr);
        e.registered = false;
        return true;
    }
    epoll_event ev{};
    ev.events = (e.interest & onRead ? uint32_t(EPOLLIN | EPOLLRDHUP) : 0u) |
                (e.interest & onWrite ? uint32_t(EPOLLOUT) : 0u);
    ev.data.u64 = key;
    if (::epoll_ctl(epoll, e.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, e.f, &ev) == 0) {
        e.registered = true;
        return true;
    }
    if (errno != EPERM) return false;
    e.always = true;
    return true;
}

}  // namespace
#endif

result<std::unique_ptr<eventLoop>> eventLoop::make() {
    std::unique_ptr<eventLoop> l(new eventLoop());
    l->s_ = std::make_unique<loopState>();
    auto& s = *l->s_;
#if defined(__linux__)
    int e = ::epoll_create1(EPOLL_CLOEXEC);
    if (e < 0) return lastErr("epoll_create1");
    s.epoll = fd(e);
    int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w < 0) return lastErr("eventfd");
    s.wakeRead = fd(w);
    s.wakeWrite = fd(::fcntl(w, F_DUPFD_CLOEXEC, 0));
    if (!s.wakeWrite.valid()) return lastErr("fcntl");
#else
    auto p = makePipe();
    if (!p) return p.error();
    s.wakeRead = std::move(p->first);
    s.wakeWrite = std::move(p->second);
    for (int f : {s.wakeRead.get(), s.wakeWrite.get()})
        ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);
#endif
    auto* st = &s;
    if (!l->watch(s.wakeRead.get(), onRead, [st](unsigned) { st->drainWake(); }))
        return lastErr("watch");
    return l;
}

eventLoop::~eventLoop() {
    // The workers are detached; they refer to the loop until they end.
    std::unique_lock g(s_->workMu);
    s_->workersEnd = true;
    s_->workCv.notify_all();
    s_->workCv.wait(g, [&] { return s_->workers == 0; });
}

bool eventLoop::watch(int f, unsigned interest, ioCallback cb) {
    unwatch(f);
    auto e = std::make_shared<watchEntry>();
    e->f = f;
    e->interest = interest;
    e->cb = std::move(cb);
    uint64_t key = s_->nextKey++;
#if defined(__linux__)
    if (!registerEntry(s_->epoll.get(), *e, key)) return false;
#endif
    s_->entries.emplace(key, std::move(e));
    s_->keyOf[f] = key;
    return true;
}

void eventLoop::want(int f, unsigned interest) {
    auto k = s_->keyOf.find(f);
    if (k == s_->keyOf.end()) return;
    auto& e = *s_->entries.at(k->second);
    if (e.interest == interest) return;
    e.interest = interest;
#if defined(__linux__)
    (void)registerEntry(s_->epoll.get(), e, k->second);
#endif
}

void eventLoop::unwatch(int f) {
    auto k = s_->keyOf.find(f);
    if (k == s_->keyOf.end()) return;
    auto it = s_->entries.find(k->second);
#if defined(__linux__)
    if (it->second->registered) ::epoll_ctl(s_->epoll.get(), EPOLL_CTL_DEL, f, nullptr);
#endif
    s_->entries.erase(it);
    s_->keyOf.erase(k);
}

timerId eventLoop::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    timerId id = s_->nextTimer++;
    auto at = clock_t_::now() + delay;
    s_->timers.emplace(std::pair{at, id}, std::move(fn));
    s_->timerAt.emplace(id, at);
    return id;
}

void eventLoop::cancel(timerId id) {
    auto it = s_->timerAt.find(id);
    if (it == s_->timerAt.end()) return;
    s_->timers.erase({it->second, id});
    s_->timerAt.erase(it);
}

void eventLoop::soon(std::function<void()> fn) {
    s_->soon.push_back(std::move(fn));
}

void eventLoop::post(std::function<void()> fn) {
    bool wakeNow;
    {
        std::lock_guard g(s_->postMu);
        s_->posted.push_back(std::move(fn));
        wakeNow = !s_->woken;
        s_->woken = true;
    }
    if (wakeNow) s_->wake();
}

void eventLoop::work(std::function<std::function<void()>()> job) {
    // Counted until its continuation has run on the loop, so workInFlight
    // tells when no reply is still on its way.
    s_->inFlight++;
    auto counted = [this, job = std::move(job)]() -> std::function<void()> {
        std::function<void()> then;
        try {
            then = job();
        } catch (...) {
            then = nullptr;
        }
        return [this, then = std::move(then)] {
            s_->inFlight--;
            if (then) then();
        };
    };
    std::lock_guard g(s_->workMu);
    s_->jobs.push_back(std::move(counted));
    if (s_->idleWorkers == 0 && s_->workers < maxWorkers) {
        try {
            std::thread([this] { s_->workerLoop(this); }).detach();
            s_->workers++;
        } catch (const std::system_error&) {
            // The workers that exist take the job in turn.
        }
    }
    s_->workCv.notify_one();
}

size_t eventLoop::workInFlight() const {
    return s_->inFlight;
}

void eventLoop::stop() {
    s_->stopping = true;
}

void eventLoop::run() {
    auto& s = *s_;
    std::vector<uint64_t> alwaysReady;
    while (!s.stopping) {
        int timeout = s.timeoutMs();
#if defined(__linux__)
        epoll_event evs[256];
        int n = ::epoll_wait(s.epoll.get(), evs, 256, timeout);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n && !s.stopping; i++) {
            unsigned ready = 0;
            if (evs[i].events & (EPOLLIN | EPOLLRDHUP)) ready |= onRead;
            if (evs[i].events & EPOLLOUT) ready |= onWrite;
            if (evs[i].events & (EPOLLERR | EPOLLHUP)) ready |= onRead | onWrite;
            s.dispatch(evs[i].data.u64, ready);
        }
#else
        std::vector<pollfd> pfds;
        std::vector<uint64_t> keys;
        for (auto& [key, e] : s.entries) {
            if (e->always || !e->interest) continue;
            short want =
                short((e->interest & onRead ? POLLIN : 0) | (e->interest & onWrite ? POLLOUT : 0));
            pfds.push_back({e->f, want, 0});
            keys.push_back(key);
        }
        int n = ::poll(pfds.data(), nfds_t(pfds.size()), timeout);
        if (n < 0 && errno != EINTR) break;
        for (size_t i = 0; n > 0 && i < pfds.size() && !s.stopping; i++) {
            short r = pfds[i].revents;
            if (!r) continue;
            unsigned ready = 0;
            if (r & POLLIN) ready |= onRead;
            if (r & POLLOUT) ready |= onWrite;
            if (r & (POLLERR | POLLHUP | POLLNVAL)) ready |= onRead | onWrite;
            s.dispatch(keys[i], ready);
        }
#endif
        alwaysReady.clear();
        for (auto& [key, e] : s.entries)
            if (e->always && e->interest) alwaysReady.push_back(key);
        for (uint64_t key : alwaysReady)
            if (!s.stopping) s.dispatch(key, onRead | onWrite);
        if (!s.stopping) s.runTimers();
        if (!s.stopping) s.runPosted();
        // Work asked for meanwhile may ask for more; it runs in this round.
        while (!s.soon.empty() && !s.stopping) {
            auto batch = std::move(s.soon);
            s.soon.clear();
            for (auto& fn : batch)
                fn();
        }
    }
    s.stopping = false;
}
