// Soak: many spawn/exit/kill cycles and connect/handshake/disconnect cycles
// against one service. Every cycle's answers are checked, and afterwards the
// service's descriptors, threads, children, zombies and memory must be back
// where they were after the warm-up.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "stress.h"

namespace {

using namespace st;

// kinds stands last so that it equals the number of real kinds and can serve as the modulus in
// round. A new kind goes before it and needs its own case in the switch.
enum kind { ends0, ends3, killed, replaced, kept, kinds };

// spawns leaves out the second spawn of a replaced id, and exits counts ids that reported an exit,
// not exit lines. A clean round with first = 0 and width = 16 adds 16 spawns, 3 kills, 3 replaced,
// 3 kept and 13 exits.
struct cycleCounts {
    int64_t spawns = 0, exits = 0, kills = 0, replaced = 0, kept = 0;
};

// One round: width sessions of mixed kinds, every answer checked.
bool round(endpoint& ln, const std::string& prefix, int width, int64_t first, cycleCounts& c) {
    std::map<std::string, kind> kindOf;
    for (int j = 0; j < width; j++) {
        std::string id = prefix + std::to_string(j);
        // The mix rotates with first: 16 is no multiple of 5, so j = 0 gives ends0 when first is 0
        // and ends3 when first is 16. In the warm-up an id therefore changes its kind from one
        // round to the next.
        kind k = kind((first + j) % kinds);
        kindOf[id] = k;
        std::vector<std::string> argv;
        switch (k) {
            case ends0:
                argv = {"true"};
                break;
            case ends3:
                argv = {"sh", "-c", "exit 3"};
                break;
            // Both must still be running when the second half of the round acts on them; 60 s is
            // well past the 20 s allowed for the spawn answers.
            case killed:
            case replaced:
                argv = {"sleep", "60"};
                break;
            // The shell blocks in read until a newline is written to it, so the round decides when
            // this session ends.
            case kept:
                argv = {"sh", "-c", "read x; exit 5"};
                break;
            default:
                break;
        }
        // All spawns go out before any answer is read, so exits of short commands may arrive
        // between the spawned lines.
        ln.send(spawnLine(id, argv));
        c.spawns++;
    }
    // Filled in two steps: ends0 and ends3 before the first answer is read, replaced and kept when
    // the round acts on them. A killed id gets no entry, which is how take recognises an exit that
    // must not be reported.
    std::map<std::string, int> want;  // expected exit code per id
    int spawned = 0;
    auto end = clk::now() + 20s;
    // Counts exit lines per id, so that a second exit for one id shows up too.
    std::map<std::string, int> got;
    // Both wait loops and the list call pass their lines through here, so an exit is checked
    // whenever it arrives, whatever the round is waiting for.
    auto take = [&](const std::string& l) {
        auto f = split(l);
        if (f[0] == "spawned") {
            spawned++;
        } else if (f[0] == "exit" && f.size() > 2) {
            got[f[1]]++;
            auto it = want.find(f[1]);
            int code = std::atoi(f[2].c_str());
            if (it == want.end())
                violation("soak: exit " + f[2] + " for " + f[1] + " (" +
                          std::to_string(int(kindOf[f[1]])) + "), which was killed or replaced");
            else if (it->second != code)
                violation("soak: exit " + f[2] + " for " + f[1] + ", want " +
                          std::to_string(it->second));
        } else if (f[0] == "error") {
            violation("soak: " + l.substr(0, 200));
        }
    };
    // Must precede the first take: a short command can exit before the last spawn is answered, and
    // without its entry that exit would count as unexpected.
    for (auto& [id, k] : kindOf) {
        if (k == ends0) want[id] = 0;
        if (k == ends3) want[id] = 3;
    }
    // line gives up after 500 ms, so the deadline is looked at again even when the service stays
    // silent.
    while (spawned < width && clk::now() < end)
        if (auto l = ln.line(500ms)) take(*l);
    if (spawned < width) {
        violation("soak: only " + std::to_string(spawned) + " of " + std::to_string(width) +
                  " spawns answered within 20 s");
        return false;
    }
    for (auto& [id, k] : kindOf) {
        if (k == killed) {
            ln.send("kill\t" + id);
            c.kills++;
        } else if (k == replaced) {
            // The second spawn reuses the id while the sleep still runs. Just the new command's
            // exit 0 may be reported; a report of the sleep's own end would show as a wrong code
            // or as a second exit.
            want[id] = 0;
            ln.send(spawnLine(id, {"true"}));
            c.replaced++;
        } else if (k == kept) {
            // The release goes out before the newline that lets the shell reach exit 5, so the
            // session has no owner when it ends.
            want[id] = 5;
            ln.send("release\t" + id);
            ln.send("write\t" + id + "\t" + b64encode("\n"));
        }
    }
    // Let the kept ones end unowned, then collect them by attaching.
    ln.list(5s, take);
    for (auto& [id, k] : kindOf)
        if (k == kept) ln.send("attach\t" + id + "\t-\t0");
    // Killed ids are not in want, so they don't hold up the round.
    auto done = [&] {
        for (auto& [id, code] : want)
            if (got[id] == 0) return false;
        return true;
    };
    end = clk::now() + 20s;
    while (!done() && clk::now() < end)
        if (auto l = ln.line(500ms)) take(*l);
    for (auto& [id, code] : want) {
        if (got[id] == 0) violation("soak: no exit for " + id + " within 20 s");
        if (got[id] > 1) violation("soak: " + std::to_string(got[id]) + " exits for " + id);
        c.exits += got[id] > 0;
        if (kindOf[id] == kept) c.kept++;
    }
    return true;
}

// Connection cycles of five kinds; a broken one must never hurt the service.
void connectCycle(const discovery& d, int64_t i, int64_t& ok) {
    // This local hides the enum of the same name; the numbers are unrelated. 0 is a bare
    // handshake, 1 adds a list, 2 connects and sends nothing, 3 stops inside the hello line, and 4
    // sends a whole hello line not built from d.token.
    int kind = int(i % 5);
    if (kind == 0 || kind == 1) {
        auto ln = endpoint::tcpTo(d.port, d.token, 3000ms);
        if (!ln) {
            violation("soak: handshake " + std::to_string(i) + " failed");
            return;
        }
        if (kind == 1 && !ln->list(3s))
            violation("soak: no list reply on connection " + std::to_string(i));
        // Now and then the queries that run tools: their replies are queued
        // like any other line and need no thread of their own.
        if (kind == 1 && i % 50 == 1) {
            ln->send("procs\tP");
            ln->send("cwds\tC");
            // The two replies may come in either order; the tags P and C tell them apart.
            bool p = false, c = false;
            auto end = clk::now() + 10s;
            while (!(p && c) && clk::now() < end) {
                auto l = ln->line(500ms);
                if (!l) continue;
                auto f = split(*l);
                if (f[0] == "reply" && f.size() > 1) (f[1] == "P" ? p : c) = true;
            }
            if (!p || !c)
                violation("soak: no procs or cwds reply on connection " + std::to_string(i));
        }
        ok++;
        return;
    }
    if (kit::ownedFd fd = kit::connectTcp(d.port); fd.get() >= 0) {
        std::string bytes = kind == 2   ? ""
                            : kind == 3 ? "hello\t" + d.token.substr(0, 10)
                                        : "hello\t" + std::string(48, '0') + "\t2\n";
        // The result is ignored because the service may already have hung up. setup ignores
        // SIGPIPE, so such a write fails instead of ending the program.
        kit::writeAll(fd.get(), bytes);
    }
}

// Stores its measurement in now, which main prints and examines after the last call. Children and
// zombies must be zero outright, while descriptors and threads may also fall below the baseline.
bool settled(pid_t pid, const procStats& base, procStats& now, long rssMarginKb) {
    now = statsOf(pid);
    return now.ok && now.fds <= base.fds && now.threads <= base.threads && now.children == 0 &&
           now.zombies == 0 && now.rssKb <= base.rssKb + rssMarginKb;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before setup, whose printed lines would otherwise mix with the byte stream on standard
    // output.
    if (producerMode(argc, argv)) return produce(argc, argv);
    auto opt = setup(argc, argv);
    std::printf("== soak\n");
    // These count sessions, not rounds: 320 sessions in blocks of 16 are 20 rounds.
    int64_t spawnCycles = opt.full ? 10000 : 320, connectCycles = opt.full ? 5000 : 300;
    const int width = 16, workers = 2;
    tempDir dir("soak");
    auto svc = startService(opt.host, dir.path());
    if (!svc) {
        violation("the service did not start");
        return finish("soak");
    }
    pid_t pid = svc->pid();
    auto d = readDiscovery(dir.path());
    auto ln = endpoint::tcp(dir.path());
    if (!ln || !d) {
        violation("cannot connect to the service");
        return finish("soak");
    }
    figure("service at start", show(statsOf(pid)));

    // Warm-up: allocator pools and thread stacks reach their working size.
    cycleCounts warm;
    // The rounds reuse the ids c0 to c15. Their counts are dropped, but violations found here
    // still fail the run.
    for (int r = 0; r < 4; r++)
        round(*ln, "c", width, r * width, warm);
    int64_t okWarm = 0;
    for (int i = 0; i < 50; i++)
        connectCycle(*d, i, okWarm);
    // Longer than the 1.5 s after which killed sessions are reaped, so the baseline does not
    // include them.
    std::this_thread::sleep_for(2500ms);
    procStats base = statsOf(pid);
    figure("service after warm-up (baseline)", show(base));

    cycleCounts c;
    procStats peak = base;
    auto sample = [&] {
        auto s = statsOf(pid);
        peak.fds = std::max(peak.fds, s.fds);
        peak.threads = std::max(peak.threads, s.threads);
        peak.children = std::max(peak.children, s.children);
        peak.zombies = std::max(peak.zombies, s.zombies);
        peak.rssKb = std::max(peak.rssKb, s.rssKb);
    };
    // Several front ends cycle at once, each with ids of its own.
    auto t0 = clk::now();
    {
        std::mutex mu;
        std::vector<std::thread> ths;
        // Each fetch_add claims a block of width sessions, and its start also sets the mix of
        // kinds. Workers end when they draw a start at or past spawnCycles.
        std::atomic<int64_t> next{0};
        for (int w = 0; w < workers; w++) {
            ths.emplace_back([&, w] {
                auto wl = endpoint::tcp(dir.path());
                if (!wl) {
                    violation("soak: worker cannot connect");
                    return;
                }
                cycleCounts mine;
                // Ids such as w0c3 and w1c3 keep the workers from replacing each other's sessions.
                std::string prefix = "w" + std::to_string(w) + "c";
                for (int64_t i; (i = next.fetch_add(width)) < spawnCycles;) {
                    if (!round(*wl, prefix, width, i, mine)) break;
                    if ((i / width) % 100 == 0) note("spawn cycles: " + std::to_string(i));
                }
                // Totals are merged once per worker, so the rounds themselves run without this
                // lock. The join below has to finish before c is read.
                std::lock_guard l(mu);
                c.spawns += mine.spawns;
                c.exits += mine.exits;
                c.kills += mine.kills;
                c.replaced += mine.replaced;
                c.kept += mine.kept;
            });
        }
        while (next.load() < spawnCycles) {
            sample();
            std::this_thread::sleep_for(200ms);
        }
        for (auto& th : ths)
            th.join();
    }
    if (auto l = ln->list(5s); !l)
        violation("soak: no list reply after the spawn cycles");
    else if (l->find("\"sessions\":{}") == std::string::npos)
        violation("soak: sessions left after the spawn cycles: " + l->substr(0, 200));
    double spawnSecs = std::chrono::duration<double>(clk::now() - t0).count();
    t0 = clk::now();
    int64_t ok = 0;
    for (int64_t i = 0; i < connectCycles; i++) {
        connectCycle(*d, i, ok);
        if (i % 500 == 0) sample();
    }
    double connSecs = std::chrono::duration<double>(clk::now() - t0).count();

    // Everything returns to the baseline (killed sessions are reaped 1.5 s
    // after their kill; RSS may keep some allocator slack).
    long margin = std::max<long>(4096, base.rssKb / 5);
    procStats now;
    auto settleStart = clk::now();
    bool back = false;
    // settled runs before the time check, so now is filled at least once.
    while (!(back = settled(pid, base, now, margin)) && clk::now() - settleStart < 20s)
        std::this_thread::sleep_for(250ms);
    double settleSecs = std::chrono::duration<double>(clk::now() - settleStart).count();
    figure("spawn/exit/kill cycles", std::to_string(c.spawns) + " in " + fmt(spawnSecs, 0) +
                                         " s (" + fmt(double(c.spawns) / spawnSecs, 0) + "/s)");
    figure("  exits checked / kills / replaced / kept",
           std::to_string(c.exits) + " / " + std::to_string(c.kills) + " / " +
               std::to_string(c.replaced) + " / " + std::to_string(c.kept));
    figure("connect cycles", std::to_string(connectCycles) + " in " + fmt(connSecs, 1) + " s (" +
                                 std::to_string(ok) + " with a handshake, the rest broken)");
    figure("service peak", show(peak));
    figure("service at the end", show(now) + " (after " + fmt(settleSecs, 1) + " s)");
    // Repeats the limits of settled one by one to name what failed. Both places must change
    // together, or a failed wait could pass without a violation.
    if (!back) {
        if (!now.ok) violation("the service is gone");
        if (now.fds > base.fds)
            violation("descriptors grew from " + std::to_string(base.fds) + " to " +
                      std::to_string(now.fds));
        if (now.threads > base.threads)
            violation("threads grew from " + std::to_string(base.threads) + " to " +
                      std::to_string(now.threads));
        if (now.children != 0) violation(std::to_string(now.children) + " children left");
        if (now.zombies != 0) violation(std::to_string(now.zombies) + " zombies left");
        if (now.rssKb > base.rssKb + margin)
            violation("RSS grew from " + std::to_string(base.rssKb) + " KiB to " +
                      std::to_string(now.rssKb) + " KiB (margin " + std::to_string(margin) +
                      " KiB)");
    }
    ln->send("quit");
    // wait returns -1 on timeout and 128 plus the signal number for a killed service, so a nonzero
    // value covers every bad ending. This comes before finish, which kills whatever still runs.
    if (int st = svc->wait(10s); st != 0)
        violation("service after quit: status " + std::to_string(st));
    return finish("soak");
}
