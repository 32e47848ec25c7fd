// Faults: the service killed during a flood, the service stopped and
// continued, a relay killed, a data directory on a read-only or full file
// system, a command that leaves a daemon holding its terminal, and a thousand
// sessions at once.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "checker.h"
#include "stress.h"

namespace {

using namespace st;

// 2 MiB; relayKill does not demand a full replay from a session whose backlog has reached this.
constexpr int64_t ringSize = 2 * 1024 * 1024;

// What the scenarios share. main fills in opt, prog and the seed of rnd before the first scenario
// runs, and flood relies on prog being set. nextSlot only grows, so a producer started later does
// not count into the slot of an earlier one.
struct world {
    options opt;
    std::unique_ptr<counters> prog;
    int nextSlot = 0;
    std::mt19937_64 rnd;

    // Spawns a producer under id through ln, registered with c.
    void flood(endpoint& ln, checker& c, const std::string& id, int64_t rate,
               int64_t length = int64_t(1) << 40) {
        int slot = nextSlot++;
        uint64_t seed = rnd();
        // Registered before the spawn is sent, because the checker reads on its own thread and
        // reports data for an id it does not know as a violation.
        c.expect(id, seed, slot);
        ln.send(spawnLine(id, producerArgv(seed, length, rate, 9, prog->path(), slot)));
    }
};

std::string cmdline(pid_t pid) {
    std::string s = readFileText("/proc/" + std::to_string(pid) + "/cmdline");
    // The kernel separates the arguments with NUL bytes. With blanks in their place a flag and its
    // value can be found as one text, as unusableDir does with "--daemon " and the folder.
    std::replace(s.begin(), s.end(), '\0', ' ');
    return s;
}

// SIGKILL of the service during a flood: relays end with 3, the keeper starts
// a new service that the discovery file names, with every session and its
// command still running; quit then ends everything.
void serviceKill(world& w) {
    note("scenario: SIGKILL of the service during a flood");
    tempDir dir("faults");
    auto r1 = endpoint::relay(w.opt.host, dir.path());
    auto r2 = endpoint::relay(w.opt.host, dir.path());
    checker c1(*r1, "relay1"), c2(*r2, "relay2");
    // Two floods for each relay, so both have output under way when the service dies.
    for (int i = 0; i < 2; i++) {
        w.flood(*r1, c1, "a" + std::to_string(i), 0);
        w.flood(*r2, c2, "b" + std::to_string(i), 0);
    }
    // Takes the pid of each session that has shown output. These are the processes that must
    // outlive the service and later end with quit.
    std::vector<pid_t> pids;
    for (auto [c, id] : {std::pair{&c1, "a0"}, {&c1, "a1"}, {&c2, "b0"}, {&c2, "b1"}})
        if (c->waitFor(
                id, [](auto& s) { return s.pos > 0; }, 10s))
            pids.push_back(c->get(id).pid);
    if (pids.size() != 4) violation("service kill: the floods did not start");
    // Kept until the end of the scenario: the pid found here is the one to kill, and the one the
    // later discovery file must no longer name.
    auto d = readDiscovery(dir.path());
    if (!d || !alive(d->pid)) {
        violation("service kill: no running service named by the discovery file");
        return;
    }
    std::this_thread::sleep_for(500ms);
    ::kill(d->pid, SIGKILL);
    auto t0 = clk::now();
    // The waits run one after the other, so the time reported below is that of the slower relay.
    int st1 = r1->proc()->wait(5s), st2 = r2->proc()->wait(5s);
    figure("service kill: relays ended",
           std::to_string(st1) + ", " + std::to_string(st2) + " after " +
               fmt(std::chrono::duration<double, std::milli>(clk::now() - t0).count(), 0) + " ms");
    if (st1 != 3 || st2 != 3)
        violation("service kill: relays exited with " + std::to_string(st1) + " and " +
                  std::to_string(st2) + ", want 3");
    c1.stopNow();
    c2.stopNow();
    bool living = true;
    for (pid_t p : pids)
        living = living && alive(p);
    figure("service kill: session commands live on", living ? "yes" : "no");
    if (!living) violation("service kill: a session's command ended with the service");

    // The next relay reaches the service the keeper started in its place.
    t0 = clk::now();
    // The clock started before this launch, so the figure covers starting the relay, reaching a
    // service and getting the list.
    auto r3 = endpoint::relay(w.opt.host, dir.path());
    r3->send("init\t1");
    auto l = r3->list(15s);
    double recover = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    figure("service kill: next relay answered list after", fmt(recover, 0) + " ms");
    // An answer alone proves little, since a relay that serves locally answers list too; the mode
    // in the reply tells the two apart.
    if (!l || l->find("\"mode\":\"service\"") == std::string::npos) {
        violation("service kill: the next relay did not reach a new service: " +
                  l.value_or("(no reply)"));
    } else {
        for (auto id : {"a0", "a1", "b0", "b1"})
            if (l->find("\"" + std::string(id) + "\"") == std::string::npos)
                violation("service kill: the new service lost session " + std::string(id) + ": " +
                          *l);
    }
    auto d2 = readDiscovery(dir.path());
    // A new pid that is alive could still be some other process, so its command line must also
    // carry the daemon flag.
    if (!d2 || d2->pid == d->pid || !alive(d2->pid) ||
        cmdline(d2->pid).find("--daemon") == std::string::npos)
        violation("service kill: the discovery file does not name the new service");
    r3->send("quit");
    if (int st = r3->proc()->wait(5s); st != 3)
        violation("service kill: relay after quit exited with " + std::to_string(st));
    if (d2 && !eventually([&] { return !alive(d2->pid); }, 5s))
        violation("service kill: the new service did not end after quit");
    // The commands survived the kill of their service, but an orderly quit of the new one has to
    // take them along.
    if (!eventually(
            [&] {
                for (pid_t p : pids)
                    if (alive(p)) return false;
                return true;
            },
            5s))
        violation("service kill: session commands outlived quit");
}

// Many relays started at once on a fresh data directory share one service.
void launchStorm(world& w) {
    int n = w.opt.full ? 24 : 8;
    note("scenario: " + std::to_string(n) + " relays at once on a fresh data directory");
    tempDir dir("faults");
    std::vector<std::unique_ptr<endpoint>> rs;
    auto t0 = clk::now();
    // All relays are started before the first is asked anything, so that their launches overlap
    // and compete for the one service.
    for (int i = 0; i < n; i++)
        rs.push_back(endpoint::relay(w.opt.host, dir.path()));
    int service = 0;
    for (auto& r : rs) {
        auto l = r->list(20s);
        if (l && l->find("\"mode\":\"service\"") != std::string::npos) service++;
    }
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    figure("launch storm: relays served by the service",
           std::to_string(service) + " of " + std::to_string(n) + " within " + fmt(secs, 1) + " s");
    if (service != n) violation("launch storm: some relays serve locally");
    // One service: a session started through the first is listed by the last.
    rs.front()->send(spawnLine("shared", {"sleep", "60"}));
    // The session must exist before the last relay is asked; otherwise its list could overtake the
    // spawn sent through the first and miss the session.
    rs.front()->expect("spawned", "shared", 10s);
    auto l = rs.back()->list(10s).value_or("");
    if (l.find("\"shared\"") == std::string::npos)
        violation("launch storm: the relays reached different services");
    // Services that lost the lock end at once.
    int daemons = 0;
    // The result of eventually is not needed: the last count stays in daemons and is judged below.
    // The count starts afresh on each try, and only descendants of this program are looked at, so
    // a service of the user's own does not disturb it.
    eventually(
        [&] {
            daemons = 0;
            for (pid_t p : descendantsOf(::getpid()))
                if (cmdline(p).find("--daemon") != std::string::npos && alive(p)) daemons++;
            return daemons == 1;
        },
        2s);
    figure("launch storm: services running", std::to_string(daemons));
    if (daemons != 1) violation("launch storm: " + std::to_string(daemons) + " services running");
    rs.front()->send("quit");
    // One quit through the first relay ends the shared service, so each of the others must notice
    // the loss and exit with 3 as well.
    for (auto& r : rs)
        if (int st = r->proc()->wait(5s); st != 3)
            violation("launch storm: a relay ended with " + std::to_string(st) + " after quit");
}

// SIGSTOP of the service, then SIGCONT: the front ends resume, with nothing
// lost and nothing repeated. The floods are paced below what a checker reads,
// so the scenario is about the stop, not about flow control.
void stopCont(world& w) {
    int pause = w.opt.full ? 10 : 2;
    note("scenario: SIGSTOP of the service for " + std::to_string(pause) + " s, then SIGCONT");
    tempDir dir("faults");
    auto svc = startService(w.opt.host, dir.path());
    if (!svc) {
        violation("stop/cont: the service did not start");
        return;
    }
    auto t = endpoint::tcp(dir.path());
    auto r = endpoint::relay(w.opt.host, dir.path());
    if (!t) {
        violation("stop/cont: cannot connect");
        return;
    }
    // Declared after the endpoints they read, so on every return the checkers are destroyed first
    // and their threads are joined while the endpoints still exist.
    checker ct(*t, "tcp"), cr(*r, "relay");
    // Each front end gets one flood at 2 MiB and one at 16 MiB.
    w.flood(*t, ct, "t0", 2 << 20);
    w.flood(*t, ct, "t1", 16 << 20);
    w.flood(*r, cr, "r0", 2 << 20);
    w.flood(*r, cr, "r1", 16 << 20);
    std::this_thread::sleep_for(1500ms);
    int64_t before = ct.bytes() + cr.bytes();
    svc->signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(pause));
    // A running total that includes before; the figure below prints the difference. Bytes already
    // on their way when the service stopped may still arrive, so it is reported and not checked.
    int64_t during = ct.bytes() + cr.bytes();
    svc->signal(SIGCONT);
    auto t0 = clk::now();
    // Asked right after SIGCONT, so the replies have to get through along with whatever output was
    // held up. A negative time means that no reply came within 10 s.
    double lt = ct.list(10s), lr = cr.list(10s);
    figure("stop/cont: list after SIGCONT (tcp, relay)", fmt(lt, 0) + " ms, " + fmt(lr, 0) + " ms");
    if (lt < 0 || lr < 0) violation("stop/cont: no list reply within 10 s of SIGCONT");
    // Output flows again on every session.
    std::map<std::string, int64_t> at;
    // The positions are taken only now, and each session must then advance by more than 65536
    // bytes, so one that stands still fails however much it delivered before the stop.
    for (auto id : {"t0", "t1"})
        at[id] = ct.get(id).pos;
    for (auto id : {"r0", "r1"})
        at[id] = cr.get(id).pos;
    for (auto& [id, pos] : at) {
        // The first letter of the id tells which front end owns the session.
        checker& c = id[0] == 't' ? ct : cr;
        int64_t p = pos;
        if (!c.waitFor(
                id, [p](auto& s) { return s.pos > p + 65536; }, 10s))
            violation("stop/cont: " + id + " did not resume");
    }
    figure("stop/cont: bytes before / during the stop / resumed after",
           fmt(double(before) / 1048576) + " MiB / " + fmt(double(during - before) / 1048576) +
               " MiB / within " +
               fmt(std::chrono::duration<double, std::milli>(clk::now() - t0).count(), 0) + " ms");
    // A third front end resumes t0 from the offset the first had: contiguous.
    ct.stopNow();
    auto t2 = endpoint::tcp(dir.path());
    if (t2) {
        // ct has been stopped, so this position no longer moves. The new checker starts at the
        // same seed and offset: it reports an attach that begins elsewhere, and any byte that does
        // not continue the stream there.
        auto s = ct.get("t0");
        checker c3(*t2, "tcp2");
        c3.expect("t0", s.seed, s.slot, s.pos);
        t2->send("attach\tt0\t" + s.tag + "\t" + std::to_string(s.pos));
        int64_t p = s.pos;
        if (!c3.waitFor(
                "t0", [p](auto& x) { return x.pos > p + 65536; }, 10s))
            violation("stop/cont: re-attach after the stop got no output");
        t2->send("quit");
    }
    if (int st = svc->wait(10s); st != 0)
        violation("stop/cont: service status " + std::to_string(st));
}

// SIGKILL of a relay: its sessions lose their owner and keep recording.
void relayKill(world& w) {
    note("scenario: SIGKILL of a relay");
    tempDir dir("faults");
    auto svc = startService(w.opt.host, dir.path());
    if (!svc) {
        violation("relay kill: the service did not start");
        return;
    }
    auto r = endpoint::relay(w.opt.host, dir.path());
    checker cr(*r, "relay");
    const int64_t rate = 512 * 1024;
    for (int i = 0; i < 3; i++)
        w.flood(*r, cr, "k" + std::to_string(i), rate);
    for (int i = 0; i < 3; i++)
        if (!cr.waitFor(
                "k" + std::to_string(i), [](auto& s) { return s.pos > 4096; }, 10s))
            violation("relay kill: no output from k" + std::to_string(i));
    // The relay gets no chance to say goodbye; the service has to find out from the broken
    // connection that the owner is gone.
    r->proc()->signal(SIGKILL);
    r->proc()->wait(5s);
    // Once the thread is joined, the positions in cr are final. They are the offsets from which
    // the sessions are taken up again below.
    cr.stopNow();
    auto t = endpoint::tcp(dir.path());
    if (!t) {
        violation("relay kill: cannot connect");
        return;
    }
    checker ct(*t, "tcp");
    std::string l;
    bool orphaned = eventually(
        [&] {
            ct.list(5s, &l);
            // A missing or empty reply has no owned session in it either, so the name k2 must be
            // there to show that a real list was read.
            return l.find("\"owned\":true") == std::string::npos &&
                   l.find("\"k2\"") != std::string::npos;
        },
        5s);
    if (!orphaned) violation("relay kill: sessions still owned: " + l);
    // Time for the sessions to record output while nobody owns them.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 3; i++) {
        std::string id = "k" + std::to_string(i);
        auto s = cr.get(id);
        ct.expect(id, s.seed, s.slot, s.pos);
        t->send("attach\t" + id + "\t" + s.tag + "\t" + std::to_string(s.pos));
        // What the producer itself says it has written. With s.pos at 100000 and 900000 produced,
        // the gap of 800000 is below ringSize, so the replay has to carry the new checker to at
        // least 900000.
        int64_t produced = w.prog->get(s.slot);
        if (produced - s.pos >= ringSize) continue;  // wrapped: the checker reports the gap
        if (!ct.waitFor(
                id, [produced](auto& x) { return x.pos >= produced; }, 10s))
            violation("relay kill: " + id + " did not replay what it recorded while orphaned");
        figure("relay kill: " + id + " recorded while orphaned",
               fmt(double(produced - s.pos) / 1024, 0) + " KiB");
    }
    t->send("quit");
    if (int st = svc->wait(10s); st != 0)
        violation("relay kill: service status " + std::to_string(st));
}

// A relay whose front end stops reading for a while: the relay reads from the
// service only as its front end takes lines, the session waits, the relay
// stays, and once the front end reads again every byte arrives at its offset.
void stuckRelayRound(world& w) {
    tempDir dir("faults");
    auto svc = startService(w.opt.host, dir.path());
    if (!svc) {
        violation("stuck relay: the service did not start");
        return;
    }
    auto r = endpoint::relay(w.opt.host, dir.path());
    // No checker is used in this scenario, because its thread would keep reading. The loop below
    // compares the bytes with the seed itself.
    uint64_t seed = w.rnd();
    int slot = w.nextSlot++;
    r->send(spawnLine("f", producerArgv(seed, int64_t(1) << 40, 0, 0, w.prog->path(), slot)));
    auto sp = r->expect("spawned", "f", 10s);
    if (!sp) {
        violation("stuck relay: no spawned");
        return;
    }
    std::this_thread::sleep_for(w.opt.full ? 10s : 3s);  // not reading
    int64_t producedWhileStuck = w.prog->get(slot);
    int64_t pos = 0;
    int lines = 0, bad = 0;
    std::string badLine;
    // Reads on until well past what was produced during the pause.
    const int64_t want = producedWhileStuck + (8 << 20);
    while (pos < want) {
        auto l = r->line(5s);
        // Five seconds without a line end the loop, and the check of pos against want then reports
        // the stall.
        if (!l) break;
        auto f = split(*l);
        lines++;
        std::optional<std::string> b;
        // After the spawn nothing but data for f is expected, so any line of another shape counts
        // as damaged, such as one cut short or two run together.
        if (f[0] == "data" && f.size() == 3 && f[1] == "f" && (b = b64decode(f[2]))) {
            if (int64_t at = firstMismatch(seed, pos, *b); at >= 0)
                violation("stuck relay: wrong byte at " + std::to_string(at));
            pos += int64_t(b->size());
        } else {
            // Only the first bad line is kept as a sample, cut to 40 characters; the others are
            // just counted.
            if (!bad++)
                badLine = l->substr(0, 40) + "... (" + std::to_string(l->size()) + " bytes)";
        }
    }
    figure("stuck relay: produced during the pause / read after it",
           fmt(double(producedWhileStuck) / 1048576, 1) + " / " + fmt(double(pos) / 1048576, 1) +
               " MiB");
    if (pos < want) violation("stuck relay: the stream stopped at " + std::to_string(pos));
    if (r->ended()) violation("stuck relay: the relay ended");
    if (bad)
        violation("stuck relay: " + std::to_string(bad) +
                  " line(s) that are no whole data line: " + badLine);
    r->send("quit");
    r->hangUp();
    svc->wait(10s);
}

void stuckRelay(world& w) {
    note("scenario: a relay whose front end stops reading");
    // Each round has its own data directory and service, so nothing carries over from the one
    // before.
    for (int r = 0; r < (w.opt.full ? 5 : 2); r++)
        stuckRelayRound(w);
}

// A front end that sends commands and closes its input at once: every line
// the relay read before the end runs, also while the relay's connection holds
// output it has not read (a flooding session it owns).
void relayClose(world& w) {
    note("scenario: a relay's input ends right behind its last commands");
    tempDir dir("faults");
    auto svc = startService(w.opt.host, dir.path());
    // With no service there is no endpoint either, so the one test of t covers both failures.
    auto t = svc ? endpoint::tcp(dir.path()) : nullptr;
    if (!t) {
        violation("relay close: the service did not start");
        return;
    }
    int echoSlot = w.nextSlot++;
    t->send(spawnLine("e", producerArgv(1, int64_t(1) << 40, -1, 0, w.prog->path(), echoSlot)));
    t->expect("spawned", "e", 10s);
    // The writes wait until the producer has put up its ready file. The count of echoed bytes is
    // compared exactly at the end, so none may be sent too early.
    eventually([&] { return ::access(echoReadyPath(w.prog->path(), echoSlot).c_str(), F_OK) == 0; },
               5s);
    t->send("release\te");
    int rounds = w.opt.full ? 20 : 5, lostKills = 0;
    int64_t written = 0;
    for (int r = 0; r < rounds; r++) {
        auto rl = endpoint::relay(w.opt.host, dir.path());
        std::string f = "f" + std::to_string(r);
        checker c(*rl, "relay");
        w.flood(*rl, c, f, 0);
        // The flood must really be flowing before reading stops, or no unread output would pile up
        // in front of the commands.
        c.waitFor(
            f, [](auto& s) { return s.pos > 65536; }, 10s);
        c.stopNow();  // its output now piles up unread
        // 20 writes of 8000 bytes make 160000 a round, so 800000 over the five rounds of a short
        // run.
        for (int i = 0; i < 20; i++) {
            rl->send("write\te\t" + b64encode(std::string(8000, 'x')));
            written += 8000;
        }
        // The last line before the input closes is the one most easily lost. Whether it ran shows
        // later, when the session is gone from the list.
        rl->send("kill\t" + f);
        rl->hangUp();
        rl->proc()->wait(5s);
    }
    // The relays have ended, but the producer may still be taking in the last writes, so its
    // counter gets time to catch up before it is judged.
    eventually([&] { return w.prog->get(echoSlot) >= written; }, 5s);
    std::string l;
    for (int i = 0; i < 20 && l.empty(); i++)
        l = t->list(5s).value_or("");
    // The quotes around the name keep "f1" from matching "f10" to "f19" in a full run.
    for (int r = 0; r < rounds; r++)
        if (l.find("\"f" + std::to_string(r) + "\"") != std::string::npos) lostKills++;
    int64_t echoed = w.prog->get(echoSlot);
    figure("relay close: writes that ran / kills that ran",
           fmt(double(echoed) / 1000, 0) + " of " + fmt(double(written) / 1000, 0) + " kB / " +
               std::to_string(rounds - lostKills) + " of " + std::to_string(rounds));
    // The counts must be equal, so a write that ran twice fails just like one that was lost.
    if (echoed != written || lostKills)
        violation("relay close: lines read by the relay before its input ended never ran (" +
                  std::to_string(written - echoed) + " bytes of writes, " +
                  std::to_string(lostKills) + " kills)");
    t->send("quit");
    svc->wait(10s);
}

// Local mode whose front end stops reading: output waits instead of being
// dropped, commands are still taken, and every byte arrives once it reads again.
void stuckLocal(world& w) {
    note("scenario: local mode whose front end stops reading");
    auto h = endpoint::local(w.opt.host);
    checker c(*h, "local");
    w.flood(*h, c, "l0", 0);
    w.flood(*h, c, "l1", 0);
    // flood hands out slots in order, so the last two belong to l0 and l1.
    int s0 = w.nextSlot - 2, s1 = w.nextSlot - 1;
    if (!c.waitFor(
            "l1", [](auto& s) { return s.pos > 65536; }, 10s)) {
        violation("stuck local: no output");
        return;
    }
    c.stopNow();  // stop reading
    // Lets the buffers between the commands and this program fill up, so that p0 is taken when the
    // commands should already be waiting.
    std::this_thread::sleep_for(500ms);
    int64_t p0 = w.prog->get(s0) + w.prog->get(s1);
    std::this_thread::sleep_for(3s);
    int64_t p1 = w.prog->get(s0) + w.prog->get(s1);
    figure("stuck local: the commands wrote while nobody read",
           fmt(double(p1 - p0) / 1024, 0) + " KiB in 3 s");
    // The shift binds tighter than the comparison: up to 1 MiB in the three seconds is allowed for
    // buffers that were still filling.
    if (p1 - p0 > 1 << 20) violation("stuck local: output did not wait for the front end");
    // Commands are still read: a kill now ends l1 while nobody reads.
    h->send("kill\tl1");
    std::this_thread::sleep_for(500ms);
    // The checker is stopped but keeps what it learned, so the pid and the offset can still be
    // asked for.
    auto l1 = c.get("l1");
    bool gone = eventually([&] { return !alive(l1.pid); }, 3s);
    if (!gone) violation("stuck local: kill was not taken while output waited");
    // Reading again: the streams continue where they stopped.
    checker again(*h, "local");
    auto l0 = c.get("l0");
    again.expect("l0", l0.seed, l0.slot, l0.pos);
    // l1 has been killed, but lines of its output may still wait unread; without this entry they
    // would be reported as unexpected data.
    again.expect("l1", l1.seed, l1.slot, l1.pos);
    // 8 MiB further than the point where reading stopped, so that the stream is seen to run on
    // after the waiting output is drained.
    int64_t want = l0.pos + (8 << 20);
    if (!again.waitFor(
            "l0", [want](auto& s) { return s.pos > want; }, 20s))
        violation("stuck local: l0 did not resume");
    h->hangUp();
    int st = h->proc()->wait(5s);
    if (st != 0) violation("stuck local: host ended with " + std::to_string(st) + ", want 0");
    again.stopNow();
    if (!eventually([&] { return !alive(l0.pid); }, 3s))
        violation("stuck local: a session outlived the end of local mode");
}

// A data directory the service cannot use: the relay serves locally, quickly.
void unusableDir(world& w, bool mounts) {
    struct caseT {
        std::string name;
        std::string setup;  // "ro", "full", "mode"
    };
    std::vector<caseT> cases;
    if (mounts) {
        cases.push_back({"read-only file system", "ro"});
        cases.push_back({"full file system", "full"});
    } else if (::geteuid() != 0) {
        cases.push_back({"folder with mode 0500", "mode"});
    } else {
        note("unusable data directory: skipped (no private mounts as root)");
        return;
    }
    for (auto& c : cases) {
        note("scenario: data directory on a " + c.name);
        tempDir base("faults");
        // The data directory lies inside the mount point and is made before the file system is
        // filled or turned read-only, so the host finds a folder that exists but takes no files.
        std::string mnt = base.path() + "/mnt", data = mnt + "/data";
        ::mkdir(mnt.c_str(), 0700);
        bool mounted = false;
        if (c.setup == "ro" || c.setup == "full") {
            // Kept at 256 KiB so that it fills quickly: 64 blocks of 4096 bytes are more than
            // enough.
            if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
                note("  skipped: tmpfs mount failed");
                continue;
            }
            mounted = true;
            ::mkdir(data.c_str(), 0700);
            if (c.setup == "ro") {
                ::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
            } else {
                std::ofstream f(mnt + "/filler", std::ios::binary);
                std::string block(4096, 'x');
                // The flush after each block hands it to the kernel at once, so the loop ends at
                // the first block that no longer fits. All the work is in the condition.
                while (f.write(block.data(), std::streamsize(block.size())) && f.flush()) {
                }
            }
        } else {
            ::mkdir(data.c_str(), 0500);
        }
        auto t0 = clk::now();
        auto r = endpoint::relay(w.opt.host, data);
        r->send("init\t1");
        auto init = r->expect("reply", "1", 30s);
        double first = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
        auto l = r->list(10s);
        figure("unusable dir (" + c.name + "): first answer after", fmt(first, 0) + " ms");
        if (!init || !l) {
            violation("unusable dir (" + c.name + "): the relay did not answer");
        } else {
            // Either mode is accepted and only reported; what counts is that the relay answers and
            // can run a command.
            bool local = l->find("\"mode\":\"local\"") != std::string::npos;
            figure("unusable dir (" + c.name + "): served", local ? "locally" : "by a service");
            r->send(spawnLine("e", {"sh", "-c", "echo hello; exit 6"}));
            auto e = r->expect("exit", "e", 10s);
            // The exit status is the last field of the line, so the last character must be the 6
            // the shell ended with.
            if (!e || e->back() != '6') violation("unusable dir (" + c.name + "): spawn failed");
        }
        r->hangUp();
        int st = r->proc()->wait(5s);
        // 0 is how a host in local mode ends when its input closes, and 3 is how a relay ends when
        // its service goes; anything else is a failure.
        if (st != 0 && st != 3)
            violation("unusable dir (" + c.name + "): relay ended with " + std::to_string(st));
        // A service that could not announce itself must not stay behind,
        // holding the lock against the next launch.
        for (pid_t p : descendantsOf(::getpid()))
            if (cmdline(p).find("--daemon " + data) != std::string::npos) {
                violation("unusable dir (" + c.name + "): a service stays without discovery file");
                ::kill(p, SIGKILL);
            }
        reapStrays();
        // Undone before base goes out of scope at the end of the round, since a folder that is
        // still a mount point cannot be removed. Detaching works even while a process still uses
        // the file system.
        if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
    }
}

// A command that leaves a daemon holding its terminal.
void daemonChild(world& w) {
    note("scenario: a command that leaves a daemon holding its terminal");
    tempDir dir("faults");
    auto svc = startService(w.opt.host, dir.path());
    auto t = svc ? endpoint::tcp(dir.path()) : nullptr;
    if (!t) {
        violation("daemon: the service did not start");
        return;
    }
    checker c(*t, "tcp");
    // The parent exits at once; the daemon keeps the terminal open and ignores SIGHUP.
    const std::string daemon = "(trap '' HUP; exec sleep 30) & echo started; exit 4";
    // Not checked against a producer: the checker then keeps the first bytes as text, which is
    // what the test for "started" needs.
    c.expect("d1", 0, 0, 0, false);
    auto t0 = clk::now();
    t->send(spawnLine("d1", {"sh", "-c", daemon}));
    bool exited = c.waitFor(
        "d1", [](auto& s) { return s.exited; }, 10s);
    double ms_ = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    figure("daemon: exit reported after", fmt(ms_, 0) + " ms");
    if (!exited || c.get("d1").code != 4)
        violation("daemon: no exit 4 within 10 s while a daemon holds the terminal");
    else if (c.get("d1").textAtExit.find("started") == std::string::npos)
        violation("daemon: exit arrived before the command's output");
    double lt = c.list(5s);
    figure("daemon: list round trip afterwards", fmt(lt, 0) + " ms");
    // A negative time means no reply within 5 s. The daemon still holds the terminal here, and
    // that must not slow the service down.
    if (lt < 0 || lt > 1000) violation("daemon: list slow or unanswered");
    // Killing a session reaches its whole process group, daemon included.
    c.expect("d2", 0, 0, 0, false);
    t->send(spawnLine("d2", {"sh", "-c", "(trap '' HUP; exec sleep 30) & exec sleep 30"}));
    // The pid is 0 until the spawned line arrives, and it is needed below as the id of the process
    // group.
    if (!c.waitFor(
            "d2", [](auto& s) { return s.pid > 0; }, 10s)) {
        violation("daemon: d2 did not start");
        return;
    }
    pid_t g = c.get("d2").pid;
    // Gives the shell time to start its background child, so that the group holds both processes
    // before the kill.
    std::this_thread::sleep_for(300ms);
    auto before = inGroups({g});
    t->send("kill\td2");
    bool gone = eventually([&] { return inGroups({g}).empty(); }, 4s);
    figure("daemon: processes in the killed session's group",
           std::to_string(before.size()) + " before, " + std::to_string(inGroups({g}).size()) +
               " after");
    if (!gone) violation("daemon: the HUP-ignoring daemon survived kill by more than 4 s");
    t->send("quit");
    svc->wait(10s);
}

// A thousand sessions at once, half of them ignoring SIGHUP; then quit.
void thousand(world& w) {
    int n = w.opt.full ? 1000 : 100;
    note("scenario: " + std::to_string(n) + " sessions at once");
    tempDir dir("faults");
    auto svc = startService(w.opt.host, dir.path());
    auto a = svc ? endpoint::tcp(dir.path()) : nullptr;
    auto b = svc ? endpoint::tcp(dir.path()) : nullptr;
    if (!a || !b) {
        violation("thousand: the service did not start");
        return;
    }
    // Watches over the second connection while the loop below reads the first itself, so the
    // latencies are those of a front end that did not ask for the sessions.
    checker cb(*b, "observer");
    auto t0 = clk::now();
    std::atomic<bool> storm{true};
    std::vector<double> lat;
    // Measures list over and over while the sessions start. Only this thread touches lat until it
    // is joined, so lat needs no lock.
    std::thread probe([&] {
        while (storm) {
            double l = cb.list(10s);
            // A list that timed out is entered as 10000 ms, so it shows up in the percentiles
            // instead of pulling them down as -1.
            lat.push_back(l < 0 ? 10000 : l);
            std::this_thread::sleep_for(100ms);
        }
    });
    for (int i = 0; i < n; i++)
        a->send(
            spawnLine("m" + std::to_string(i),
                      i % 2 ? std::vector<std::string>{"sleep", "300"}
                            : std::vector<std::string>{"sh", "-c", "trap '' HUP; exec sleep 300"}));
    std::vector<pid_t> pids;
    int errors = 0;
    auto end = clk::now() + 300s;
    // Each spawn is answered by spawned or by error, so the two together reach n: 97 started and 3
    // errors end the wait for 100. The deadline covers answers that do not come.
    while (int(pids.size()) + errors < n && clk::now() < end) {
        auto l = a->line(1s);
        if (!l) continue;
        auto f = split(*l);
        if (f[0] == "spawned" && f.size() > 2) pids.push_back(pid_t(std::stol(f[2])));
        if (f[0] == "error") errors++;
    }
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    // The probe must have ended before lat is read for the percentiles below.
    storm = false;
    probe.join();
    auto st = statsOf(svc->pid());
    figure("thousand: sessions started", std::to_string(pids.size()) + " of " + std::to_string(n) +
                                             " in " + fmt(secs, 1) + " s (errors " +
                                             std::to_string(errors) + ")");
    figure("thousand: service with them", show(st));
    figure("thousand: other front end's list p50 / max",
           fmt(percentile(lat, 50), 0) + " / " + fmt(percentile(lat, 100), 0) + " ms");
    if (int(pids.size()) != n) violation("thousand: not every session started");
    std::string l;
    cb.list(10s, &l);
    int listed = 0;
    // Counts the sessions by their "gen" members in the list text; the step by one moves the
    // search past the match just found.
    for (size_t p = 0; (p = l.find("\"gen\"", p)) != std::string::npos; p++)
        listed++;
    if (listed != int(pids.size()))
        violation("thousand: list shows " + std::to_string(listed) + " sessions");
    auto tq = clk::now();
    a->send("quit");
    int code = svc->wait(15s);
    double quitMs = std::chrono::duration<double, std::milli>(clk::now() - tq).count();
    if (code != 0) violation("thousand: service after quit: " + std::to_string(code));
    // Processes that were sent a signal shortly before the service ended get this long to
    // disappear.
    std::this_thread::sleep_for(2s);
    auto left = inGroups(pids);
    figure("thousand: quit took / processes alive 2 s later",
           fmt(quitMs, 0) + " ms / " + std::to_string(left.size()));
    if (!left.empty())
        violation("thousand: " + std::to_string(left.size()) +
                  " session processes alive 2 s after the service ended");
}

}  // namespace

int main(int argc, char** argv) {
    // The scenarios' producers run through this same entry point, so this has to come before any
    // setup: a producer must not begin scenarios of its own.
    if (producerMode(argc, argv)) return produce(argc, argv);
    bool mounts = privateMounts();
    world w;
    w.opt = setup(argc, argv);
    std::printf("== faults\n");
    // All stream seeds come from this one, so the same seed and the same choice of scenarios give
    // the same streams again.
    w.rnd.seed(w.opt.seed);
    // Holds the counters file that the producers write to, so it stays until the last scenario is
    // over.
    tempDir work("faults");
    w.prog = std::make_unique<counters>(work.path() + "/progress", 4096);
    struct scenario {
        const char* name;
        std::function<void()> run;
    };
    std::vector<scenario> all = {
        {"launch-storm", [&] { launchStorm(w); }},
        {"service-kill", [&] { serviceKill(w); }},
        {"stop-cont", [&] { stopCont(w); }},
        {"relay-kill", [&] { relayKill(w); }},
        {"stuck-relay", [&] { stuckRelay(w); }},
        {"stuck-local", [&] { stuckLocal(w); }},
        {"relay-close", [&] { relayClose(w); }},
        {"unusable-dir", [&] { unusableDir(w, mounts); }},
        {"daemon", [&] { daemonChild(w); }},
        {"thousand", [&] { thousand(w); }},
    };
    for (auto& s : all) {
        if (!w.opt.only.empty() && w.opt.only != s.name) continue;
        // Violations are counted over the whole run, so only a change in the count tells whether
        // this scenario failed.
        int before = violationCount();
        s.run();
        // Whatever a scenario left running, also after an early return, ends here. Otherwise it
        // would disturb the next one, as launchStorm counts the services among this program's
        // descendants.
        killDescendants();
        note(std::string(s.name) + ": " + (violationCount() == before ? "ok" : "FAILED"));
    }
    return finish("faults");
}
