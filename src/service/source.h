// Protocol lines read on the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "hold.h"
#include "lines.h"
#include "loop.h"

// Protocol lines from a descriptor, read on an event loop and handed to
// onLine one at a time while nothing holds the reading up; once the input
// ends, fails or overflows, onEnd runs (clean: it ended at the end of input).
// In batch mode onLine gets every whole line that has arrived at once, and a
// cut last line is dropped (see lineReader::nextBatch).
struct lineSource {
    eventLoop* loop = nullptr;
    int in = -1;
    bool batch = false;
    std::unique_ptr<lineReader> reader;
    std::shared_ptr<producerHold> hold;  // reasons to stop reading
    bool ended = false;
    bool inCallback = false;
    std::shared_ptr<int> alive = std::make_shared<int>(0);  // lets posted work see the end
    std::function<void(std::string_view line)> onLine;
    std::function<void(bool clean)> onEnd;
};
// Starts reading in on loop with the given line limit.
void sourceStart(lineSource& s, eventLoop& loop, int in, size_t limit);
// Holds the reading up until a matching sourceResume (s.hold: the same).
void sourceHold(lineSource& s);
// Takes one hold back; lines already read are handed on at once.
void sourceResume(lineSource& s);
// Holds the reading up until `room` runs what it was given, when full.
void sourceHoldUntil(lineSource& s, std::vector<std::function<void()>>& room);
// Hands bytes read by an earlier holder of the descriptor on as lines,
// before anything read from now on (after sourceStart).
void sourcePreload(lineSource& s, std::string_view bytes);
// Stops reading for good; onEnd does not run.
void sourceStop(lineSource& s);
