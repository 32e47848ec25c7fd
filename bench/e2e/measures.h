// The measurements of the end-to-end benchmark, one contender at a time, and
// the commands its sessions run (this executable in helper mode).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "contenders.h"

// Names that belong to one run.
struct runPaths {
    std::string self;     // this executable
    std::string tag;      // unique name of the run, in every helper's arguments
    std::string workDir;  // private temporary folder
    std::string dataDir;  // the service's data directory
};
extern runPaths paths;

// A session's command: this executable in helper mode. produce N: after the
// first key, N bytes of 'x' as fast as the terminal takes them, then idle.
// echo: after the first key an 'R', then every key back. flood: 'x' without
// end. records: without end, 12-byte records, each its own stream offset in
// zero-padded decimal, so any byte can be checked against its offset. The
// terminal is in raw mode throughout.
std::vector<std::string> helper(const std::string& mode, long n = 0);
// The helper's entry point (argv[1] is "--child").
int helperMain(int argc, char** argv);

// Bytes per second of produce's output as the front end receives it.
double throughputOnce(contender& c, long bytes);

// Seconds from one key typed to its echo, for each sample.
std::vector<double> echoOnce(contender& c, int samples);

// Per round, the median time of a 2 MiB replay on attach through a local host
// and of its floor (the same bytes as "data" lines through a pipe, encoded and
// decoded), taking turns.
struct replayFigures {
    std::vector<double> host, floor;
};
replayFigures replayRounds(const std::string& host, int rounds);

// One contender's idle sessions at scale.
struct fleetFigures {
    double rate = NAN;                             // spawns per second
    double at0 = NAN, atHalf = NAN, atFull = NAN;  // seconds per spawn
    double rss0 = NAN, rss = NAN;                  // KiB of the servers, resident
    double pss = NAN;  // KiB of the servers, shared pages divided among sharers
    double threads0 = NAN, threads = NAN, processes = NAN;
    double list = NAN, ping = NAN;  // seconds
    double killAll = NAN;           // seconds until every command has ended
};
// Spawns n idle sessions one after another (and a few more at n, ended at
// once), reads memory and threads, times the listing, then ends them all.
fleetFigures fleetOnce(contender& c, int n);

// Seconds a list may take beside a stalled front end before it counts as unbounded.
constexpr double stallTimeout = 2;

// Median of the list round trips that listOnce(timeout) measures for one
// second, after a moment for a flood to fill every buffer on its way. A reply
// that does not come within stallTimeout counts as infinite.
double listsBesideFlood(const std::function<double(double)>& listOnce);

// The same for the host: two relays to the service. The first owns a flooding
// session and is read by a thread, or (stalled) not read at all; the second
// sends "list".
double hostListBesideFlood(const std::string& host, bool stalled);

// A front end on the service's TCP port that takes a flooding session's
// output at a fixed pace and checks every byte against its stream offset.
struct slowReaderFigures {
    double delivered = NAN;  // bytes received at their offset, none twice
    double produced = NAN;   // the session's stream offset when it was stopped
    double lost = 0;         // bytes skipped over (a jump forward)
    double repeated = 0;     // bytes received again (a step back)
    double corrupt = 0;      // bytes that match no offset
    double rate = NAN;       // bytes per second taken while paced
    bool dropped = false;    // the service ended the connection
};
// Reads the session's output at bytesPerSecond for the given seconds, then
// stops the command, takes what is still queued at full speed, and learns the
// stream offset reached from an attach at the offset received.
slowReaderFigures slowReaderOnce(const std::string& host, double bytesPerSecond, double seconds);

// Front ends that read 64 KiB/s during a flood: one of bytes through its
// relay, and one that asked for the latest screen over TCP.
struct pacingFigures {
    double byteLag = NAN;       // most bytes between the program and the byte front end
    double screenBytes = NAN;   // bytes the screen-paced front end received
    double screenFlood = NAN;   // bytes its program wrote meanwhile
    double ctrlCSeconds = NAN;  // Ctrl-C to its screen showing the prompt
};
pacingFigures pacingOnce(const std::string& host);

// Seconds from Ctrl-C on yes to the shell's prompt on the screen of an outer
// terminal (a private tmux, polled every 10 ms), for a shell run there as it
// is ("bare"), inside tmux, inside dtach, or inside ostrel (the one beside
// host); NAN for one that is not installed.
struct ctrlCFigures {
    double bare = NAN, tmux = NAN, dtach = NAN, ostrel = NAN;
};
ctrlCFigures ctrlCOnce(const std::string& host, bool withTmux, bool withDtach);

// ostrel in an outer terminal (a private tmux, 100x30, history kept) on a
// session that has 1,000 lines of history, reached through a relay command:
// seconds from Enter on "ostrel a" in a new window to its screen shown (the
// history written into that window's scrollback), and the growth of the
// outer scrollback, in lines, on that attach, on a second attach in the same
// window, and on a reconnect after its relay was killed; tmux attaching to
// a session with the same history in a new window, for comparison (NAN
// without tmux).
struct reattachFigures {
    double ostrel = NAN, tmux = NAN;
    double growthNew = NAN, growthAgain = NAN, growthReconnect = NAN;
};
reattachFigures reattachOnce(const std::string& host, bool withTmux);

// One upgrade in place of the service to the same build (its copy in the
// data directory) while it holds sessions idle sessions, each after
// ringBytes of output.
struct upgradeFigures {
    double total = NAN;       // seconds from the request to the new program's answer
    double pause = NAN;       // the longest "list" round trip of a front end meanwhile
    double stateBytes = NAN;  // bytes of state handed over
};
upgradeFigures upgradeOnce(const std::string& host, int sessions, long ringBytes);

// The service killed outright (SIGKILL) while each of sessions floods: the
// seconds from the kill to the first answer of "list" from the service its
// keeper starts in its place, and per session the bytes the dead service
// had read and not yet recorded.
struct takeoverFigures {
    double seconds = NAN;
    double lostMean = NAN, lostMax = NAN;  // bytes per session
};
takeoverFigures takeoverOnce(const std::string& host, int sessions);

// "list" round trips of another front end beside sessions floods (owned by
// a front end that reads nothing, so each waits for it), before a SIGKILL of
// the service and after the take-over; medians in seconds.
struct listTakeoverFigures {
    double before = 0, after = 0;
};
listTakeoverFigures listAroundTakeover(const std::string& host, int sessions);

// The keeper's memory, in KiB, while the service holds sessions idle sessions.
struct keeperFigures {
    double rss = NAN, pss = NAN;
};
keeperFigures keeperMemory(const std::string& host, int sessions);
