// The event loop: one thread owns every descriptor it watches and every timer
// it runs. Callbacks per descriptor, a deadline heap, signals handed over
// through a pipe, results posted back by worker threads, and a small pool of
// workers for calls that may block, started only by the first such call. A
// round costs what is ready, not what is watched: the kernel's readiness set
// (epoll) reports only ready descriptors, and the few that the system cannot
// watch are kept apart. Elsewhere poll stands in, at a cost per watched
// descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "fd.h"

// Readiness bits given to and reported by watch callbacks. An error or hang-up
// on the descriptor is reported as both, so a reader sees its end and a writer
// its failure.
inline constexpr unsigned onRead = 1, onWrite = 2;

using ioCallback = std::function<void(unsigned ready)>;
using timerId = uint64_t;
// Work for a worker thread: it runs there and returns what then runs on the
// loop's thread (or nothing).
using workJob = std::function<std::function<void()>()>;
// Starts body on a thread of its own that runs apart from its starter (it is
// never joined); 0, or the errno the system refused the thread with.
using threadStart = std::function<int(std::function<void()> body)>;

struct loopState;

// One loop. Every function but post may be called only on the loop's thread
// (from a callback, or before run).
class eventLoop {
  public:
    // start makes the worker threads; by default std::thread, detached.
    static result<std::unique_ptr<eventLoop>> make(threadStart start = nullptr);
    ~eventLoop();
    eventLoop(const eventLoop&) = delete;
    eventLoop& operator=(const eventLoop&) = delete;

    // Watches f for the interest bits (0 keeps it registered but silent) and
    // calls cb with what is ready. A descriptor the system cannot watch (a
    // regular file) counts as always ready. Replaces an earlier watch of f.
    bool watch(int f, unsigned interest, ioCallback cb);
    // Changes the interest of a watched descriptor.
    void want(int f, unsigned interest);
    // Stops watching f; its callback is not called again, even for readiness
    // already collected in this round. Call before f is closed.
    void unwatch(int f);

    // Runs fn once delay has passed; fn may add and cancel timers.
    timerId after(std::chrono::milliseconds delay, std::function<void()> fn);
    // Cancels a timer that has not run; unknown ids are ignored.
    void cancel(timerId id);

    // Runs fn on the loop's thread at the end of this round of events, before
    // the loop waits again; loop thread only. Cheaper than post.
    void soon(std::function<void()> fn);
    // Runs fn on the loop's thread soon; callable from any thread.
    void post(std::function<void()> fn);
    // Runs job on a worker thread (at most two exist; one idle for 5 s ends)
    // and then, on the loop's thread, the continuation job returned. A job is
    // never left waiting for a worker that will not come: when the system
    // refuses a thread and no worker exists, the refusal is written to
    // standard error and, at the end of this round, failed runs with its
    // text in place of the job, or without failed the job runs on the loop's
    // thread (holding it up for as long as it takes) and then its
    // continuation.
    void work(workJob job, std::function<void(std::string_view why)> failed = nullptr);
    // Jobs given to work whose continuation has not run yet.
    size_t workInFlight() const;

    // Calls cb on the loop's thread with the number of each of sigs that
    // arrives, one at a time and in the order they came, until the loop ends,
    // when their earlier handling comes back. The handler only writes the
    // number into a pipe the loop watches, so cb may do anything; signals
    // that come after a stop wait for the next run. One loop in a process
    // catches signals, once: false when one does already or the pipe cannot
    // be made.
    bool catchSignals(std::initializer_list<int> sigs, std::function<void(int sig)> cb);

    // Runs until stop() is called on the loop's thread; at once when it was
    // called before.
    void run();
    void stop();

  private:
    eventLoop() = default;
    std::unique_ptr<loopState> s_;
};
