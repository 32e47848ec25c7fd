// Hostile clients: wrong and partial tokens, floods of unauthenticated
// connections, 64 MiB lines, random bytes after the handshake. Throughout, an
// honest front end owns flooding sessions and asks "list" every 100 ms: the
// service must stay up, answer every question and keep every stream intact.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "checker.h"
#include "stress.h"

namespace {

using namespace st;

// Waits for the peer to close; the bytes it sent before (-1 when still open at the deadline).
int64_t closedAfter(int fd, ms timeout) {
    // The deadline is fixed once and each poll gets only what is left of it, so a peer that
    // trickles bytes cannot stretch the wait.
    auto end = clk::now() + timeout;
    int64_t got = 0;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<ms>(end - clk::now()).count();
        if (left <= 0) return -1;
        pollfd pf{fd, POLLIN, 0};
        // A timeout and an interrupted poll both come back here, and the check above decides
        // whether the wait is over.
        if (::poll(&pf, 1, int(left)) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error such as a reset both count as closed. The result is then
        // the bytes read so far, so 0 means the peer closed without a word.
        if (n <= 0) return got;
        got += n;
    }
}

// The honest front end: two flooding sessions and a "list" every 100 ms.
struct honest {
    // Declared before the checker, which is built on a reference to it: members are destroyed in
    // reverse order, so the endpoint outlives its user.
    std::unique_ptr<endpoint> ln;
    std::unique_ptr<checker> c;
    std::thread probe;
    std::atomic<bool> stop{false};
    std::mutex mu;
    // Round-trip times in milliseconds, guarded by mu because the probe thread appends while
    // window() reads and clears.
    std::vector<double> lat;
    int unanswered = 0;

    honest(const std::string& dir, counters& prog, uint64_t seed) {
        ln = endpoint::tcp(dir);
        if (!ln) {
            violation("honest front end cannot connect");
            return;
        }
        c = std::make_unique<checker>(*ln, "honest");
        for (int i = 0; i < 2; i++) {
            std::string id = "h" + std::to_string(i);
            // The checker gets the id, seed and index before the spawn line goes out, so the
            // session is known before its first output can arrive. The producer gets the same seed
            // and index: h0 runs with seed, h1 with seed + 1.
            c->expect(id, seed + uint64_t(i), i);
            ln->send(spawnLine(id, producerArgv(seed + uint64_t(i), int64_t(1) << 40, 1 << 20, 0,
                                                prog.path(), i)));
        }
        probe = std::thread([this] {
            while (!stop) {
                // Asked before the lock is taken, as an answer may take up to 5 s. The pause below
                // starts after the answer, so a slow service also gets fewer probes, not a backlog
                // of them.
                double l = c->list(5s);
                std::lock_guard g(mu);
                if (l < 0) {
                    // Only the first five misses are reported one by one. Each later one still
                    // enters the latencies as 5000 ms, so an outage stays visible in the
                    // percentiles.
                    if (++unanswered <= 5) violation("honest front end: list unanswered for 5 s");
                    lat.push_back(5000);
                } else {
                    lat.push_back(l);
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~honest() { finish(); }
    void finish() {
        // Can be called twice, as main does it explicitly and the destructor repeats it: after the
        // first join the thread is no longer joinable. The join may last as long as a pending list
        // (up to 5 s) plus the pause.
        stop = true;
        if (probe.joinable()) probe.join();
    }
    // The probes since the last call: p50, p99, max.
    std::string window() {
        std::lock_guard g(mu);
        std::string s = fmt(percentile(lat, 50), 1) + " / " + fmt(percentile(lat, 99), 1) + " / " +
                        fmt(percentile(lat, 100), 1) + " ms (" + std::to_string(lat.size()) +
                        " probes)";
        // Clearing here ties each report to one phase. A phase that does not call window() has its
        // probes counted in the next report.
        lat.clear();
        return s;
    }
};

// Wrong, partial and malformed greetings: each connection closes without a byte.
void badTokens(const discovery& d, int rounds) {
    std::string tok = d.token;
    std::string oneOff = tok;
    // The replacement always differs from the original: 'a' becomes 'b', anything else becomes
    // 'a'. The token must have at least six characters.
    oneOff[5] = oneOff[5] == 'a' ? 'b' : 'a';
    // The binary case passes its length, 12, explicitly. Without it the string would end at the
    // leading zero byte and be empty.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"one character wrong", "hello\t" + oneOff + "\t2\n"},
        {"token prefix", "hello\t" + tok.substr(0, 24) + "\t2\n"},
        {"token plus a character", "hello\t" + tok + "0\t2\n"},
        {"empty token", "hello\t\t2\n"},
        {"no version field", "hello\t" + tok + "\n"},
        {"capitalised hello", "HELLO\t" + tok + "\t2\n"},
        {"command before hello", "list\t1\nhello\t" + tok + "\t2\n"},
        {"2 KiB first line", std::string(2048, 'h') + "\n"},
        {"binary first line", std::string("\x00\xff\x01\t\t\x80hello\n", 12)},
    };
    int checked = 0;
    for (int r = 0; r < rounds; r++) {
        // A round opens all its connections before it waits for the first, so their timeouts run
        // side by side instead of adding up over the nine cases.
        std::vector<std::pair<int, std::string>> open;
        for (auto& [name, bytes] : cases) {
            // release() leaves the descriptor to this function, which closes it after the wait
            // below.
            int fd = kit::connectTcp(d.port).release();
            if (fd < 0) {
                violation("bad tokens: connect failed (" + name + ")");
                continue;
            }
            kit::writeAll(fd, bytes);
            open.push_back({fd, name});
        }
        for (auto& [fd, name] : open) {
            int64_t got = closedAfter(fd, 7s);
            // Only 0 passes: -1 means the connection is still open, and a positive count means the
            // service answered a greeting it should have refused.
            if (got != 0)
                violation(
                    "bad tokens: " + name + ": " +
                    (got < 0 ? "still open after 7 s" : std::to_string(got) + " bytes answered"));
            ::close(fd);
            checked++;
        }
    }
    figure("wrong or malformed greetings refused", std::to_string(checked));
}

// A greeting that never ends: closed after the handshake time.
void partialHello(const discovery& d) {
    std::vector<int> fds;
    for (int i = 0; i < 20; i++) {
        int fd = kit::connectTcp(d.port).release();
        if (fd < 0) continue;
        // Twenty characters of the token and no newline, so the service never sees a complete
        // first line.
        kit::writeAll(fd, "hello\t" + d.token.substr(0, 20));
        fds.push_back(fd);
    }
    // One start time serves all connections, although they are waited for in turn. If all close
    // after about 5 s, the first wait takes those 5 s, the others return at once, and the worst
    // time is still about 5 s.
    auto t0 = clk::now();
    double worst = 0;
    for (int fd : fds) {
        int64_t got = closedAfter(fd, 10s);
        double t = std::chrono::duration<double>(clk::now() - t0).count();
        worst = std::max(worst, t);
        if (got != 0) violation("partial hello: not closed within 10 s, or answered");
        ::close(fd);
    }
    figure("partial greetings closed after (s)", fmt(worst, 1));
}

// Many silent connections held open; real handshakes still succeed.
void unauthFlood(const discovery& d, pid_t svc, int count, honest& h, const std::string& host,
                 const std::string& dir) {
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
        int fd = kit::connectTcp(d.port).release();
        if (fd >= 0) fds.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    // Sampled while the silent connections are still held, since the thread count checked at the
    // end is about exactly that state.
    auto during = statsOf(svc);
    int ok = 0;
    // Each endpoint is a temporary that goes away before the next one is tried, so these are
    // twenty handshakes in a row, not at the same time.
    for (int i = 0; i < 20; i++)
        if (endpoint::tcpTo(d.port, d.token, 3000ms)) ok++;
    auto r = endpoint::relay(host, dir);
    auto l = r->list(10s);
    if (!l || l->find("\"mode\":\"service\"") == std::string::npos)
        violation("unauthenticated flood: a new relay did not reach the service");
    r->hangUp();
    r->proc()->wait(5s);
    int closedEarly = 0;
    for (int fd : fds) {
        // A zero timeout only looks. These connections sent nothing, so an event on one is taken
        // as the service having closed it. The count is reported but is no violation.
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 0) > 0) closedEarly++;
        ::close(fd);
    }
    figure("unauthenticated flood: connections opened", std::to_string(fds.size()));
    figure("  service while they were held", show(during));
    figure("  closed by the service before the 5 s limit", std::to_string(closedEarly));
    figure("  real handshakes meanwhile", std::to_string(ok) + " of 20");
    figure("  honest list p50 / p99 / max", h.window());
    if (ok != 20)
        violation("unauthenticated flood: " + std::to_string(20 - ok) + " real handshakes failed");
    // main opens 500 or 2000 silent connections, so a service that spends a thread on each would
    // land far above 200.
    if (during.threads > 200)
        violation("unauthenticated flood: " + std::to_string(during.threads) +
                  " service threads for silent connections");
}

// Lines of 64 MiB after the handshake: one that fits is read, one that does
// not ends the connection, whose sessions lose their owner.
void hugeLines(const std::string& dir, pid_t svc) {
    const size_t limit = 64u << 20;
    {
        auto ln = endpoint::tcp(dir);
        if (!ln) return;
        // With the newline added the line is exactly 67108864 bytes, the largest size this test
        // expects to be accepted.
        std::string fits(limit - 1, 'x');
        fits += '\n';
        auto t0 = clk::now();
        ln->sendRaw(fits);
        // The list travels behind the huge line on the same connection, so an answer shows that
        // the line was read to its end. The time includes sending the 64 MiB.
        auto l = ln->list(20s);
        figure(
            "64 MiB line that fits: list answered after",
            l ? fmt(std::chrono::duration<double, std::milli>(clk::now() - t0).count(), 0) + " ms"
              : "(none)");
        if (!l) violation("a 64 MiB line that fits ended the connection or stalled it");
    }
    {
        auto ln = endpoint::tcp(dir);
        if (!ln) return;
        ln->send(spawnLine("big", {"sleep", "60"}));
        // The session must exist before the connection is broken, or there would be nothing to
        // find without an owner afterwards.
        ln->expect("spawned", "big", 10s);
        // No newline is sent, so the service has to give up on length alone, without ever seeing
        // the end of the line. The result of the send is ignored because the connection may close
        // in the middle of it.
        std::string over(limit + 16, 'y');
        ln->sendRaw(over);
        auto peak = statsOf(svc);
        // line() also returns nothing on a timeout, so ended() is needed to tell a closed
        // connection from a silent one.
        bool ended = !ln->line(20s) && ln->ended();
        if (!ended) violation("a line over 64 MiB did not end the connection");
        figure("line over 64 MiB: connection ended", ended ? "yes" : "no");
        figure("  service RSS right after", std::to_string(peak.rssKb) + " KiB");
    }
    auto ln = endpoint::tcp(dir);
    if (!ln) return;
    // No answer becomes an empty string and fails the check below. That check looks for the two
    // texts separately, which is enough because h0 and h1 still have their owner and only "big"
    // should be unowned.
    auto l = ln->list(5s).value_or("");
    if (l.find("\"big\":{") == std::string::npos || l.find("\"owned\":false") == std::string::npos)
        violation("after the over-long line the session is not listed unowned: " + l);
    ln->send("kill\tbig");
    ln->list(5s);
}

// Random bytes after the handshake; no line may name a command.
void randomBytes(const std::string& dir, uint64_t seed, int64_t bytes) {
    // Commands the service could carry out, "quit" among them. One missing from this table could
    // turn up in the random data and run.
    static const char* names[] = {"init",   "wstate",  "wset",     "flash", "quit",  "bus",
                                  "procs",  "cwds",    "findfile", "spawn", "write", "resize",
                                  "attach", "release", "kill",     "list"};
    // Seeded, so the same seed and size produce the same bytes again.
    std::mt19937_64 rnd(seed);
    int conns = 4;
    int answered = 0;
    for (int c = 0; c < conns; c++) {
        auto ln = endpoint::tcp(dir);
        if (!ln) {
            violation("random bytes: cannot connect");
            continue;
        }
        std::string b(size_t(bytes / conns), '\0');
        for (auto& ch : b)
            ch = char(rnd());
        // Defuse every line that would start with a command name.
        size_t start = 0;
        while (start < b.size()) {
            // A name counts only as a whole word: "kill\t" becomes "Xill\t", while "killer" stays.
            // The end of the buffer counts as a word end too, because a newline is sent right
            // after it.
            for (auto* n : names) {
                size_t len = std::strlen(n);
                if (b.compare(start, len, n) == 0 &&
                    (start + len == b.size() || b[start + len] == '\t' || b[start + len] == '\n' ||
                     b[start + len] == '\r'))
                    b[start] = 'X';
            }
            size_t p = b.find('\n', start);
            if (p == std::string::npos) break;
            start = p + 1;
        }
        ln->sendRaw(b);
        // Ends the last random line. Without it the list request would be glued to the random tail
        // and never be seen as a command.
        ln->sendRaw("\n");
        if (ln->list(20s))
            answered++;
        else
            violation("random bytes: no list answer after " + std::to_string(b.size()) + " bytes");
    }
    figure("random bytes after the handshake", fmt(double(bytes) / 1048576, 0) + " MiB over " +
                                                   std::to_string(conns) + " connections, " +
                                                   std::to_string(answered) + " answered after");
}

// A front end writes far more than a command that never reads can take: its
// writes wait at the input bound, others are answered, memory stays bounded,
// and a kill from another front end ends the session at once.
void inputFlood(const std::string& dir, pid_t svc, int64_t total, honest& h) {
    auto a = endpoint::tcp(dir);
    auto b = endpoint::tcp(dir);
    if (!a || !b) {
        violation("input flood: cannot connect");
        return;
    }
    a->send(spawnLine("sink", {"sleep", "300"}));
    auto sp = a->expect("spawned", "sink", 10s);
    if (!sp) {
        violation("input flood: no spawned");
        return;
    }
    // The third field of the "spawned" line is used as the process id, which lets the test watch
    // the process itself and not just the service's word.
    pid_t child = pid_t(std::stol(split(*sp)[2]));
    long base = statsOf(svc).rssKb;
    std::atomic<int64_t> sent{0};
    std::thread writer([&] {
        // 48 KiB divides evenly by three, so the base64 text is exactly 64 KiB without padding.
        // The sent counter below adds up the decoded size, not the bytes on the wire.
        std::string line = "write\tsink\t" + b64encode(std::string(48 << 10, 'w')) + "\n";
        while (sent < total && a->sendRaw(line))
            sent += 48 << 10;
    });
    std::this_thread::sleep_for(3s);
    long peak = statsOf(svc).rssKb;
    int64_t sentBefore = sent;
    auto t0 = clk::now();
    // Sent by b, which does not own the session, while a may be stuck in a write.
    b->send("kill\tsink");
    bool gone = false;
    auto end = clk::now() + 3s;
    // Polled every 10 ms, so the reported kill time is no finer than that. The assignment inside
    // the condition keeps the last result for the check below.
    while (!(gone = !alive(child)) && clk::now() < end)
        std::this_thread::sleep_for(10ms);
    double killMs = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    auto l = b->list(5s);
    // Has to come before the join: the writer may be blocked in sendRaw or have much left to send,
    // and a closed connection makes the send fail and its loop end.
    a->hangUp();
    writer.join();
    figure("input flood: taken before the kill",
           fmt(double(sentBefore) / 1048576, 1) + " MiB of writes in 3 s (RSS " +
               std::to_string(base) + " -> " + std::to_string(peak) + " KiB)");
    figure("input flood: kill from another front end took", fmt(killMs, 0) + " ms");
    figure("  honest list p50 / p99 / max", h.window());
    if (!gone) violation("input flood: kill did not end the session within 3 s");
    if (!l) violation("input flood: the other front end's list was not answered");
    // Both values are in KiB, so the bound is 64 MiB of growth over the level measured after the
    // spawn, against up to 256 MiB offered.
    if (peak - base > 64 * 1024)
        violation("input flood: the service grew by " + std::to_string(peak - base) + " KiB");
}

// "bus" toward a front end that never reads, on a service of its own: the
// sender never waits for it, the service ends it once 8 MiB wait for it, and
// the receiver that reads gets every line. The sender sends 25 MiB in bursts
// of 2 MiB, each once the reader has had the one before: a receiver that
// reads is then never far behind (one that falls 8 MiB behind a burst it
// cannot take is ended too, as it should be, which a loaded machine could
// make of a reader racing a 25 MiB burst).
void busToStuck(const std::string& host) {
    tempDir dir("hostile");
    auto svc = startService(host, dir.path());
    auto stuck = svc ? endpoint::tcp(dir.path()) : nullptr;
    auto reader = svc ? endpoint::tcp(dir.path()) : nullptr;
    auto sender = svc ? endpoint::tcp(dir.path()) : nullptr;
    if (!stuck || !reader || !sender) {
        violation("bus: cannot connect");
        return;
    }
    checker rc(*reader, "bus reader");
    std::string line = "bus\t" + std::string(64 << 10, 'b');
    auto t0 = clk::now();
    const int burst = 32;  // lines of 64 KiB: 2 MiB
    for (int sent = 0; sent < 400; sent++) {
        if (!sender->send(line)) break;
        if ((sent + 1) % burst == 0) {
            // The reader has had every burst before this one.
            auto until = clk::now() + 10s;
            while (rc.lines() < int64_t(sent + 1 - burst) && clk::now() < until && !rc.ended())
                std::this_thread::sleep_for(1ms);
        }
    }
    auto t1 = clk::now();
    if (!sender->list(10s)) violation("bus: the sender's list was not answered");
    double listMs = std::chrono::duration<double, std::milli>(clk::now() - t1).count();
    int64_t got = 0;
    while (auto x = stuck->line(5s))
        got += int64_t(x->size()) + 1;
    figure("bus: 25 MiB to a stuck and a reading front end in",
           fmt(std::chrono::duration<double>(t1 - t0).count(), 1) + " s");
    figure("  the sender's list afterwards", fmt(listMs, 1) + " ms");
    figure("  the stuck one received before it was ended",
           fmt(double(got) / 1048576, 1) + " MiB" + (stuck->ended() ? "" : " (not ended)"));
    if (!stuck->ended()) violation("bus: the stuck receiver was not ended");
    if (rc.ended()) violation("bus: the reading receiver was dropped");
    rc.stopNow();
    sender->send("quit");
    svc->wait(10s);
}

// A service whose descriptor limit is 256, with 300 silent connections held
// open: every real handshake succeeds.
void fdLimit(const std::string& host) {
    tempDir dir("hostile");
    // Both the soft and the hard limit are set, so an unprivileged service cannot raise its own.
    // prlimit replaces itself with the service.
    auto c = std::make_unique<child>(std::vector<std::string>{
        "/usr/bin/prlimit", "--nofile=256:256", host, "--daemon", dir.path()});
    bool up = false;
    // Up to 250 tries 20 ms apart, about 5 s. The process must be alive as well, so a discovery
    // record alone is not enough.
    for (int i = 0; i < 250 && !up; i++) {
        auto d = readDiscovery(dir.path());
        up = d && alive(d->pid);
        if (!up) std::this_thread::sleep_for(20ms);
    }
    auto d = readDiscovery(dir.path());
    if (!up || !d) {
        // A note and not a violation, because prlimit may be missing or refuse on this machine,
        // which says nothing about the service.
        note("descriptor limit 256: skipped (prlimit did not start the service)");
        return;
    }
    std::vector<int> fds;
    for (int i = 0; i < 300; i++) {
        int fd = kit::connectTcp(d->port).release();
        if (fd >= 0) fds.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    int ok = 0;
    for (int i = 0; i < 9; i++)
        if (endpoint::tcpTo(d->port, d->token, 3000ms)) ok++;
    figure("descriptor limit 256, 300 silent connections: handshakes",
           std::to_string(ok) + " of 9");
    if (ok != 9)
        violation("descriptor limit 256: " + std::to_string(9 - ok) + " handshakes failed");
    for (int fd : fds)
        ::close(fd);
    if (auto ln = endpoint::tcpTo(d->port, d->token)) ln->send("quit");
    c->wait(10s);
}

}  // namespace

int main(int argc, char** argv) {
    // The honest sessions run this same program as their producer, so this mode has to be handled
    // before the options are parsed and any test starts.
    if (producerMode(argc, argv)) return produce(argc, argv);
    auto opt = setup(argc, argv);
    std::printf("== hostile clients\n");
    tempDir dir("hostile");
    counters prog(dir.path() + "/progress", 16);
    auto svc = startService(opt.host, dir.path());
    auto d = readDiscovery(dir.path());
    if (!svc || !d) {
        violation("the service did not start");
        return finish("hostile");
    }
    pid_t pid = svc->pid();
    figure("service at start", show(statsOf(pid)));
    {
        honest h(dir.path(), prog, opt.seed);
        std::this_thread::sleep_for(500ms);
        // The baseline for the later figures; it also empties the window, so the first phase
        // starts fresh.
        figure("honest list before any attack p50 / p99 / max", h.window());
        badTokens(*d, opt.full ? 40 : 3);
        figure("  honest list p50 / p99 / max", h.window());
        partialHello(*d);
        figure("  honest list p50 / p99 / max", h.window());
        unauthFlood(*d, pid, opt.full ? 2000 : 500, h, opt.host, dir.path());
        hugeLines(dir.path(), pid);
        figure("  honest list p50 / p99 / max", h.window());
        randomBytes(dir.path(), opt.seed, opt.full ? (64 << 20) : (4 << 20));
        figure("  honest list p50 / p99 / max", h.window());
        inputFlood(dir.path(), pid, int64_t(256) << 20, h);
        // Stops only the probes. The connection and its checker stay up, which the progress check
        // below relies on.
        h.finish();
        // The honest streams kept flowing, intact (the checker reports bad bytes).
        for (auto id : {"h0", "h1"}) {
            // The position is taken after all the phases, so only bytes that arrive from now on
            // prove that the stream still moves.
            int64_t p = h.c->get(id).pos;
            if (!h.c->waitFor(
                    id, [p](auto& s) { return s.pos > p; }, 5s))
                violation("honest session " + std::string(id) + " stopped");
        }
        figure("honest bytes checked", fmt(double(h.c->bytes()) / 1048576) + " MiB");
        if (h.c->ended()) violation("the honest front end was disconnected");
    }
    // Has to be asked before "quit", after which a stopped service is the expected outcome.
    if (!svc->running()) violation("the service died");
    figure("service at the end", show(statsOf(pid)));
    if (auto ln = endpoint::tcp(dir.path())) ln->send("quit");
    if (int st = svc->wait(10s); st != 0)
        violation("service after quit: status " + std::to_string(st));
    // This test and the next start services of their own in their own directories, so the one
    // above can already be gone.
    busToStuck(opt.host);
    fdLimit(opt.host);
    return finish("hostile");
}
