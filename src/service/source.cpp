#include "source.h"

#include <utility>

namespace {

// Hands on lines while nothing holds the reading up; stops watching while held.
void pumpSource(lineSource& s, int reads) {
    if (s.ended || s.inCallback) return;
    s.reader->setReadBudget(reads);
    s.inCallback = true;
    while (!s.ended && s.holds == 0) {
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
    if (!s.ended) s.loop->want(s.in, s.holds == 0 ? onRead : 0);
}

}  // namespace

void sourceStart(lineSource& s, eventLoop& loop, int in, size_t limit) {
    s.loop = &loop;
    s.in = in;
    s.reader = std::make_unique<lineReader>(in, limit);
    // One read per wake: the descriptor need not be non-blocking.
    loop.watch(in, onRead, [&s](unsigned) { pumpSource(s, 1); });
}

void sourceHold(lineSource& s) {
    if (s.holds++ == 0 && !s.ended && !s.inCallback) s.loop->want(s.in, 0);
}

void sourceResume(lineSource& s) {
    if (s.holds > 0 && --s.holds == 0 && !s.ended && !s.inCallback) {
        // Lines read before the hold are handed on from the loop, after the
        // caller's own work; the descriptor may have nothing new to report.
        s.loop->want(s.in, onRead);
        std::weak_ptr<int> alive = s.alive;
        s.loop->post([alive, &s] {
            if (!alive.expired()) pumpSource(s, 0);
        });
    }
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
