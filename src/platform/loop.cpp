#include "loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "system.h"
#if OSTREL_HAS_EPOLL
#include <sys/epoll.h>
#endif
#if OSTREL_HAS_EVENTFD
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using clock_t_ = std::chrono::steady_clock;

constexpr int maxWorkers = 2;
// A worker with nothing to do for this long ends; the next job starts one again.
constexpr auto workerIdle = std::chrono::seconds(5);
// Readiness taken from the kernel per wait; more waits for the next round.
constexpr int maxEvents = 256;

struct watchEntry {
    int f = -1;
    unsigned interest = 0;
    bool always = false;      // the system cannot watch it: always ready
    bool registered = false;  // in the readiness set; only while interest is not 0
    size_t slot = 0;          // with poll: its place in the set while registered
    ioCallback cb;
};

// A descriptor found ready in a round, by the key of its watch.
struct readyEvent {
    uint64_t key;
    unsigned ready;
};

// The write end of the pipe of the loop that catches signals; -1 while none
// does. Read by the handler, so it must be lock-free.
std::atomic<int> signalWriter{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void onCaught(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    int w = signalWriter.load(std::memory_order_relaxed);
    if (w >= 0) (void)!::write(w, &b, 1);
    errno = saved;
}

int startDetached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return 0;
    } catch (const std::system_error& e) {
        return e.code().value() ? e.code().value() : EAGAIN;
    }
}

}  // namespace

struct loopState {
#if OSTREL_HAS_EPOLL
    fd epoll;
#else
    std::vector<pollfd> pollSet;     // the registered entries, in no order
    std::vector<uint64_t> pollKeys;  // the key of each slot of pollSet
#endif
    fd wakeRead, wakeWrite;  // the same descriptor where eventfd exists
    uint64_t nextKey = 1;
    // A watch has a key of its own, so readiness collected for a descriptor
    // that was unwatched (and perhaps watched again) in the same round finds
    // nothing to call.
    std::unordered_map<uint64_t, std::shared_ptr<watchEntry>> entries;
    std::unordered_map<int, uint64_t> keyOf;
    std::vector<uint64_t> alwaysKeys;  // the entries that are always ready; few
    timerId nextTimer = 1;
    std::map<std::pair<clock_t_::time_point, timerId>, std::function<void()>> timers;
    std::unordered_map<timerId, clock_t_::time_point> timerAt;
    std::vector<std::function<void()>> soon;
    bool stopping = false;

    // Signals caught for this loop: the pipe their handler writes to, what
    // each did before, and the callback.
    fd signalRead, signalWrite;
    std::vector<std::pair<int, struct sigaction>> signalsBefore;
    std::function<void(int)> onSignal;

    std::mutex postMu;
    std::vector<std::function<void()>> posted;  // guarded by postMu
    bool woken = false;                         // guarded by postMu

    threadStart start;
    std::mutex workMu;
    std::condition_variable workCv;    // a job, the end, or a worker that ended
    std::deque<workJob> jobs;          // guarded by workMu
    int workers = 0, idleWorkers = 0;  // guarded by workMu
    bool workersEnd = false;           // guarded by workMu
    size_t inFlight = 0;               // jobs whose continuation has not run; loop thread only

    void wake();
    void drainWake();
    void runPosted();
    void readSignals();
    void runTimers();
    int timeoutMs();
    bool setInterest(uint64_t key, watchEntry& e, unsigned interest);
    void unregister(watchEntry& e);
    bool collect(int timeout, std::vector<readyEvent>& ready);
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

// One signal per read: after a stop, the rest stay in the pipe for the next run.
void loopState::readSignals() {
    unsigned char b;
    while (!stopping && ::read(signalRead.get(), &b, 1) == 1)
        onSignal(int(b));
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
    for (uint64_t key : alwaysKeys)
        if (entries.at(key)->interest) return 0;
    if (timers.empty()) return -1;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first.first - clock_t_::now());
    return left.count() <= 0 ? 0 : int(std::min<int64_t>(int64_t(left.count()), 60000));
}

// Puts the entry's interest into the readiness set. A descriptor with no
// interest is taken out: a hang-up is reported whatever the interest, and
// would wake the loop again and again. One the system cannot watch joins the
// always-ready entries. False when the system refuses it otherwise.
bool loopState::setInterest(uint64_t key, watchEntry& e, unsigned interest) {
    e.interest = interest;
    if (e.always) return true;
    if (interest == 0) {
        unregister(e);
        return true;
    }
#if OSTREL_HAS_EPOLL
    epoll_event ev{};
    ev.events = (interest & onRead ? uint32_t(EPOLLIN | EPOLLRDHUP) : 0u) |
                (interest & onWrite ? uint32_t(EPOLLOUT) : 0u);
    ev.data.u64 = key;
    if (::epoll_ctl(epoll.get(), e.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, e.f, &ev) == 0) {
        e.registered = true;
        return true;
    }
    if (errno != EPERM) return false;
    e.always = true;
    alwaysKeys.push_back(key);
    return true;
#else
    // poll takes any descriptor; it reports a regular file ready at once.
    short events = short((interest & onRead ? POLLIN : 0) | (interest & onWrite ? POLLOUT : 0));
    if (!e.registered) {
        e.slot = pollSet.size();
        pollSet.push_back({e.f, events, 0});
        pollKeys.push_back(key);
        e.registered = true;
    }
    pollSet[e.slot].events = events;
    return true;
#endif
}

void loopState::unregister(watchEntry& e) {
    if (!e.registered) return;
    e.registered = false;
#if OSTREL_HAS_EPOLL
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, e.f, nullptr);
#else
    // The last slot moves into the one freed.
    size_t last = pollSet.size() - 1;
    if (e.slot != last) {
        pollSet[e.slot] = pollSet[last];
        pollKeys[e.slot] = pollKeys[last];
        entries.at(pollKeys[e.slot])->slot = e.slot;
    }
    pollSet.pop_back();
    pollKeys.pop_back();
#endif
}

// Waits up to timeout ms (-1: without end) and adds what the system found
// ready to ready. False when the wait itself failed.
bool loopState::collect(int timeout, std::vector<readyEvent>& ready) {
#if OSTREL_HAS_EPOLL
    epoll_event evs[maxEvents];
    int n = ::epoll_wait(epoll.get(), evs, maxEvents, timeout);
    if (n < 0) return errno == EINTR;
    for (int i = 0; i < n; i++) {
        unsigned r = 0;
        if (evs[i].events & (EPOLLIN | EPOLLRDHUP)) r |= onRead;
        if (evs[i].events & EPOLLOUT) r |= onWrite;
        if (evs[i].events & (EPOLLERR | EPOLLHUP)) r |= onRead | onWrite;
        ready.push_back({evs[i].data.u64, r});
    }
#else
    int n = ::poll(pollSet.data(), nfds_t(pollSet.size()), timeout);
    if (n < 0) return errno == EINTR;
    for (size_t i = 0; n > 0 && i < pollSet.size(); i++) {
        short r = pollSet[i].revents;
        if (!r) continue;
        n--;
        unsigned bits = 0;
        if (r & POLLIN) bits |= onRead;
        if (r & POLLOUT) bits |= onWrite;
        if (r & (POLLERR | POLLHUP | POLLNVAL)) bits |= onRead | onWrite;
        ready.push_back({pollKeys[i], bits});
    }
#endif
    return true;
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
        std::function<void()> then = job();
        if (then) owner->post(std::move(then));
        job = nullptr;
        g.lock();
    }
    workers--;
    workCv.notify_all();
}

result<std::unique_ptr<eventLoop>> eventLoop::make(threadStart start) {
    std::unique_ptr<eventLoop> l(new eventLoop());
    l->s_ = std::make_unique<loopState>();
    auto& s = *l->s_;
    s.start = start ? std::move(start) : threadStart(startDetached);
#if OSTREL_HAS_EPOLL
    int e = ::epoll_create1(EPOLL_CLOEXEC);
    if (e < 0) return lastErr("epoll_create1");
    s.epoll = fd(e);
#endif
#if OSTREL_HAS_EVENTFD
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
    if (s_->signalWrite.valid()) {
        for (auto& [sig, before] : s_->signalsBefore)
            ::sigaction(sig, &before, nullptr);
        signalWriter.store(-1);
    }
    // The workers run apart; they refer to the loop until they end.
    std::unique_lock g(s_->workMu);
    s_->workersEnd = true;
    s_->workCv.notify_all();
    s_->workCv.wait(g, [&] { return s_->workers == 0; });
}

bool eventLoop::watch(int f, unsigned interest, ioCallback cb) {
    unwatch(f);
    auto e = std::make_shared<watchEntry>();
    e->f = f;
    e->cb = std::move(cb);
    uint64_t key = s_->nextKey++;
    if (!s_->setInterest(key, *e, interest)) return false;
    s_->entries.emplace(key, std::move(e));
    s_->keyOf[f] = key;
    return true;
}

void eventLoop::want(int f, unsigned interest) {
    auto k = s_->keyOf.find(f);
    if (k == s_->keyOf.end()) return;
    auto& e = *s_->entries.at(k->second);
    if (e.interest == interest) return;
    (void)s_->setInterest(k->second, e, interest);
}

void eventLoop::unwatch(int f) {
    auto k = s_->keyOf.find(f);
    if (k == s_->keyOf.end()) return;
    uint64_t key = k->second;
    auto it = s_->entries.find(key);
    s_->unregister(*it->second);
    if (it->second->always) std::erase(s_->alwaysKeys, key);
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

void eventLoop::work(workJob job, std::function<void(std::string_view why)> failed) {
    auto& s = *s_;
    // Counted until its continuation has run on the loop, so workInFlight
    // tells when no reply is still on its way.
    s.inFlight++;
    workJob counted = [this, job = std::move(job)]() -> std::function<void()> {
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
    int refused = 0;
    bool queued = false;
    {
        std::lock_guard g(s.workMu);
        if (s.idleWorkers == 0 && s.workers < maxWorkers) {
            refused = s.start([this] { s_->workerLoop(this); });
            if (refused == 0) s.workers++;
        }
        // A worker that exists takes the job in its turn.
        if (refused == 0 || s.workers > 0) {
            s.jobs.push_back(std::move(counted));
            s.workCv.notify_one();
            queued = true;
        }
    }
    if (refused == 0) return;
    std::fprintf(stderr, "ostrel-host: cannot start a worker thread: %s; %s\n",
                 errText(refused).c_str(),
                 queued   ? "the job waits for a busy worker"
                 : failed ? "the job is answered as failed"
                          : "the job runs on the event loop");
    if (queued) return;
    if (failed) {
        soon([this, failed = std::move(failed),
              why = "cannot start a worker thread: " + errText(refused)] {
            s_->inFlight--;
            failed(why);
        });
    } else {
        soon([counted = std::move(counted)] { counted()(); });
    }
}

bool eventLoop::catchSignals(std::initializer_list<int> sigs, std::function<void(int sig)> cb) {
    auto& s = *s_;
    if (s.signalWrite.valid()) return false;
    auto p = makePipe();
    if (!p) return false;
    for (int f : {p->first.get(), p->second.get()})
        ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);
    int none = -1;
    if (!signalWriter.compare_exchange_strong(none, p->second.get())) return false;
    auto* st = &s;
    if (!watch(p->first.get(), onRead, [st](unsigned) { st->readSignals(); })) {
        signalWriter.store(-1);
        return false;
    }
    s.signalRead = std::move(p->first);
    s.signalWrite = std::move(p->second);
    s.onSignal = std::move(cb);
    struct sigaction sa {};
    sa.sa_handler = onCaught;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : sigs) {
        struct sigaction before {};
        if (::sigaction(sig, &sa, &before) == 0) s.signalsBefore.emplace_back(sig, before);
    }
    return true;
}

size_t eventLoop::workInFlight() const {
    return s_->inFlight;
}

void eventLoop::stop() {
    s_->stopping = true;
}

void eventLoop::run() {
    auto& s = *s_;
    std::vector<readyEvent> ready;
    while (!s.stopping) {
        ready.clear();
        if (!s.collect(s.timeoutMs(), ready)) break;
        // What the system cannot watch is offered every round; dispatch
        // passes it on only while it is wanted.
        for (uint64_t key : s.alwaysKeys)
            ready.push_back({key, onRead | onWrite});
        for (auto& r : ready) {
            if (s.stopping) break;
            s.dispatch(r.key, r.ready);
        }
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
