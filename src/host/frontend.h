// A front end as the host serves it: its output queue, what it asked to
// receive beyond the base protocol, and the accounting of its input that
// waits for terminals, which holds up the reading of its commands.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "hold.h"
#include "output.h"

// What a front end asked to receive beyond the base protocol (the
// "features" command); none unless it asks.
inline constexpr unsigned featEvents = 1;       // "event" lines about every session
inline constexpr unsigned featRichList = 2;     // more members per session in "list"
inline constexpr unsigned featReplayEnd = 4;    // "replayed" after every replay
inline constexpr unsigned featScreen = 8;       // screen models and snapshot attach
inline constexpr unsigned featScreenPace = 16;  // the latest screen instead of old bytes

// Input bytes one front end may have waiting for children in all; past it
// the reading of its commands is held up until the children take input.
inline constexpr size_t inputBound = 4u << 20;

struct frontEnd {
    uiRef out;              // its output queue
    unsigned features = 0;  // featEvents, ...
    // The reading of its commands, set by whoever reads them; none when
    // nothing can hold them up.
    std::weak_ptr<producerHold> commands;
    size_t inputWaiting = 0;             // bytes of its input in sessions' queues
    std::function<void()> inputRelease;  // set while inputWaiting holds commands up
};
using frontRef = std::shared_ptr<frontEnd>;

// A front end whose output goes to out.
frontRef frontEndOn(uiRef out);
// Counts n more bytes of f's input waiting for a terminal; past inputBound
// the reading of its commands is held up.
void inputWaits(frontEnd& f, size_t n);
// Takes back n bytes a terminal took (or that were dropped); at half the
// bound the reading of its commands goes on.
void inputTaken(frontEnd& f, size_t n);
// Holds up the reading of f's commands until what is returned is called
// (once; nothing when no reading is set).
std::function<void()> holdCommands(frontEnd& f);
