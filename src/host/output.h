// A front end's output channel (ui): its queue of lines and ring ranges, and
// the flow control that paces its producers. Everything here runs on the
// host's event loop, so nothing is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "loop.h"
#include "ring.h"

// Above this many queued bytes a ui's producers pause (sessions stop reading
// their terminals, a "bus" sender's commands stop being read); they resume once
// the queue has fallen below lowWater.
inline constexpr size_t highWater = 1u << 20;
inline constexpr size_t lowWater = 256u << 10;
// Asked of the system for a service connection's send buffer (it may double
// it): what the system holds on its way counts against a front end's lag.
inline constexpr int connectionBuffer = 64 << 10;
// A service connection with output waiting that takes no byte for this long
// is ended like a departing front end.
inline constexpr auto stallLimit = std::chrono::seconds(30);

// One queued piece of output: a whole line (own or shared with other front
// ends), or a range of a session's ring still to be written as "data" lines.
struct outItem {
    std::string line;
    std::shared_ptr<const std::string> shared;
    std::shared_ptr<ring> src;  // a range: bytes [from, to) of src, for session id
    std::string id;
    int64_t from = 0, to = 0;
};

// One front end's output. Lines and ranges reach the descriptor in the order
// they were queued; ranges are encoded as the descriptor takes them, so a
// replay or a flood costs no memory beyond the ring that holds it.
struct ui {
    eventLoop* loop = nullptr;
    int out = -1;
    bool isSocket = false;
    bool droppable = false;  // a service connection: ended when it stalls
    fd owned;                // the connection, when the ui owns it

    std::deque<outItem> queue;
    size_t lineBytes = 0;   // bytes of whole lines queued and not yet written
    size_t rangeBytes = 0;  // raw bytes in queued ranges
    size_t frontDone = 0;   // bytes of the front line already written
    bool watching = false;  // the loop waits for the descriptor to take more
    bool failed = false;    // latched: later output is dropped
    // When the peer last took a byte: a write went through, or (on a
    // socket) the kernel's queue of bytes the peer has not taken shrank.
    std::chrono::steady_clock::time_point lastProgress;
    ssize_t notTaken = 0;  // that queue at the last look, plus what was written since
    // Ring bytes per "data" line made from a range; 0: the default (48 KiB).
    // Smaller pieces keep less of a session's past between it and its peer.
    size_t pieceBytes = 0;

    // Called once each when the queue falls below lowWater, or the ui ends.
    std::vector<std::function<void()>> onRoom;
    // Called once each when everything queued has been written, or the ui ends.
    std::vector<std::function<void()>> onEmpty;
    // Called once when the ui ends: a write failed, or uiClose.
    std::function<void()> onFail;

    std::shared_ptr<int> alive = std::make_shared<int>(0);  // lets deferred work see the end
    ~ui();
};
using uiRef = std::shared_ptr<ui>;

// A ui on a descriptor that someone else owns (standard output). A pipe or
// socket is made non-blocking, so that a write never waits on it.
uiRef makeStdioUI(eventLoop& loop, int out);
// A ui on a connection that someone else reads; it writes through a
// descriptor of its own.
uiRef makeConnUI(eventLoop& loop, int conn);

// Bytes queued, ranges counted as the lines they become.
size_t uiQueued(const ui& q);
// Whether producers should pause for q.
inline bool uiFull(const ui& q) {
    return uiQueued(q) >= highWater;
}

// Fields joined by tabs as one line.
void uiSend(ui& q, std::initializer_list<std::string_view> fields);
// Text as one line.
void uiSendRaw(ui& q, std::string_view text);
// Whole lines built by the caller, line feeds included.
void uiSendLines(ui& q, std::string lines);
// A line shared with other front ends, line feed included.
void uiSendShared(ui& q, const std::shared_ptr<const std::string>& line);
// "reply", id, base64(payload).
void uiReply(ui& q, std::string_view id, std::string_view payload);
// The ring's bytes [from, to) as "data" lines for id, encoded when written.
void uiSendRange(ui& q, const std::shared_ptr<ring>& src, std::string_view id, int64_t from,
                 int64_t to);
// Drops every queued range of src not yet made into lines: output the front
// end has fallen behind on and will not be sent.
void uiDropRanges(ui& q, const ring& src);
// Turns every queued range of src into lines now, so that src may change.
void uiFreezeRanges(ui& q, const ring& src);
// "data", id, base64(bytes) as one line with its line feed.
std::string dataLine(std::string_view id, std::string_view bytes);

// One piece of queued output: a whole line, or the bytes [from, to) of the
// ring of session id still to be written as "data" lines.
struct savedItem {
    bool range = false;
    std::string line;
    std::string id;
    int64_t from = 0, to = 0;
};

// What is queued, oldest first, with the part of the front line already
// written left out. A range whose ring keep() refuses is saved as lines.
std::vector<savedItem> uiSave(ui& q, const std::function<bool(const outItem&)>& keep);
// Queues saved items; ringOf gives the ring a saved range refers to.
void uiRestore(ui& q, const std::vector<savedItem>& items,
               const std::function<std::shared_ptr<ring>(std::string_view id)>& ringOf);

// Whether output that something waits for (a session held until the queue
// has room) has waited longer than stallLimit without a byte taken by the peer.
// On a socket, what the peer takes counts, not only what the system
// accepted: a front end that reads slowly behind a full socket is not
// stalled.
bool uiStalled(ui& q, std::chrono::steady_clock::time_point now);
// Ends the ui: queued output is dropped at once and onFail runs. A connection
// is reset, so its peer learns at once, or with reset false ended in order
// after what the system has already taken.
void uiClose(ui& q, bool reset = true);
// Runs fn once everything queued so far and later has been written (at once
// when nothing is queued) or the ui has ended.
void uiWhenWritten(ui& q, std::function<void()> fn);
// Writes what it can now, blocking until done on a descriptor that cannot be
// watched; for the end of the process, at most until deadline.
void uiFlushUntil(ui& q, std::chrono::steady_clock::time_point deadline);
