// A session's screen kept by the host: its output is fed, in order, to a
// screen model in the model process (screens.h), so parsing never holds up
// the event loop, and no output can crash, hang or exhaust the service.
//
// The loop hands over bytes, sizes and snapshot requests; answers come back
// on the loop. A session whose mirror has mirrorBound bytes not yet taken by
// the model process stops reading its terminal until they are: no byte is
// skipped, and the ring always still holds what the model has not taken.
//
// Should the model process end or hang, the service starts it again and
// rebuilds every model from its last checkpoint (a snapshot the model
// process sends at least once a second while a screen changes, and after
// every MiB of output) and the ring bytes since, replaying resizes where
// they happened. A model that faults twice in a row before it has taken the
// output it was parsing at the first fault is given up: its session answers
// screen requests by raw replay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "loop.h"
#include "ring.h"

inline constexpr size_t mirrorBound = 768u << 10;

struct mirror;
using mirrorRef = std::shared_ptr<mirror>;

// What a snapshot request gets: the bytes that rebuild the screen in a fresh
// terminal of cols x rows, and the stream offset the screen stands for; an
// offset of -1 when the session has no model (given up, or none can run).
struct mirrorShot {
    std::string bytes;
    int64_t offset = -1;
    int cols = 0, rows = 0;
};

// A model's screen at a stream offset, as its snapshot, and the resizes
// since (offset -1: none). What crosses an upgrade (after a fresh checkpoint,
// so with no resizes), and what the session's ring keeps for a service that
// takes it over after this one died: every checkpoint and every resize after
// it is written into the ring as it comes.
using mirrorCheckpoint = ringScreen;

// A host's model process and the socket to it: made with the program to run
// as the model process (with "--screens FD"; none: no model runs and every
// snapshot request is answered without one). Ending it ends the process;
// mirrors still held then have no model.
struct modelLink;
struct modelLinkEnd {
    void operator()(modelLink* l) const;
};
using modelLinkRef = std::unique_ptr<modelLink, modelLinkEnd>;
modelLinkRef modelLinkMake(eventLoop& loop, std::string program);

// A mirror of a terminal of cols x rows whose output is out's, with its
// model in l's process. It starts from from (a checkpoint that out still
// holds the bytes after, with the resizes since) or else from the first
// clean point in what out holds. Loop thread only, like all below.
mirrorRef mirrorStart(modelLink& l, int cols, int rows, std::shared_ptr<ring> out,
                      const mirrorCheckpoint& from = {});
// Takes bytes just recorded in the ring.
void mirrorFeed(mirror& m, std::string_view bytes);
void mirrorResize(mirror& m, int cols, int rows);
// Whether mirrorBound bytes or more wait for the model process.
bool mirrorBehind(mirror& m);
// Runs fn on the loop once fewer than mirrorBound bytes wait (through the
// loop at once when that is already so).
void mirrorWhenCaughtUp(mirror& m, std::function<void()> fn);
// Runs done on the loop with a snapshot of everything fed before this call,
// with at most lines lines of scrollback.
void mirrorSnapshot(mirror& m, size_t lines, std::function<void(mirrorShot)> done);
// The title the program last set, as of what has been parsed.
std::string mirrorTitle(mirror& m);
// Snapshot requests whose answer has not run on the loop yet.
size_t mirrorSnapshotsInFlight(const modelLink& l);
// Takes a fresh checkpoint of every model (waiting at most a second for the
// model process) and ends the model process, for a program about to replace
// itself; a later mirror call starts it again.
void mirrorsHandOver(modelLink& l);
// m's latest checkpoint, with the resizes since.
mirrorCheckpoint mirrorSaved(const mirror& m);
// The process id of the model process, -1 when none runs.
int mirrorProcess(const modelLink& l);
