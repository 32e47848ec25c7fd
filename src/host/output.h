// A front end's output channel (ui) and its queue of whole lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fd.h"

// Bytes a service connection may have queued before it is ended as a front end
// that cannot keep up: a whole replay (2 MiB of output is about 2.7 MiB of
// lines) plus live output behind it.
inline constexpr size_t connQueueBound = 8u << 20;
// Bytes queued on standard output beyond which session output waits.
inline constexpr size_t stdioQueueBound = 1u << 20;

// One front end's output channel: a FIFO of whole lines and the descriptor
// they go to. Producers append (under a session's lock where the order of two
// lines matters) and flush after releasing every other lock. A flush writes
// what is queued itself when no other task is writing and the descriptor takes
// it; whatever the descriptor does not take at once is left to the ui's own
// drain task, so no producer ever blocks on a slow front end. Lines reach the
// descriptor in the order they were queued.
//
// Invariant: only the task that set writing touches the front of the queue
// outside mu (deque appends keep references to existing lines valid), and the
// queue is only cleared by that task or while nobody writes.
struct ui {
    // Set at creation, never changed.
    int out = -1;               // descriptor written to
    int in = -1;                // descriptor the front end's commands come from, when known
    bool isSocket = false;      // written with send(MSG_DONTWAIT | MSG_NOSIGNAL)
    bool dropWhenFull = false;  // over the bound: a connection ends; stdio makes producers wait
    size_t bound = 0;

    std::mutex mu;
    std::condition_variable changed;  // the queue shrank, writing ended, or the ui failed
    std::condition_variable work;     // wakes the drain task
    std::deque<std::string> queue;    // whole lines with their line feeds, oldest first
    size_t queued = 0;                // bytes in queue not yet written
    size_t frontDone = 0;             // bytes of queue.front() already written
    bool writing = false;             // a task is writing the queue
    bool handedOff = false;           // that task is the drain task
    bool failed = false;              // latched: later lines are dropped
    bool stopping = false;            // the drain task is to end

    fd owned;  // the connection, when the ui owns it
    std::thread drainer;

    ~ui();
};
using uiRef = std::shared_ptr<ui>;

// A ui on a descriptor that someone else owns (standard output). A pipe or
// socket is made non-blocking so that a flush never waits on it.
result<uiRef> makeStdioUI(int out);
// A ui that owns a connection; it is ended when its queue passes the bound.
result<uiRef> makeConnUI(fd conn);

// Appends fields joined by tabs as one line; nothing is written here.
void uiQueue(ui& u, std::initializer_list<std::string_view> fields);
// Appends text as one line.
void uiQueueRaw(ui& u, std::string_view text);
// "data", id, base64(bytes) as one line, built in one piece.
std::string uiDataLine(std::string_view id, std::string_view bytes);
// Appends whole lines built by the caller, line feeds included.
void uiQueueLine(ui& u, std::string line);
// Writes what is queued, unless another task is writing it already.
void uiFlush(ui& u);
// uiQueue then uiFlush, for callers that hold no lock.
void uiSend(ui& u, std::initializer_list<std::string_view> fields);
void uiSendRaw(ui& u, std::string_view text);
// "reply", id, base64(payload).
void uiReply(ui& u, std::string_view id, std::string_view payload);
// For producers of session output, outside every lock: whether there is room
// for more. A connection always has room (it is ended when its queue passes
// the bound); standard output waits up to 100 ms for its queue to fall to the
// bound, so callers loop and can look at their own reasons to stop between.
bool uiWaitRoom(ui& u);
// Waits until everything queued has been written or the ui failed, at most timeout.
bool uiDrain(ui& u, std::chrono::milliseconds timeout);
// Ends the ui: later lines are dropped, the connection is shut down (its
// reader sees the end), the drain task is joined and the descriptor closed
// once no task writes to it any more.
void uiClose(ui& u);
bool uiFailed(ui& u);
