#include "source.h"

#include <utility>

namespace {

// Hands on lines while nothing holds the reading up; stops watching while held.
void pumpSource(lineSource& s, int reads) {
    if (s.ended || s.inCallback) return;
    s.reader->setReadBudget(reads);
    s.inCallback = true;
    while (!s.ended && !s.hold->held()) {
        auto line = s.batch ? s.reader->nextBatch() : s.reader->next();
        if (line) {
            s.onLine(*line);
            continue;
        }
        if (!s.reader->done()) break;  // nothing more for now
        s.ended = true;
        s.loop->unwatch(s.in);
        s.inCallback = false;
        if (s.onEnd) s.onEnd(s.reader->endedCleanly());
        return;
    }
    s.inCallback = false;
    if (!s.ended) s.loop->want(s.in, s.hold->held() ? 0 : onRead);
}

}  // namespace

void sourceStart(lineSource& s, eventLoop& loop, int in, size_t limit) {
    s.loop = &loop;
    s.in = in;
    s.reader = std::make_unique<lineReader>(in, limit);
    s.hold = std::make_shared<producerHold>([&s](bool held) {
        if (s.ended || s.inCallback) return;
        if (held) {
            s.loop->want(s.in, 0);
            return;
        }
        // Lines read before the hold are handed on from the loop, after the
        // caller's own work; the descriptor may have nothing new to report.
        s.loop->want(s.in, onRead);
        std::weak_ptr<int> alive = s.alive;
        s.loop->post([alive, &s] {
            if (!alive.expired()) pumpSource(s, 0);
        });
    });
    // One read per wake: the descriptor need not be non-blocking.
    loop.watch(in, onRead, [&s](unsigned) { pumpSource(s, 1); });
}

void sourceHold(lineSource& s) {
    s.hold->hold();
}

void sourceResume(lineSource& s) {
    s.hold->release();
}

void sourceHoldUntil(lineSource& s, std::vector<std::function<void()>>& room) {
    room.push_back(s.hold->holdUntilCalled());
}

void sourcePreload(lineSource& s, std::string_view bytes) {
    if (bytes.empty()) return;
    s.reader->preload(bytes);
    std::weak_ptr<int> alive = s.alive;
    s.loop->post([alive, &s] {
        if (!alive.expired()) pumpSource(s, 0);
    });
}

void sourceStop(lineSource& s) {
    if (s.ended) return;
    s.ended = true;
    if (s.loop) s.loop->unwatch(s.in);
}
