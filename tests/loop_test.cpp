// The event loop on its own: readiness of pipes, regular files and hung-up
// descriptors; watches changed and removed from inside callbacks; timers;
// soon and post; signals caught through the loop; worker jobs, including a
// job whose worker thread the system refuses.
#include "loop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<eventLoop> makeLoop(threadStart start = nullptr) {
    auto l = eventLoop::make(std::move(start));
    if (!l) ADD_FAILURE() << l.error().text();
    return l ? std::move(*l) : nullptr;
}

// Ends run after a bound, so a loop that would wait for ever fails the test.
struct guard {
    bool fired = false;
    explicit guard(eventLoop& l, th::ms bound = th::slack(5000ms)) {
        l.after(bound, [this, &l] {
            fired = true;
            l.stop();
        });
    }
};

struct pipeEnds {
    fd r, w;
};
pipeEnds makePipeEnds() {
    auto p = makePipe();
    if (!p) ADD_FAILURE() << p.error().text();
    for (int f : {p->first.get(), p->second.get()})
        ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);
    return {std::move(p->first), std::move(p->second)};
}

void put(const fd& w, const std::string& s = "x") {
    ASSERT_EQ(::write(w.get(), s.data(), s.size()), ssize_t(s.size()));
}

void drain(int f) {
    char buf[256];
    while (::read(f, buf, sizeof buf) > 0) {
    }
}

// A regular file with some bytes in it.
fd regularFile(const th::tempDir& dir) {
    auto f = openFile(dir.path() + "/file", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (!f) ADD_FAILURE() << f.error().text();
    (void)!::write(f->get(), "abc", 3);
    return std::move(*f);
}

// ---- descriptors ----

TEST(Loop, APipeIsReportedWhenReadableAndOnlyForWhatIsWanted) {
    auto l = makeLoop();
    auto p = makePipeEnds();
    std::vector<unsigned> seen;
    guard g(*l);
    ASSERT_TRUE(l->watch(p.r.get(), onRead, [&](unsigned ready) {
        seen.push_back(ready);
        drain(p.r.get());
        l->stop();
    }));
    // The write end is always writable but nothing asks for it.
    ASSERT_TRUE(l->watch(p.w.get(), 0, [&](unsigned) { ADD_FAILURE() << "write end called"; }));
    put(p.w);
    l->run();
    EXPECT_FALSE(g.fired);
    EXPECT_EQ(seen, std::vector<unsigned>{onRead});

    // Interest in writing alone reports writing, and only to the new callback.
    seen.clear();
    l->watch(p.w.get(), onWrite, [&](unsigned ready) {
        seen.push_back(ready);
        l->want(p.w.get(), 0);
        l->stop();
    });
    l->run();
    EXPECT_EQ(seen, std::vector<unsigned>{onWrite});
}

TEST(Loop, AHangUpIsReportedAsReadableAndFallsSilentWithoutInterest) {
    auto l = makeLoop();
    auto p = makePipeEnds();
    p.w.reset();
    int calls = 0;
    unsigned got = 0;
    l->watch(p.r.get(), onRead, [&](unsigned ready) {
        calls++;
        got = ready;
        // Hung up for good: without interest it must not wake the loop again.
        l->want(p.r.get(), 0);
    });
    guard g(*l, 100ms);
    l->run();
    EXPECT_TRUE(g.fired);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, onRead);  // the write half is masked off: nobody asked for it
}

// Descriptors the system cannot watch count as always ready, in every round,
// for the bits wanted; the loop does not wait while one is wanted, and waits
// as usual once none is.
TEST(Loop, DescriptorsTheSystemCannotWatchAreAlwaysReady) {
    th::tempDir dir;
    struct alwaysCase {
        const char* name;
        std::function<fd()> open;
        bool wantLater;  // watched with no interest first, then wanted
    };
    const alwaysCase cases[] = {
        {"regular file", [&] { return regularFile(dir); }, false},
        {"regular file wanted after a silent watch", [&] { return regularFile(dir); }, true},
        {"/dev/null",
         [] {
             auto f = openFile("/dev/null", O_RDWR);
             return f ? std::move(*f) : fd();
         },
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = makeLoop();
        fd f = c.open();
        ASSERT_TRUE(f.valid());
        std::vector<unsigned> seen;
        ASSERT_TRUE(l->watch(f.get(), c.wantLater ? 0 : onRead, [&](unsigned ready) {
            seen.push_back(ready);
            if (seen.size() == 3) l->want(f.get(), onWrite);
            if (seen.size() == 5) l->stop();
        }));
        if (c.wantLater) l->want(f.get(), onRead);
        guard g(*l);
        l->run();
        EXPECT_FALSE(g.fired);
        EXPECT_EQ(seen, (std::vector<unsigned>{onRead, onRead, onRead, onWrite, onWrite}));

        // Unwanted, it is not called and the loop waits for its timer.
        l->want(f.get(), 0);
        seen.clear();
        auto start = std::chrono::steady_clock::now();
        guard quiet(*l, 50ms);
        l->run();
        EXPECT_TRUE(quiet.fired);
        EXPECT_TRUE(seen.empty());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
        l->unwatch(f.get());
    }
}

// Whichever of two ready descriptors is called first unwatches the other: the
// other's readiness, already collected in that round, must not reach it.
TEST(Loop, AnUnwatchInsideACallbackHoldsForTheRestOfTheRound) {
    th::tempDir dir;
    struct pairCase {
        const char* name;
        bool firstIsFile, secondIsFile;
    };
    const pairCase cases[] = {
        {"two pipes", false, false},
        {"a pipe and a regular file", false, true},
        {"two regular files", true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = makeLoop();
        std::vector<pipeEnds> pipes;
        std::vector<fd> files;
        int f[2];
        for (int i = 0; i < 2; i++) {
            bool file = i == 0 ? c.firstIsFile : c.secondIsFile;
            if (file) {
                auto o = openFile(dir.path() + "/f" + std::to_string(i), O_RDWR | O_CREAT, 0600);
                ASSERT_TRUE(o.ok());
                files.push_back(std::move(*o));
                f[i] = files.back().get();
            } else {
                pipes.push_back(makePipeEnds());
                put(pipes.back().w);
                f[i] = pipes.back().r.get();
            }
        }
        int calls[2] = {0, 0};
        for (int i = 0; i < 2; i++) {
            l->watch(f[i], onRead, [&, i](unsigned) {
                calls[i]++;
                l->unwatch(f[1 - i]);
                l->unwatch(f[i]);
                l->soon([&] { l->stop(); });
            });
        }
        guard g(*l);
        l->run();
        EXPECT_FALSE(g.fired);
        EXPECT_EQ(calls[0] + calls[1], 1);
    }
}

// Whichever of two ready pipes is called first unwatches the other, closes it
// and puts a fresh empty pipe under the same descriptor number, watched anew
// (as when a descriptor is closed and its number reused): the readiness
// collected for the old pipe in that round must not reach the new watch.
TEST(Loop, AWatchRenewedInsideARoundStartsAfresh) {
    auto l = makeLoop();
    pipeEnds p[2] = {makePipeEnds(), makePipeEnds()};
    put(p[0].w);
    put(p[1].w);
    std::vector<int> calls;
    int freshCalls = 0;
    pipeEnds fresh;
    for (int i = 0; i < 2; i++) {
        l->watch(p[i].r.get(), onRead, [&, i](unsigned) {
            calls.push_back(i);
            drain(p[i].r.get());
            int other = p[1 - i].r.get();
            l->unwatch(other);
            fresh = makePipeEnds();
            ASSERT_EQ(::dup3(fresh.r.get(), other, O_CLOEXEC), other);
            l->watch(other, onRead, [&](unsigned) { freshCalls++; });
        });
    }
    guard g(*l, 100ms);
    l->run();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(freshCalls, 0);
    // The new watch works: its own data reaches it.
    put(fresh.w);
    guard again(*l, 100ms);
    l->run();
    EXPECT_GE(freshCalls, 1);
}

// Many watches, half of them removed in a scattered order: each write reaches
// exactly the callback of its own descriptor.
TEST(Loop, ManyWatchesEachReachTheirOwnCallback) {
    auto l = makeLoop();
    constexpr int n = 300;
    std::vector<pipeEnds> pipes;
    std::vector<int> calledBy;
    for (int i = 0; i < n; i++) {
        pipes.push_back(makePipeEnds());
        l->watch(pipes.back().r.get(), onRead, [&, i](unsigned) {
            calledBy.push_back(i);
            drain(pipes[size_t(i)].r.get());
            l->soon([&] { l->stop(); });
        });
    }
    for (int i = 0; i < n; i += 2)
        l->unwatch(pipes[size_t((i * 7) % n)].r.get());
    std::set<int> left;
    for (int i = 0; i < n; i++)
        left.insert(i);
    for (int i = 0; i < n; i += 2)
        left.erase((i * 7) % n);
    guard g(*l);
    for (int i = 0; i < n; i++) {
        calledBy.clear();
        // An unwatched pipe keeps its byte: were it still watched, a later
        // round would call it.
        put(pipes[size_t(i)].w);
        if (!left.count(i)) continue;
        l->run();
        ASSERT_FALSE(g.fired) << "pipe " << i;
        EXPECT_EQ(calledBy, std::vector<int>{i});
    }
}

// ---- timers, soon, post, stop ----

TEST(Loop, TimersRunInDeadlineOrderAndCancelledOnesNever) {
    auto l = makeLoop();
    using clk = std::chrono::steady_clock;
    std::vector<std::string> ran;
    // Each timer's deadline lies between the clock read before and after it
    // was set, plus its delay. Of two timers whose spans do not overlap, the
    // earlier must run first; a test thread held up on a loaded machine
    // widens a span or moves it, and never makes that wrong.
    struct span {
        clk::time_point from, to;
    };
    std::map<std::string, span> due;
    auto set = [&](const std::string& name, th::ms delay, std::function<void()> fn) {
        auto before = clk::now();
        timerId id = l->after(delay, std::move(fn));
        due[name] = {before + delay, clk::now() + delay};
        return id;
    };
    set("30", 30ms, [&] {
        ran.push_back("30");
        // One more round, so that whatever came due before it runs first.
        l->after(0ms, [&] { l->stop(); });
    });
    set("10", 10ms, [&] { ran.push_back("10"); });
    timerId late = set("20", 20ms, [&] { ran.push_back("20, cancelled by 5"); });
    timerId never = set("1", 1ms, [&] { ran.push_back("1, cancelled at once"); });
    l->cancel(never);
    l->cancel(never);   // twice: ignored
    l->cancel(999999);  // unknown: ignored
    set("5", 5ms, [&] {
        ran.push_back("5");
        l->cancel(late);
        set("0 from 5", 0ms, [&] { ran.push_back("0 from 5"); });
    });
    guard g(*l);
    l->run();
    EXPECT_FALSE(g.fired);
    auto at = [&](const char* name) {
        return std::find(ran.begin(), ran.end(), name) - ran.begin();
    };
    ASSERT_EQ(ran.size(), 4u) << ::testing::PrintToString(ran);
    // The timer set by 5 runs after it.
    EXPECT_LT(at("5"), at("0 from 5"));
    for (size_t i = 0; i < ran.size(); i++)
        for (size_t j = i + 1; j < ran.size(); j++)
            EXPECT_FALSE(due[ran[j]].to < due[ran[i]].from)
                << ran[j] << " was due before " << ran[i] << " and ran after it";
}

TEST(Loop, SoonRunsAtTheEndOfTheRoundAndMayAskForMore) {
    auto l = makeLoop();
    auto p = makePipeEnds();
    std::vector<std::string> ran;
    l->watch(p.r.get(), onRead, [&](unsigned) {
        drain(p.r.get());
        ran.push_back("callback");
        l->soon([&] {
            ran.push_back("soon");
            l->soon([&] {
                ran.push_back("soon from soon");
                l->stop();
            });
        });
        ran.push_back("callback ends");
    });
    put(p.w);
    // No timer but the guard: a soon that waited for another wake-up would
    // leave the loop blocked until it.
    guard g(*l);
    l->run();
    EXPECT_FALSE(g.fired);
    EXPECT_EQ(ran,
              (std::vector<std::string>{"callback", "callback ends", "soon", "soon from soon"}));
}

TEST(Loop, PostFromAnotherThreadWakesAWaitingLoopAndKeepsOrder) {
    auto l = makeLoop();
    std::vector<int> got;
    std::thread::id ranOn;
    guard g(*l);
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);  // the loop is waiting by now, most likely
        for (int i = 0; i < 100; i++)
            l->post([&, i] {
                got.push_back(i);
                ranOn = std::this_thread::get_id();
                if (i == 99) l->stop();
            });
    });
    l->run();
    poster.join();
    EXPECT_FALSE(g.fired);
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(got[size_t(i)], i);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Loop, StopEndsTheRunAndALaterRunGoesOn) {
    auto l = makeLoop();
    l->stop();
    l->run();  // at once: stopped before
    int rounds = 0;
    std::function<void()> tick = [&] {
        if (++rounds % 3 == 0) l->stop();
        l->after(0ms, tick);
    };
    l->after(0ms, tick);
    guard g(*l);
    l->run();
    EXPECT_EQ(rounds, 3);
    l->run();
    EXPECT_EQ(rounds, 6);
    EXPECT_FALSE(g.fired);
}

// ---- signals ----

std::atomic<int> usr2Before{0};
void countUsr2(int) {
    usr2Before++;
}

void setDisposition(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

void (*dispositionOf(int sig))(int) {
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

// Signals reach the callback on the loop's thread, one by one in the order
// they came; those that come after a stop wait for the next run; one loop at
// a time catches them, and its end gives each signal its earlier handling.
TEST(Loop, CaughtSignalsArriveInOrderAndTheirHandlingComesBackAtTheEnd) {
    setDisposition(SIGUSR1, SIG_IGN);
    setDisposition(SIGUSR2, countUsr2);
    std::vector<int> got;
    std::thread::id ranOn;
    {
        auto l = makeLoop();
        ASSERT_TRUE(l->catchSignals({SIGUSR1, SIGUSR2}, [&](int sig) {
            got.push_back(sig);
            ranOn = std::this_thread::get_id();
            if (got.size() == 3 || got.size() == 4) l->stop();
        }));
        EXPECT_FALSE(l->catchSignals({SIGUSR1}, [](int) {})) << "the same loop twice";
        auto other = makeLoop();
        EXPECT_FALSE(other->catchSignals({SIGUSR1}, [](int) {})) << "a second loop";
        other.reset();

        ::raise(SIGUSR1);
        ::raise(SIGUSR2);
        ::raise(SIGUSR1);
        guard g(*l);
        l->run();
        EXPECT_FALSE(g.fired);
        EXPECT_EQ(got, (std::vector<int>{SIGUSR1, SIGUSR2, SIGUSR1}));
        EXPECT_EQ(ranOn, std::this_thread::get_id());

        // Two at once; the first stops the run, the second waits for the next.
        ::raise(SIGUSR2);
        ::raise(SIGUSR1);
        l->run();
        EXPECT_EQ(got, (std::vector<int>{SIGUSR1, SIGUSR2, SIGUSR1, SIGUSR2}));
        l->after(th::slack(50ms), [&] { l->stop(); });
        l->run();
        EXPECT_EQ(got, (std::vector<int>{SIGUSR1, SIGUSR2, SIGUSR1, SIGUSR2, SIGUSR1}));
        EXPECT_EQ(usr2Before.load(), 0);
    }
    EXPECT_EQ(dispositionOf(SIGUSR1), SIG_IGN);
    EXPECT_EQ(dispositionOf(SIGUSR2), &countUsr2);
    ::raise(SIGUSR2);
    EXPECT_EQ(usr2Before.load(), 1);
    // Free again for the next loop.
    auto next = makeLoop();
    EXPECT_TRUE(next->catchSignals({SIGUSR1}, [](int) {}));
    next.reset();
    setDisposition(SIGUSR1, SIG_DFL);
    setDisposition(SIGUSR2, SIG_DFL);
}

// ---- worker jobs ----

int refuseAll(std::function<void()>) {
    return EAGAIN;
}

TEST(Loop, AJobRunsOffTheLoopAndItsContinuationOnIt) {
    auto l = makeLoop();
    std::thread::id jobOn, thenOn;
    l->work([&] {
        jobOn = std::this_thread::get_id();
        return std::function<void()>([&] {
            thenOn = std::this_thread::get_id();
            l->stop();
        });
    });
    // A job that throws still counts as done; its continuation is nothing.
    l->work([]() -> std::function<void()> { throw std::runtime_error("thrown"); });
    EXPECT_EQ(l->workInFlight(), 2u);
    guard g(*l);
    l->run();
    EXPECT_FALSE(g.fired);
    EXPECT_NE(jobOn, std::this_thread::get_id());
    EXPECT_EQ(thenOn, std::this_thread::get_id());
    guard settle(*l);
    std::function<void()> check = [&] {
        if (l->workInFlight() == 0) return l->stop();
        l->after(5ms, check);
    };
    check();
    l->run();
    EXPECT_EQ(l->workInFlight(), 0u);
}

// The system refuses every worker thread: no job waits for one. Without a
// failure callback the job runs on the loop's thread; with one, that is
// called with the reason and the job never runs. Either way the refusal is
// written to standard error and workInFlight falls back to 0.
TEST(Loop, AJobWhoseWorkerCannotStartIsAnsweredNotLeftQueued) {
    for (bool withFailed : {false, true}) {
        SCOPED_TRACE(withFailed ? "with a failure callback" : "without one");
        auto l = makeLoop(refuseAll);
        bool jobRan = false, thenRan = false;
        std::thread::id jobOn;
        std::string why;
        std::function<void(std::string_view)> failed;
        if (withFailed)
            failed = [&](std::string_view w) {
                why = w;
                l->stop();
            };
        testing::internal::CaptureStderr();
        l->work(
            [&] {
                jobRan = true;
                jobOn = std::this_thread::get_id();
                return std::function<void()>([&] {
                    thenRan = true;
                    l->stop();
                });
            },
            failed);
        std::string report = testing::internal::GetCapturedStderr();
        EXPECT_NE(report.find("cannot start a worker thread"), std::string::npos) << report;
        EXPECT_NE(report.find(std::strerror(EAGAIN)), std::string::npos) << report;
        EXPECT_EQ(l->workInFlight(), 1u);
        guard g(*l);
        l->run();
        EXPECT_FALSE(g.fired);
        EXPECT_EQ(l->workInFlight(), 0u);
        if (withFailed) {
            EXPECT_FALSE(jobRan);
            EXPECT_FALSE(thenRan);
            EXPECT_NE(why.find(std::strerror(EAGAIN)), std::string::npos) << why;
        } else {
            EXPECT_TRUE(jobRan);
            EXPECT_TRUE(thenRan);
            EXPECT_EQ(jobOn, std::this_thread::get_id());
        }
    }
}

// The first worker starts; the second is refused while the first is busy: the
// second job waits its turn on the first worker instead.
TEST(Loop, AJobWhoseSecondWorkerCannotStartWaitsForTheBusyOne) {
    std::atomic<int> starts{0};
    auto l = makeLoop([&](std::function<void()> body) {
        if (starts++ > 0) return EAGAIN;
        std::thread(std::move(body)).detach();
        return 0;
    });
    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<std::string> done;
    l->work([released] {
        released.wait();
        return std::function<void()>();
    });
    testing::internal::CaptureStderr();
    l->work([&] {
        return std::function<void()>([&] {
            done.push_back("second");
            l->stop();
        });
    });
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("waits for a busy worker"), std::string::npos) << report;
    EXPECT_EQ(l->workInFlight(), 2u);
    release.set_value();
    guard g(*l);
    l->run();
    EXPECT_FALSE(g.fired);
    EXPECT_EQ(done, std::vector<std::string>{"second"});
    EXPECT_EQ(starts.load(), 2);
}

}  // namespace
