#include "timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using clock = std::chrono::steady_clock;

// The timer task and its queue. The process-wide instance lives until exit;
// its destructor stops and joins the task.
struct timerTask {
    std::mutex mu;
    std::condition_variable cv;
    std::multimap<clock::time_point, std::function<void()>> jobs;  // guarded by mu
    bool stopping = false;
    std::thread task;

    void loop() {
        std::unique_lock g(mu);
        while (!stopping) {
            if (jobs.empty()) {
                cv.wait(g);
                continue;
            }
            auto first = jobs.begin();
            if (first->first > clock::now()) {
                cv.wait_until(g, first->first);
                continue;
            }
            auto job = std::move(first->second);
            jobs.erase(first);
            g.unlock();
            job();
            job = nullptr;  // whatever the job held is released here, unlocked
            g.lock();
        }
    }

    ~timerTask() {
        {
            std::lock_guard g(mu);
            stopping = true;
            cv.notify_all();
        }
        if (task.joinable()) task.join();
    }
};

timerTask& theTimer() {
    static timerTask t;
    return t;
}

}  // namespace

bool timerAfter(std::chrono::milliseconds delay, std::function<void()> job) {
    auto& t = theTimer();
    std::lock_guard g(t.mu);
    if (!t.task.joinable()) {
        try {
            t.task = std::thread([&t] { t.loop(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    // The task sleeps until the earliest job: it needs waking only when this
    // job comes first.
    auto it = t.jobs.emplace(clock::now() + delay, std::move(job));
    if (it == t.jobs.begin()) t.cv.notify_all();
    return true;
}
