// ostrel-e2e: the end-to-end benchmark. It drives the real host the way a front
// end does (local mode, and a relay to a service) next to a bare
// pseudo-terminal, a bare one with base64 framing, and tmux and dtach when they
// are installed, and prints one table. Every figure is a ratio to a baseline
// measured in the same run; the contenders take turns in a rotating order and
// each figure is the median of its per-round ratios.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "contenders.h"
#include "harness.h"
#include "measures.h"
#include "testkit/discovery.h"
#include "testkit/files.h"

namespace {

// ---- run-wide state ----

struct options {
    std::string host = kit::hostBin();
    int rounds = 5;
    // Kept apart from rounds because one fleet round starts and ends every idle session, by
    // default 500 of them per contender.
    int fleetRounds = 2;
    int sessions = 500;
    // 32 MiB, that is 33,554,432 bytes, for each contender in each throughput round.
    long throughputBytes = 32l << 20;
    int echoSamples = 500;
    bool tmux = true, dtach = true;
    std::set<std::string> only;  // groups to run; empty means all
    // A hard stop, enforced by the detached thread that main starts. budget below is softer: it
    // decides whether a further round starts and interrupts nothing.
    double timeLimit = 600;      // a run still going then is ended
    // Read by fleet() alone, which takes what the earlier groups left of it. The other groups pass
    // fixed shares to anotherRound or run a set number of rounds.
    double budget = 270;         // seconds the groups plan their rounds for
};

// Set by the groups before they do anything that may start the service. quitService reads it at
// the end, so a run that needed no service does not start one just to quit it.
bool serviceStarted = false;

// Goes to standard error, which leaves standard output to the table and the list of failures.
void progress(const std::string& s) {
    std::fprintf(
        stderr, "[%s] %s\n",
        [] {
            char b[16];
            std::time_t t = std::time(nullptr);
            std::strftime(b, sizeof b, "%H:%M:%S", std::localtime(&t));
            // The string is a temporary that lives until the whole fprintf call has ended, which
            // is what keeps its c_str() valid there.
            return std::string(b);
        }()
            .c_str(),
        s.c_str());
}

// A process that outlives this one: when the pipe to it closes (at the end of
// the run, or when this process dies for any reason), it kills every process
// whose arguments carry the run's tag (helpers, tmux servers, dtach masters,
// the host service) and removes the temporary files.
pid_t startGuard(int& keepAlive) {
    int p[2];
    // Close-on-exec matters here: a program started later would otherwise inherit the writing end
    // and hold the pipe open after the benchmark has died, and the guard would wait on.
    if (::pipe2(p, O_CLOEXEC) != 0) throw benchError("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw benchError("fork");
    if (pid == 0) {
        ::close(p[1]);
        ::setsid();
        // A Ctrl-C or hangup meant for the benchmark must not end the guard before it has cleaned
        // up.
        for (int s : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE})
            ::signal(s, SIG_IGN);
        char c;
        // Nothing is written to this pipe, so the read blocks until every writing end is closed
        // and then gives 0. A read interrupted by a signal is tried again.
        while (::read(p[0], &c, 1) != 0 && errno == EINTR) {
        }
        // Up to three passes, 100 ms apart, because a process may start another between the
        // listing and the kill. A pass that finds nothing ends the loop early.
        for (int pass = 0; pass < 3; pass++) {
            auto left = processesWithArg(paths.tag);
            // On a normal end the parent is still alive, waiting for this guard in waitpid, and
            // must not be killed.
            std::erase(left, ::getppid());
            if (left.empty()) break;
            for (pid_t q : left)
                ::kill(q, SIGKILL);
            ::usleep(100000);
        }
        // Every tmux socket of the run is in it too.
        std::error_code ec;
        // Comes after the kills, so that processes of the run are not still adding files. The
        // error_code form reports a failure without throwing, and the guard exits regardless.
        std::filesystem::remove_all(paths.workDir, ec);
        ::_exit(0);
    }
    ::close(p[0]);
    // The caller must hold this descriptor for the whole run: closing it is the signal to clean
    // up.
    keepAlive = p[1];
    return pid;
}

// The service's process id from its discovery file, or -1.
pid_t servicePid() {
    auto d = kit::readDiscovery(paths.dataDir);
    return d ? d->pid : -1;
}

// Ends the service with "quit" through a relay, as a front end would.
void quitService(const std::string& host) {
    // A relay starts the service when none runs, so without this test the quit would first bring
    // one up.
    if (!serviceStarted) return;
    // Read before the quit is sent, while the discovery file still describes the service that is
    // to end. With -1 there is no process to wait for or kill.
    pid_t pid = servicePid();
    try {
        hostLink q({host, "--data", paths.dataDir});
        q.send("quit");
        // The service gets five seconds to end by itself before it is killed.
        if (pid > 0 && !waitAllEnded({pid}, after(5))) ::kill(pid, SIGKILL);
    } catch (const benchError& e) {
        progress(std::string("quitting the service: ") + e.what());
        // The relay could not pass the quit on, so the service is ended directly if its process id
        // is known.
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

// ---- contenders ----

struct entry {
    // Besides selecting the contender in pick() and has(), the key names its series and forms part
    // of its failure records, so the spelling has to agree in all of these places.
    std::string key;  // raw, framed, framedproc, local, relay, tmux, dtach
    std::unique_ptr<contender> c;
};

// Runs f for each entry, starting at a different one each round.
void inTurn(std::vector<entry*> entries, int round, const std::function<void(entry&)>& f) {
    // With three entries, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0, so no contender keeps the
    // benefit or the cost of a fixed place. An empty list skips the body, and with it the division
    // by zero in the remainder.
    for (size_t j = 0; j < entries.size(); j++)
        f(*entries[(size_t(round) + j) % entries.size()]);
}

// Per-round figures of each contender; NaN for a failed measurement.
using series = std::map<std::string, std::vector<double>>;

std::map<std::string, std::string> failures;  // the first failure of each measurement
std::map<std::string, int> failureCount;

// Runs one measurement; a failure is recorded for key and gives NaN. After two
// failures the measurement is no longer tried, so a broken contender cannot
// stretch the run.
double attempt(const std::string& key, const std::function<double()>& f) {
    // The count is of failures in total, not in a row, and belongs to the key: a contender given
    // up for echo is still tried for throughput. The NaN returned here still gets appended by the
    // callers, which keeps index i meaning round i in every series.
    if (failureCount[key] >= 2) return NAN;
    try {
        return f();
    } catch (const std::exception& e) {
        // Later failures are shown as progress, but the final report keeps the first message.
        if (!failures.count(key)) failures[key] = e.what();
        if (++failureCount[key] == 2) progress(key + ": failed twice, not tried again");
        progress(key + " failed: " + e.what());
        return NAN;
    }
}

// Median over rounds of a[i] / b[i].
double ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    // Each round is compared with the same round of the baseline, so a machine that is slow for
    // one round affects both sides of that quotient. With a = {2, 6} and b = {1, 2} the ratios are
    // 2 and 3. A NaN on either side makes that round's ratio NaN, and rounds that one side lacks
    // are left out.
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        r.push_back(a[i] / b[i]);
    return median(r);
}

// ---- measurements ----

// ---- the table ----

std::string num(double v, int digits = 2) {
    // table::add looks for this very word to recognise a cell with a missing figure, so the two
    // must change together.
    if (std::isnan(v)) return "failed";
    // An infinite time stands for a reply that did not come within its time-out, as in stall().
    if (std::isinf(v)) return "unbounded";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

// Roughly three significant digits.
std::string sig(double v) {
    if (std::isnan(v)) return "failed";
    // The magnitude chooses the decimals: 123.4 gives 123, 45.67 gives 45.7, 3.456 gives 3.46 and
    // 0.1234 gives 0.123. The choice is made before rounding, so 99.96 comes out as 100.0.
    double a = std::fabs(v);
    return num(v, a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3);
}

std::string count(double v) {
    return std::isnan(v) ? "failed" : num(v, 0);
}

// The miss is in bold Markdown so that it stands out in the rendered table.
std::string met(bool ok) {
    return ok ? "yes" : "**no**";
}
std::string met(double v, double limit, bool atMost) {
    // Without a measurement there is no verdict: the cell shows a dash, not a missed goal.
    if (std::isnan(v)) return "-";
    // The limit itself counts as met in both directions.
    return met(atMost ? v <= limit : v >= limit);
}

struct table {
    // Each row needs seven cells in the order of the header in text(): figure, bare limit, tmux,
    // dtach, host, goal, met. Nothing checks this, and a row of another length would shift or cut
    // its columns.
    std::vector<std::vector<std::string>> rows;
    // A cell with a figure that could not be measured says only that.
    void add(std::vector<std::string> r) {
        // One failed figure replaces the whole cell: "failedx raw (failed MB/s)" becomes plain
        // "failed". The label and goal cells are searched too, so their wording must not contain
        // that word.
        for (auto& c : r)
            if (c.find("failed") != std::string::npos) c = "failed";
        rows.push_back(std::move(r));
    }
    std::string text() const {
        std::string out = "| figure | bare limit | tmux | dtach | host | goal | met |\n";
        out += "|---|---|---|---|---|---|---|\n";
        for (auto& r : rows) {
            out += "|";
            for (auto& c : r)
                out += " " + c + " |";
            out += "\n";
        }
        return out;
    }
};

int usage() {
    // The group names here repeat the set that main checks --only against and the calls in run();
    // a new group has to be added to all three.
    std::fprintf(
        stderr,
        "usage: ostrel-e2e [--host PATH] [--rounds N] [--fleet-rounds N] [--sessions N]\n"
        "                  [--no-tmux] [--no-dtach] [--only GROUP,...]\n"
        "groups: throughput echo replay fleet stall slow pacing reattach upgrade keeper\n");
    // Returned so that main can pass it on as the exit status, which sets a wrong command line
    // apart from a failed measurement (1) and the time limit (3).
    return 2;
}

// One run: the options, the contenders and the table being filled.
struct runner {
    // Held by reference, so the options must outlive the runner; main's own copy does.
    const options& o;
    // Starts when the runner is built. fleet() subtracts the time since then from the budget, and
    // finish() prints it as the length of the run.
    timePoint start = benchClock::now();
    std::string tmuxBin, dtachBin;
    // Filled in the constructor and not changed until finish() clears it. pick() hands out
    // pointers into this vector, and adding an entry during a group could leave them dangling.
    std::vector<entry> all;
    table t;
    std::vector<std::pair<std::string, int>> roundsMade;  // per group, in order
    const std::string na = "-";

    explicit runner(const options& opts) : o(opts) {
        // An empty path means switched off or not installed. No entry is then added, and has()
        // gives the rest of the runner its answer.
        tmuxBin = o.tmux ? findInPath("tmux") : "";
        dtachBin = o.dtach ? findInPath("dtach") : "";
        // Building a contender here comes before any group is chosen, so all of them are built
        // even when --only names a single group.
        all.push_back({"raw", rawPty()});
        all.push_back({"framed", framedPty()});
        all.push_back({"framedproc", framedProcess(paths.self)});
        all.push_back({"local", hostContender(o.host)});
        all.push_back({"relay", hostContender(o.host, paths.dataDir)});
        // ostrel's own path: straight to the service, no relay.
        all.push_back({"direct", directContender(o.host, paths.dataDir)});
        // Local mode with a screen model for every session.
        all.push_back({"screen", hostContender(o.host, "", "screen")});
        if (!tmuxBin.empty())
            all.push_back({"tmux", tmuxContender(tmuxBin, paths.workDir + "/tmux.sock")});
        if (!dtachBin.empty())
            all.push_back({"dtach", dtachContender(dtachBin, paths.workDir + "/dtach")});
    }

    bool wanted(const std::string& group) const {
        return o.only.empty() || o.only.count(group) > 0;
    }
    // The result follows the order of all, not of keys, and a key without an entry is passed over.
    // That lets groups name tmux and dtach without first asking whether they are there.
    std::vector<entry*> pick(std::initializer_list<const char*> keys) {
        std::vector<entry*> out;
        for (auto& e : all)
            for (auto k : keys)
                if (e.key == k) out.push_back(&e);
        return out;
    }
    bool has(const std::string& k) const {
        return std::any_of(all.begin(), all.end(), [&](auto& e) { return e.key == k; });
    }
    // Whether round r of a group may start: the first always; a later one
    // while the rounds so far, at their average length, keep the group within
    // its share of the run's time (seconds).
    bool anotherRound(const std::string& group, int r, int rounds, timePoint groupStart,
                      double share) {
        // The plain limit on rounds comes first and ends the loop without a message; the time test
        // below reports what it leaves out.
        if (r >= rounds) return false;
        // Projects the group's length with one more round. After 2 rounds in 60 s the average is
        // 30 s, so a third would end near 90 s and is refused for a share of 80; after 50 s it
        // would end near 75 s and may start.
        if (r > 0 && secondsSince(groupStart) / r * (r + 1) > share) {
            progress("leaving out further rounds of " + group + " (time budget)");
            return false;
        }
        // The first round opens the group's record and later ones update the last record, so a
        // group must finish its rounds before another begins. A round is counted when it starts,
        // even if its measurements then fail.
        if (r == 0) roundsMade.push_back({group, 0});
        roundsMade.back().second = r + 1;
        return true;
    }

    // text when contender k takes part, otherwise a note that it is missing.
    std::string col(const std::string& k, const std::string& text) const {
        // The text is built before this call whether or not k takes part, so the expressions
        // passed in must cope with a contender that has no figures.
        return has(k) ? text : std::string("not installed");
    }

    // Output throughput: local and relay against the bare pty and the framing floor.
    void throughput() {
        series tp;
        auto who =
            pick({"raw", "framed", "framedproc", "local", "relay", "screen", "tmux", "dtach"});
        timePoint begin = benchClock::now();
        for (int r = 0; anotherRound("throughput", r, o.rounds, begin, 80); r++) {
            progress("output throughput, round " + std::to_string(r + 1));
            inTurn(who, r, [&](entry& e) {
                // Set before the measurement, because one that fails may still have left a service
                // running.
                serviceStarted |= e.key == "relay";
                // The result is appended even when it is NaN, so that the contender's rounds stay
                // lined up with those of the baseline.
                tp[e.key].push_back(attempt(e.key + " throughput", [&] {
                    return throughputOnce(*e.c, o.throughputBytes);
                }));
            });
        }
        // Indexing with a new key below adds entries to the map, but references to elements of a
        // std::map stay valid through insertions.
        auto& raw = tp["raw"];
        double floor = ratio(tp["framed"], raw), local = ratio(tp["local"], raw);
        // Formed round by round from the two series rather than as local / floor: the median of
        // ratios is in general not the ratio of two medians.
        double localVsFloor = ratio(tp["local"], tp["framed"]);
        // Measured against framing in a thread, not against the raw terminal, since the goal of
        // 0.9 refers to that floor.
        double relayVsFloor = ratio(tp["relay"], tp["framed"]);
        // The framing done by a process of its own: what being a separate
        // process costs on this machine, which no host can avoid.
        auto& apart = tp["framedproc"];
        t.add({"output throughput, local mode",
               "raw pty " + sig(median(raw) / 1e6) + " MB/s; framing floor " + num(floor) +
                   "x raw; in a separate process " + num(ratio(apart, raw)) + "x raw",
               col("tmux", num(ratio(tp["tmux"], raw)) + "x raw"),
               col("dtach", num(ratio(tp["dtach"], raw)) + "x raw"),
               num(local) + "x raw (" + sig(median(tp["local"]) / 1e6) + " MB/s; " +
                   num(localVsFloor) + "x floor; " + num(ratio(tp["local"], apart)) +
                   "x separate-process floor)",
               "keep >= framing floor", met(localVsFloor, 1.0, false)});
        // Higher is better for throughput, so the goal is a lower bound: 300 MB/s beside 100 MB/s
        // for tmux gives 3.0 and just meets it. Without tmux the row keeps its own figures and
        // gives no verdict.
        double screenVsTmux = ratio(tp["screen"], tp["tmux"]);
        t.add({"output throughput, local mode with screen models",
               "the same host without them " + num(local) + "x raw",
               col("tmux", num(ratio(tp["tmux"], raw)) + "x raw"), na,
               num(ratio(tp["screen"], raw)) + "x raw (" + sig(median(tp["screen"]) / 1e6) +
                   " MB/s; " + (has("tmux") ? num(screenVsTmux) + "x tmux)" : "no tmux)"),
               ">= 3x tmux", has("tmux") ? met(screenVsTmux, 3.0, false) : "-"});
        t.add({"output throughput, through relay + service",
               "framing floor " + sig(median(tp["framed"]) / 1e6) + " MB/s", na, na,
               num(relayVsFloor) + "x framing floor (" + num(ratio(tp["relay"], raw)) + "x raw; " +
                   num(ratio(tp["relay"], apart)) + "x separate-process floor)",
               ">= 0.9x framing floor", met(relayVsFloor, 0.9, false)});
    }

    // Echo latency p50 and p99, local and relay, against the bare pty; the
    // client's direct connection to the service against local mode; and
    // local beside many idle sessions, against local with none.
    void echo() {
        // Both percentiles come from the same samples of a round, so the two series have equal
        // lengths for each contender.
        series p50, p99;
        auto who = pick({"raw", "framedproc", "local", "relay", "direct", "tmux", "dtach"});
        std::string n = std::to_string(o.sessions);
        // Its sessions are started before the rounds and end with the group.
        entry crowded{"crowded", nullptr};
        // attempt() serves here to catch and record a failure; the 0.0 is a placeholder that
        // nothing reads.
        attempt("crowded start", [&] {
            progress("starting " + n + " idle sessions in a local host for echo beside them");
            crowded.c = crowdedHostContender(o.host, o.sessions);
            return 0.0;
        });
        // If the start failed, c is still null and the contender stays out of the rounds. The
        // pointer is good for all of them, as crowded lives to the end of this method.
        if (crowded.c) who.push_back(&crowded);
        timePoint begin = benchClock::now();
        for (int r = 0; anotherRound("echo", r, o.rounds, begin, 30); r++) {
            progress("echo latency, round " + std::to_string(r + 1));
            inTurn(who, r, [&](entry& e) {
                serviceStarted |= e.key == "relay" || e.key == "direct";
                // Declared outside the measurement so that a failed or skipped one leaves it
                // empty, which the two lines after the attempt turn into NaN.
                std::vector<double> s;
                attempt(e.key + " echo", [&] {
                    s = echoOnce(*e.c, o.echoSamples);
                    return 0.0;
                });
                p50[e.key].push_back(s.empty() ? NAN : percentile(s, 50));
                p99[e.key].push_back(s.empty() ? NAN : percentile(s, 99));
            });
        }
        // Samples are in seconds: 0.000045 is shown as 45.0 us.
        auto us = [](double s) { return sig(s * 1e6) + " us"; };
        // Goals are set for the p50 row; the p99 rows are for information and show dashes. The
        // pairs hold pointers so that the series are not copied.
        for (auto [name, pct] : {std::pair{"p50", &p50}, std::pair{"p99", &p99}}) {
            auto& m = *pct;
            auto& raw = m["raw"];
            bool p50row = std::string(name) == "p50";
            double local = ratio(m["local"], raw), relay = ratio(m["relay"], raw);
            double tmux = ratio(m["tmux"], raw);
            t.add({std::string("echo latency ") + name + ", local",
                   "raw pty " + us(median(raw)) + "; framing in a separate process " +
                       num(ratio(m["framedproc"], raw)) + "x raw",
                   col("tmux", num(tmux) + "x raw"),
                   col("dtach", num(ratio(m["dtach"], raw)) + "x raw"),
                   num(local) + "x raw (" + us(median(m["local"])) + "; " +
                       num(ratio(m["local"], m["framedproc"])) + "x separate-process framing)",
                   p50row ? "<= 1.8x raw" : "-", p50row ? met(local, 1.8, true) : "-"});
            // With no tmux figure there is nothing to be ahead of, and the limit of 2.5 decides
            // alone. Otherwise both must hold: a relay at 2.0x raw misses the goal beside a tmux
            // at 1.8x.
            bool ahead = std::isnan(tmux) || relay < tmux;
            t.add({std::string("echo latency ") + name + ", through relay + service",
                   "raw pty " + us(median(raw)), na, na,
                   num(relay) + "x raw (" + us(median(m["relay"])) + ")",
                   p50row ? "<= 2.5x raw, ahead of tmux" : "-",
                   p50row ? (std::isnan(relay) ? "-" : met(relay <= 2.5 && ahead)) : "-"});
            // The baseline is local mode, not the raw terminal, so the figure isolates what
            // connecting to the service adds.
            double direct = ratio(m["direct"], m["local"]);
            t.add({std::string("echo latency ") + name + ", ostrel's path: straight to the service",
                   "local " + us(median(m["local"])) + "; through relay + service " +
                       num(ratio(m["relay"], m["local"])) + "x local",
                   na, na, num(direct) + "x local (" + us(median(m["direct"])) + ")",
                   p50row ? "<= 1.2x local" : "-", p50row ? met(direct, 1.2, true) : "-"});
        }
        // Both sides are the same program in the same rounds and differ in the idle sessions
        // beside it. With 50 us alone, up to 55 us meets the goal.
        double crowd = ratio(p50["crowded"], p50["local"]);
        t.add({"echo latency p50, local, beside " + n + " idle sessions",
               "the same host with none " + us(median(p50["local"])), na, na,
               num(crowd) + "x none (" + us(median(p50["crowded"])) + "; p99 " +
                   num(ratio(p99["crowded"], p99["local"])) + "x none)",
               "<= 1.1x none", met(crowd, 1.1, true)});
    }

    // 2 MiB replay on attach against its floor.
    void replay() {
        progress("2 MiB replay on attach");
        replayFigures rf;
        attempt("replay", [&] {
            // Takes all its rounds in one call, so the time test of anotherRound does not apply
            // and a failure loses the whole figure.
            rf = replayRounds(o.host, o.rounds);
            // Reached when every round has succeeded; a failed replay does not appear in the list
            // of rounds.
            roundsMade.push_back({"replay", o.rounds});
            return 0.0;
        });
        double rr = ratio(rf.host, rf.floor);
        t.add({"2 MiB replay on attach, local",
               "floor " + num(median(rf.floor) * 1e3) + " ms (encode + pipe + decode)", na, na,
               num(rr) + "x floor (" + num(median(rf.host) * 1e3) + " ms)", "<= 1.2x floor",
               met(rr, 1.2, true)});
    }

    // The session-scale figures: spawn, memory, threads, list, kill all.
    void fleet() {
        std::map<std::string, std::vector<fleetFigures>> figs;
        auto who = pick({"raw", "local", "screen", "tmux", "dtach"});
        // What the budget leaves after the groups before, less the stall figure's time.
        timePoint begin = benchClock::now();
        // Example: 100 s into the run, with both later groups wanted, 270 - 100 - 35 - 15 leaves
        // 120 s. Even a negative share allows the first round, because anotherRound tests the time
        // from the second one on.
        double share =
            o.budget - secondsSince(start) - (wanted("stall") ? 35 : 0) - (wanted("slow") ? 15 : 0);
        std::string group = std::to_string(o.sessions) + " sessions";
        for (int r = 0; anotherRound(group, r, o.fleetRounds, begin, share); r++) {
            inTurn(who, r, [&](entry& e) {
                progress(std::to_string(o.sessions) + " idle sessions: " + e.key + ", round " +
                         std::to_string(r + 1));
                // A new set of figures for each attempt, so a failed one adds the struct's initial
                // values and not the figures of another contender.
                fleetFigures f;
                attempt(e.key + " fleet", [&] {
                    f = fleetOnce(*e.c, o.sessions);
                    return 0.0;
                });
                figs[e.key].push_back(f);
            });
        }
        // Turns the rounds of contender k into a plain series of one figure, chosen through a
        // pointer to member, so that ratio() and median() can work on it. The order of rounds is
        // kept.
        auto field = [&](const std::string& k, double fleetFigures::*m) {
            std::vector<double> v;
            for (auto& f : figs[k])
                v.push_back(f.*m);
            return v;
        };
        // For rates a larger ratio is better: 1,000/s against 500/s gives 2.0, which just meets
        // the goal set against dtach.
        auto rateVs = [&](const std::string& a, const std::string& b) {
            return ratio(field(a, &fleetFigures::rate), field(b, &fleetFigures::rate));
        };
        auto rate = [&](const std::string& k) {
            return sig(median(field(k, &fleetFigures::rate))) + "/s";
        };
        std::string n = std::to_string(o.sessions);
        double vsDtach = rateVs("local", "dtach");
        t.add({"spawn rate, " + n + " sessions one after another",
               rate("raw") + " (openpty + posix_spawn, exec seen)", col("tmux", rate("tmux")),
               col("dtach", rate("dtach")),
               rate("local") + " (" + num(rateVs("local", "raw"), 3) + "x bare" +
                   (has("dtach") ? ", " + num(vsDtach) + "x dtach)" : ")"),
               ">= 2x dtach", met(vsDtach, 2.0, false)});
        // The three times show whether a spawn slows down as sessions pile up, which the overall
        // rate would average away.
        auto perSpawn = [&](const std::string& k) {
            auto ms = [&](double fleetFigures::*m) { return num(median(field(k, m)) * 1e3); };
            return ms(&fleetFigures::at0) + " / " + ms(&fleetFigures::atHalf) + " / " +
                   ms(&fleetFigures::atFull) + " ms";
        };
        // 1.0 means that a spawn costs the same with all sessions present as with none. Going from
        // 2.0 ms to 2.6 ms gives 1.3, the most the goal allows.
        auto growth = [&](const std::string& k) {
            return ratio(field(k, &fleetFigures::atFull), field(k, &fleetFigures::at0));
        };
        t.add({"per-spawn time at 0 / " + std::to_string(o.sessions / 2) + " / " + n +
                   " existing sessions",
               perSpawn("raw"), col("tmux", perSpawn("tmux")), col("dtach", perSpawn("dtach")),
               perSpawn("local") + " (at " + n + ": " + num(growth("local")) + "x at 0)",
               "flat: at " + n + " <= 1.3x at 0", met(growth("local"), 1.3, true)});
        auto mb = [&](const std::string& k, double fleetFigures::*m = &fleetFigures::rss) {
            // The figures are in KiB, so one division by 1024 gives the unit shown.
            return num(median(field(k, m)) / 1024, 1) + " MB";
        };
        // The empty host of the same round is subtracted before dividing, so the program's own
        // fixed size does not count against the sessions. 12,000 KiB with 500 sessions and 4,000
        // KiB empty give 16 KiB each.
        auto perSession = [&](const std::string& k) {
            std::vector<double> v;
            for (auto& f : figs[k])
                v.push_back((f.rss - f.rss0) / o.sessions);
            return median(v);
        };
        double hostPer = perSession("local");
        t.add({"memory with " + n + " idle sessions", na,
               col("tmux", mb("tmux") + " (whole server)"),
               col("dtach", mb("dtach", &fleetFigures::pss) + " proportional (" +
                                count(median(field("dtach", &fleetFigures::processes))) +
                                " masters; " + mb("dtach") + " resident)"),
               mb("local") + " RSS; " + num(hostPer, 1) +
                   " KiB per idle session above the empty host (" +
                   num(median(field("local", &fleetFigures::rss0)) / 1024, 1) + " MB)",
               "<= 16 KiB per idle session above the empty host", met(hostPer, 16, true)});
        // The screen contender is the same host with the feature switched on, so subtracting the
        // plain host's cost per session leaves the model's share: 40 KiB against 10 KiB makes it
        // 30.
        double screenPer = perSession("screen");
        t.add({"memory per idle session with a screen model (80x24, empty scrollback)", na, na, na,
               num(screenPer, 1) + " KiB above the empty host (" + num(screenPer - hostPer, 1) +
                   " KiB for the model)",
               "<= 32 KiB for the model", met(screenPer - hostPer, 32, true)});
        t.add({"threads with " + n + " idle sessions", na,
               col("tmux", count(median(field("tmux", &fleetFigures::threads))) + " (one server)"),
               col("dtach", count(median(field("dtach", &fleetFigures::threads))) +
                                " (one per master process)"),
               count(median(field("local", &fleetFigures::threads))) +
                   " (empty host: " + count(median(field("local", &fleetFigures::threads0))) + ")",
               "<= 4", met(median(field("local", &fleetFigures::threads)), 4, true)});
        auto ms = [&](const std::string& k, double fleetFigures::*m) {
            return num(median(field(k, m)) * 1e3, 3) + " ms";
        };
        // Kept in seconds and scaled to milliseconds for the verdict, where the limit is 0.5.
        double list = median(field("local", &fleetFigures::list));
        t.add({"\"list\" round trip, " + n + " sessions",
               "\"init\" round trip " + ms("local", &fleetFigures::ping),
               col("tmux", ms("tmux", &fleetFigures::list) + " (list-panes; " +
                               num(ratio(field("tmux", &fleetFigures::list),
                                         field("tmux", &fleetFigures::ping))) +
                               "x its own no-op)"),
               na,
               ms("local", &fleetFigures::list) + " (" +
                   num(ratio(field("local", &fleetFigures::list),
                             field("local", &fleetFigures::ping))) +
                   "x \"init\")",
               "keep <= 0.5 ms", met(list * 1e3, 0.5, true)});
        // From here to the end of the method this name hides the system's kill().
        auto kill = [&](const std::string& k) {
            return num(median(field(k, &fleetFigures::killAll)), 3) + " s";
        };
        // The bare figure covers SIGHUP and closing the terminals, so the quotient shows what a
        // contender adds to the time the children take to end anyway.
        auto killVs = [&](const std::string& k) {
            return num(ratio(field(k, &fleetFigures::killAll),
                             field("raw", &fleetFigures::killAll)),
                       1) +
                   "x bare";
        };
        double hostKill = median(field("local", &fleetFigures::killAll));
        t.add({"kill all " + n + " until every child is gone", kill("raw") + " (SIGHUP + close)",
               col("tmux", kill("tmux") + " (" + killVs("tmux") + ")"),
               col("dtach", kill("dtach") + " (" + killVs("dtach") + ")"),
               kill("local") + " (" + killVs("local") + ")", "<= 0.2 s", met(hostKill, 0.2, true)});
    }

    // "list" beside a stalled front end, against the same beside a reading one.
    void stall() {
        // The host cases use the service, so it has to be ended at the end of the run.
        serviceStarted = true;
        series lists;  // "host", "host stalled", "tmux", "tmux stalled"
        // Each contender is measured with a reading and with a stalled front end, and the figure
        // of interest is the second over the first. That cancels how fast its listing is in
        // general.
        std::vector<std::pair<std::string, bool>> cases{{"host", false}, {"host", true}};
        if (has("tmux")) cases.insert(cases.end(), {{"tmux", false}, {"tmux", true}});
        timePoint begin = benchClock::now();
        for (int r = 0; anotherRound("stall", r, o.rounds, begin, 40); r++) {
            progress("\"list\" beside a stalled front end, round " + std::to_string(r + 1));
            for (size_t j = 0; j < cases.size(); j++) {
                // The same rotation as inTurn, written out because the turns here are pairs of
                // contender and condition rather than entries.
                auto [who, stall] = cases[(size_t(r) + j) % cases.size()];
                std::string key = who + (stall ? " stalled" : "");
                // The init-captures make ordinary variables of the structured bindings, which
                // lambdas could not capture by name before C++20.
                lists[key].push_back(attempt(key, [&, who = who, stall = stall] {
                    if (who == "host") return hostListBesideFlood(o.host, stall);
                    // Built and destroyed within one measurement, since every tmux case uses the
                    // same socket path.
                    tmuxFloodPair pair(tmuxBin, paths.workDir + "/flood.sock", helper("flood"),
                                       stall);
                    return listsBesideFlood([&](double t) { return pair.listRoundTrip(t); });
                }));
            }
        }
        auto cell = [&](const std::string& who) {
            double rr = ratio(lists[who + " stalled"], lists[who]);
            double ms = median(lists[who + " stalled"]) * 1e3;
            // An infinite median means that the listing timed out in the stalled case. The cell
            // then states the time-out, because a quotient would say nothing more.
            if (std::isinf(ms)) return "no reply within " + num(stallTimeout, 0) + " s";
            return num(rr) + "x (" + num(ms, 3) + " ms; " + num(median(lists[who]) * 1e3, 3) +
                   " ms beside a reading one)";
        };
        t.add({"\"list\" round trip while a stalled front end owns a flooding session (service)",
               na, col("tmux", cell("tmux")), na, cell("host"), "<= 2x",
               met(ratio(lists["host stalled"], lists["host"]), 2.0, true)});
    }

    // Front ends that take a flooding session's output at a fixed pace: the
    // bytes that reach them at their offsets over the bytes the command wrote.
    void slow() {
        serviceStarted = true;
        // Recorded by hand, as this group runs once per pace and does not go through anotherRound.
        roundsMade.push_back({"slow reader", 1});
        for (auto [rate, name] :
             {std::pair{256.0 * 1024, "256 KiB/s"}, std::pair{2.0 * 1024 * 1024, "2 MiB/s"}}) {
            progress(std::string("slow reader at ") + name);
            slowReaderFigures f;
            double r = attempt(std::string("slow reader at ") + name, [&, rate = rate] {
                f = slowReaderOnce(o.host, rate, 4);
                // The quotient is returned for the table while f keeps the separate counts for the
                // detail text.
                return f.delivered / f.produced;
            });
            // Stays empty after a failure, so the initial values in f are not shown as if they had
            // been measured.
            std::string detail;
            if (!std::isnan(r)) {
                detail = " (" + count(f.delivered) + " of " + count(f.produced) +
                         " bytes; taken at " + num(f.rate / (1024 * 1024), 3) + " MiB/s; " +
                         count(f.lost) + " lost, " + count(f.repeated) + " repeated, " +
                         count(f.corrupt) + " wrong" +
                         (f.dropped ? "; the service ended the connection)" : ")");
            }
            // An exact comparison with 1.0 works because equal byte counts divide to exactly 1.
            // The lost and repeated counts must be zero as well, so one cannot make up for the
            // other in the total.
            t.add({std::string("slow reader at ") + name +
                       ", bytes delivered / produced (service, TCP front end)",
                   na, na, na, num(r, 4) + detail, "1.0",
                   std::isnan(r) ? "-" : met(r == 1.0 && f.lost == 0 && f.repeated == 0)});
        }
    }

    // Front ends reading 64 KiB/s during a flood: the lag of one of bytes,
    // and what one paced by screen is sent and how soon it sees a Ctrl-C.
    void pacing() {
        serviceStarted = true;
        roundsMade.push_back({"pacing", 1});
        progress("front ends reading 64 KiB/s during a flood");
        pacingFigures f;
        double lag = attempt("pacing", [&] {
            f = pacingOnce(o.host);
            return f.byteLag;
        });
        // Without figures the group adds no rows and skips the Ctrl-C comparison below; the
        // failure still appears in the list under the table.
        if (std::isnan(lag)) return;
        // The lag is in bytes, and 1 << 20 turns it into MiB: 1,572,864 bytes are exactly the 1.5
        // allowed.
        t.add(
            {"a byte front end reading 64 KiB/s through its relay: bytes between it and its "
             "program",
             na, na, na, num(f.byteLag / (1 << 20), 2) + " MiB", "<= 1.5 MiB",
             met(f.byteLag / (1 << 20), 1.5, true)});
        // Five decimals keep a very small share visible: 0.00012 would be 0.00 with two. It has no
        // goal and is there for information.
        t.add({"a screen-paced front end reading 64 KiB/s: bytes sent / bytes its program wrote",
               na, na, na,
               num(f.screenBytes / f.screenFlood, 5) + " (" + count(f.screenBytes) + " of " +
                   count(f.screenFlood) + ")",
               "-", "-"});
        t.add({"a screen-paced front end reading 64 KiB/s: Ctrl-C on yes to the prompt", na, na, na,
               num(f.ctrlCSeconds * 1e3, 0) + " ms", "<= 500 ms",
               met(f.ctrlCSeconds * 1e3, 500, true)});

        progress("Ctrl-C on yes in an outer tmux: bare, tmux, dtach, ostrel");
        ctrlCFigures c;
        double ostrelTime = attempt("ctrl-c", [&] {
            // The flags say which comparisons can be made.
            c = ctrlCOnce(o.host, has("tmux"), has("dtach"));
            return c.ostrel;
        });
        if (std::isnan(ostrelTime)) return;
        // Unlike num(), shows a dash for NaN, so a comparison that was not made does not read as a
        // failure.
        auto ms = [](double s) {
            return std::isnan(s) ? std::string("-") : num(s * 1e3, 0) + " ms";
        };
        // The limit is tmux's own time but at least 50 ms, so that tiny differences do not decide.
        // With tmux at 20 ms, 45 ms still meets the goal; with tmux at 80 ms the limit is 80 ms.
        t.add({"Ctrl-C on yes in a shell, outer terminal tmux: to the prompt", ms(c.bare),
               ms(c.tmux), ms(c.dtach), ms(c.ostrel) + " (ostrel)", "<= tmux",
               std::isnan(c.tmux) ? "-" : met(c.ostrel, std::max(c.tmux, 0.05), true)});
    }

    // Attaching to a session with 1,000 lines of history from an outer
    // terminal: how soon its screen shows, and what the outer scrollback gets.
    void reattach() {
        serviceStarted = true;
        roundsMade.push_back({"reattach", 1});
        progress("attach with 1,000 lines of history in an outer tmux");
        reattachFigures f;
        double took = attempt("reattach", [&] {
            f = reattachOnce(o.host, has("tmux"));
            return f.ostrel;
        });
        // A failed attach adds neither row, since both draw on the same measurement.
        if (std::isnan(took)) return;
        auto ms = [](double s) {
            return std::isnan(s) ? std::string("-") : num(s * 1e3, 0) + " ms";
        };
        t.add(
            {"attach in a new outer window, 1,000 lines of history into its scrollback: Enter "
             "to the screen",
             na, ms(f.tmux), na, ms(f.ostrel) + " (ostrel over a relay)", "-", "-"});
        // Both conditions must hold, and the reconnect allows no growth at all. Comparisons with
        // NaN are false, so growth that was not measured cannot count as met.
        t.add(
            {"outer scrollback growth, lines: attach in a new window / again in the same "
             "window / reconnect",
             na, na, na,
             num(f.growthNew, 0) + " / " + num(f.growthAgain, 0) + " / " +
                 num(f.growthReconnect, 0),
             "history once; one screen and the command line (31) / 0",
             met(f.growthAgain <= 31 && f.growthReconnect == 0)});
    }

    // The service replaces its program in place, holding many idle sessions
    // or a few full rings: the pause its front ends see and the state copied.
    void upgrade() {
        serviceStarted = true;
        struct load {
            int sessions;
            long ring;
            std::string name;
        };
        // A ring of 2l << 20 is 2,097,152 bytes, so the second load has about 40 MiB in its rings
        // while the first has many sessions and little data. The two separate the cost per session
        // from the cost per byte.
        for (auto& l : {load{500, 0, "500 idle sessions"},
                        load{20, 2l << 20, "20 sessions with full 2 MiB rings"}}) {
            std::vector<double> totals, pauses;
            double bytes = NAN;
            timePoint begin = benchClock::now();
            for (int r = 0; anotherRound("upgrade, " + l.name, r, 3, begin, 30); r++) {
                progress("upgrade in place with " + l.name + ", round " + std::to_string(r + 1));
                upgradeFigures f;
                // Both loads share this key, so failures with the first count towards the limit of
                // two for the second.
                totals.push_back(attempt("upgrade", [&] {
                    f = upgradeOnce(o.host, l.sessions, l.ring);
                    return f.total;
                }));
                pauses.push_back(f.pause);
                // Overwritten each round, so the table shows the state size of the last round,
                // while the times are medians.
                bytes = f.stateBytes;
            }
            double pause = median(pauses) * 1e3;
            t.add({"upgrade in place with " + l.name + ": longest \"list\" round trip meanwhile",
                   na, na, na,
                   num(pause, 1) + " ms (request to answer " + num(median(totals) * 1e3, 1) +
                       " ms, check of the new program included; " + num(bytes / 1e6, 2) +
                       " MB of state handed over)",
                   "<= 100 ms", met(pause, 100, true)});
        }
    }

    // The service killed outright and replaced by its keeper: how soon the
    // new one answers, what the floods lost, and the keeper's own memory.
    void keeper() {
        serviceStarted = true;
        std::vector<double> seconds, lostMean, lostMax;
        timePoint begin = benchClock::now();
        for (int r = 0; anotherRound("keeper", r, 5, begin, 30); r++) {
            progress("take-over after SIGKILL, round " + std::to_string(r + 1));
            // Holds the loss figures next to the time that attempt() returns; all three series
            // grow by one entry per round.
            takeoverFigures f;
            seconds.push_back(attempt("take-over", [&] {
                f = takeoverOnce(o.host, 20);
                return f.seconds;
            }));
            lostMean.push_back(f.lostMean);
            lostMax.push_back(f.lostMax);
        }
        double took = median(seconds) * 1e3;
        t.add(
            {"take-over after SIGKILL of the service with 20 flooding sessions: kill to the "
             "first answer of \"list\"",
             na, na, na, num(took, 1) + " ms", "<= 500 ms", met(took, 500, true)});
        // The goal is judged on the worst session of each round (the median of those maxima), not
        // on the mean, so one session with a large loss is not hidden by the others.
        t.add({"bytes lost per session at that kill (read by the dead service, not recorded)", na,
               na, na,
               num(median(lostMean) / 1024, 1) + " KiB mean, " + num(median(lostMax) / 1024, 1) +
                   " KiB most",
               "<= 64 KiB", met(median(lostMax) / 1024, 64, true)});
        // Ten times as many floods in the second pass shows whether the listing after a take-over
        // slows with their number.
        for (int n : {200, 2000}) {
            progress("list beside " + std::to_string(n) + " floods around a take-over");
            listTakeoverFigures lt;
            attempt("list around a take-over", [&] {
                lt = listAroundTakeover(o.host, n);
                return lt.after;
            });
            double before = lt.before * 1e3, afterMs = lt.after * 1e3;
            // The limit is twice the time before, but at least 1 ms: 0.2 ms before allows 1 ms
            // after, and 3 ms before allows 6 ms.
            t.add({"\"list\" beside " + std::to_string(n) +
                       " floods waiting for their owner, after a take-over (before it)",
                   na, na, na, num(afterMs, 1) + " ms (" + num(before, 1) + " ms)", "<= 2x before",
                   met(afterMs, std::max(2 * before, 1.0), true)});
        }
        progress("keeper memory with 500 sessions");
        keeperFigures k;
        attempt("keeper memory", [&] {
            k = keeperMemory(o.host, 500);
            return k.rss;
        });
        // Proportional memory divides shared pages among the processes that map them, so it can be
        // well below the resident figure. There is no numeric goal and hence no verdict.
        t.add({"memory of the keeper with 500 sessions", na, na, na,
               num(k.rss / 1024, 1) + " MB resident, " + num(k.pss / 1024, 1) + " MB proportional",
               "small", "-"});
    }

    // Ends the service, prints the table; the exit status.
    int finish() {
        // Every group is done by now, so no measurement still needs the service.
        quitService(o.host);
        // Destroys the contenders before the table is printed. Pointers from pick() are dead from
        // here on.
        all.clear();

        char date[64];
        std::time_t now = std::time(nullptr);
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
        std::string rounds;
        // Builds text such as "throughput 5, echo 4", which shows where the time budget cut rounds
        // short.
        for (auto& [group, n] : roundsMade)
            rounds += (rounds.empty() ? "" : ", ") + group + " " + std::to_string(n);
        std::printf(
            "\nostrel-e2e, %s, %u cores, %.0f s; rounds: %s; medians of per-round ratios\n\n%s",
            date, std::thread::hardware_concurrency(), secondsSince(start), rounds.c_str(),
            t.text().c_str());
        if (!failures.empty()) {
            std::printf("\nfailed measurements:\n");
            for (auto& [k, why] : failures)
                std::printf("- %s: %s\n", k.c_str(), why.c_str());
        }
        // The time-limit thread ends the process with _exit, which does not flush stdio, so the
        // report must not be left in the buffer.
        std::fflush(stdout);
        // The status tells whether everything could be measured. A missed goal shows in the table
        // but does not change it.
        return failures.empty() ? 0 : 1;
    }
};

int run(const options& o) {
    runner r(o);
    // The groups run in this order whatever the order in --only. fleet() depends on it: its share
    // is what the groups before it left, less a reserve for stall and slow after it.
    if (r.wanted("throughput")) r.throughput();
    if (r.wanted("echo")) r.echo();
    if (r.wanted("replay")) r.replay();
    if (r.wanted("fleet")) r.fleet();
    if (r.wanted("stall")) r.stall();
    if (r.wanted("slow")) r.slow();
    if (r.wanted("pacing")) r.pacing();
    if (r.wanted("reattach")) r.reattach();
    if (r.wanted("upgrade")) r.upgrade();
    if (r.wanted("keeper")) r.keeper();
    return r.finish();
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before all set-up: a helper is this same program started again, and must not make a
    // work directory or a guard of its own.
    if (argc > 1 && std::string(argv[1]) == "--child") return helperMain(argc, argv);
    options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not read it as
        // an option. If there is none the program ends with the usage text, before any process or
        // directory has been made.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) std::exit(usage());
            return argv[++i];
        };
        // In the numeric options below, atoi gives 0 for text that is no number, and the lower
        // bound then applies: 1 round, or 20 sessions.
        if (a == "--host")
            o.host = value();
        else if (a == "--rounds")
            o.rounds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--fleet-rounds")
            o.fleetRounds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--sessions")
            o.sessions = std::max(20, std::atoi(value().c_str()));
        else if (a == "--no-tmux")
            o.tmux = false;
        else if (a == "--no-dtach")
            o.dtach = false;
        else if (a == "--only") {
            std::stringstream s(value());
            // An empty item, as in "echo,,slow", is refused like an unknown name, while a comma at
            // the very end adds no item. Repeating --only adds to the set.
            for (std::string g; std::getline(s, g, ',');) {
                if (!std::set<std::string>{"throughput", "echo", "replay", "fleet", "stall", "slow",
                                           "pacing", "reattach", "upgrade", "keeper"}
                         .count(g))
                    return usage();
                o.only.insert(g);
            }
        } else
            return usage();
    }

    kit::tempDir work("e2e");
    paths.workDir = work.path();
    // Drops five characters, the length of "/tmp/". What remains still occurs in every path under
    // the work directory, and so in the arguments of processes given such a path, which is how the
    // guard finds them.
    paths.tag = paths.workDir.substr(5);
    paths.dataDir = paths.workDir + "/data";
    paths.self = kit::selfPath();
    int guardPipe = -1;
    // Must follow the paths, since the forked guard works from its own copy of them, and precede
    // the time-limit thread, so that the fork happens while this code has started no other thread.
    pid_t guard = startGuard(guardPipe);
    ::signal(SIGPIPE, SIG_IGN);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        // Raises the soft limit to the hard one, which needs no privilege. Hundreds of sessions
        // can need more descriptors than a usual soft limit allows.
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // A run that hangs ends here; the guard then cleans up.
    std::thread([limit = o.timeLimit] {
        // The limit is copied into the lambda because the thread is detached and must not depend
        // on main's variables. If the run finishes first, the thread ends with the process.
        std::this_thread::sleep_for(std::chrono::duration<double>(limit));
        std::fprintf(stderr, "ostrel-e2e: no result after %.0f s, giving up\n", limit);
        ::_exit(3);
    }).detach();

    // Stays 1 when run() throws, for instance while the contenders are being built; no table is
    // printed then.
    int status = 1;
    try {
        status = run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ostrel-e2e: %s\n", e.what());
    }
    ::close(guardPipe);
    ::waitpid(guard, nullptr, 0);
    // Returned after the pipe has been closed and the guard waited for, so the cleanup is over
    // when the caller sees the status.
    return status;
}
