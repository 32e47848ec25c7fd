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
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "contenders.h"
#include "harness.h"

namespace {

// ---- the commands the sessions run (this executable with --child) ----

void rawInput() {
    termios t{};
    if (::tcgetattr(0, &t) != 0) return;
    ::cfmakeraw(&t);
    ::tcsetattr(0, TCSANOW, &t);
}

void writeOut(std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(1, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(0);
        s.remove_prefix(size_t(n));
    }
}

// Waits for input until the terminal goes away.
[[noreturn]] void idle() {
    char c[256];
    for (;;) {
        ssize_t n = ::read(0, c, sizeof c);
        if (n == 0 || (n < 0 && errno != EINTR)) ::_exit(0);
    }
}

// produce N: after the first key, N bytes of 'x' as fast as the terminal takes
// them. echo: after the first key an 'R', then every key back. flood: 'x'
// without end. Commands started detached (dtach) lose what they write before a
// client attaches; the first key tells them that one has.
int childMain(int argc, char** argv) {
    std::string mode = argc > 2 ? argv[2] : "";
    rawInput();
    std::string chunk(65536, 'x');
    if (mode == "produce") {
        long left = argc > 3 ? std::atol(argv[3]) : 0;
        char c;
        while (::read(0, &c, 1) < 0 && errno == EINTR) {
        }
        while (left > 0) {
            size_t n = size_t(std::min<long>(left, long(chunk.size())));
            writeOut(std::string_view(chunk).substr(0, n));
            left -= long(n);
        }
        idle();
    }
    if (mode == "echo") {
        char c;
        while (::read(0, &c, 1) < 0 && errno == EINTR) {
        }
        writeOut("R");
        char buf[256];
        for (;;) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            writeOut(std::string_view(buf, size_t(n)));
        }
    }
    if (mode == "flood") {
        for (;;)
            writeOut(chunk);
    }
    return 2;
}

// ---- run-wide state ----

struct options {
    std::string host = OSTREL_HOST_BIN;
    int rounds = 5;
    int fleetRounds = 2;
    int sessions = 500;
    long throughputBytes = 32l << 20;
    int echoSamples = 500;
    bool tmux = true, dtach = true;
    std::set<std::string> only;  // groups to run; empty means all
    double timeLimit = 600;      // a run still going then is ended
    double budget = 270;         // no new round of the session-scale figures after this
};

std::string self;     // this executable
std::string tag;      // unique name of this run: in every helper's arguments
std::string workDir;  // private temporary folder
std::string dataDir;  // the service's data directory
bool serviceStarted = false;

std::vector<std::string> helper(const std::string& mode, long n = 0) {
    return {self, "--child", mode, std::to_string(n), tag};
}

void progress(const std::string& s) {
    std::fprintf(
        stderr, "[%s] %s\n",
        [] {
            char b[16];
            std::time_t t = std::time(nullptr);
            std::strftime(b, sizeof b, "%H:%M:%S", std::localtime(&t));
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
    if (::pipe2(p, O_CLOEXEC) != 0) throw benchError("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw benchError("fork");
    if (pid == 0) {
        ::close(p[1]);
        ::setsid();
        for (int s : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE})
            ::signal(s, SIG_IGN);
        char c;
        while (::read(p[0], &c, 1) != 0 && errno == EINTR) {
        }
        for (int pass = 0; pass < 3; pass++) {
            auto left = processesWithArg(tag);
            std::erase(left, ::getppid());
            if (left.empty()) break;
            for (pid_t q : left)
                ::kill(q, SIGKILL);
            ::usleep(100000);
        }
        std::error_code ec;
        std::filesystem::remove_all(workDir, ec);
        const char* tmp = ::getenv("TMUX_TMPDIR");
        auto sockets =
            std::filesystem::path(tmp ? tmp : "/tmp") / ("tmux-" + std::to_string(::getuid()));
        for (auto& e : std::filesystem::directory_iterator(sockets, ec))
            if (e.path().filename().string().starts_with(tag))
                std::filesystem::remove(e.path(), ec);
        ::_exit(0);
    }
    ::close(p[0]);
    keepAlive = p[1];
    return pid;
}

// The service's process id from its discovery file, or -1.
pid_t servicePid() {
    std::ifstream f(dataDir + "/host.json");
    std::stringstream s;
    s << f.rdbuf();
    std::string text = s.str();
    size_t at = text.find("\"pid\":");
    return at == std::string::npos ? -1 : pid_t(std::atol(text.c_str() + at + 6));
}

// Ends the service with "quit" through a relay, as a front end would.
void quitService(const std::string& host) {
    if (!serviceStarted) return;
    pid_t pid = servicePid();
    try {
        hostLink q({host, "--data", dataDir});
        q.send("quit");
        if (pid > 0 && !waitAllEnded({pid}, after(5))) ::kill(pid, SIGKILL);
    } catch (const benchError& e) {
        progress(std::string("quitting the service: ") + e.what());
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

// ---- contenders ----

struct entry {
    std::string key;  // raw, framed, local, relay, tmux, dtach
    std::unique_ptr<contender> c;
};

// Runs f for each entry, starting at a different one each round.
void inTurn(std::vector<entry*> entries, int round, const std::function<void(entry&)>& f) {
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
    if (failureCount[key] >= 2) return NAN;
    try {
        return f();
    } catch (const std::exception& e) {
        if (!failures.count(key)) failures[key] = e.what();
        if (++failureCount[key] == 2) progress(key + ": failed twice, not tried again");
        progress(key + " failed: " + e.what());
        return NAN;
    }
}

// Median over rounds of a[i] / b[i].
double ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        r.push_back(a[i] / b[i]);
    return median(r);
}

// ---- measurements ----

// Bytes per second of the produce helper's output as the front end receives it.
double throughputOnce(contender& c, long bytes) {
    auto t = c.open(helper("produce", bytes));
    t->type("\r");
    timePoint start = benchClock::now();
    timePoint deadline = after(60);
    long got = 0;
    std::string buf;
    while (got < bytes) {
        buf.clear();
        t->output(buf, deadline);
        got += long(std::count(buf.begin(), buf.end(), 'x'));
    }
    return double(bytes) / secondsSince(start);
}

// Seconds from one key typed to its echo, for each sample.
std::vector<double> echoOnce(contender& c, int samples) {
    auto t = c.open(helper("echo"));
    t->type("\r");
    std::string buf;
    timePoint deadline = after(10);
    while (buf.find('R') == std::string::npos)
        t->output(buf, deadline);
    std::vector<double> out;
    for (int i = 0; i < samples + 10; i++) {
        char k = char('a' + i % 26);
        buf.clear();
        timePoint start = benchClock::now();
        t->type(std::string(1, k));
        deadline = after(5);
        while (buf.find(k) == std::string::npos)
            t->output(buf, deadline);
        if (i >= 10) out.push_back(secondsSince(start));
    }
    return out;
}

// The floor of a replay: the same bytes encoded as "data" lines of 49,152 bytes
// each, written piece by piece into a pipe by one thread and decoded by
// another. Buffers are kept from run to run.
class replayFloor {
  public:
    explicit replayFloor(long bytes) : payload_(size_t(bytes), 'x') {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw benchError("pipe");
        r_ = ownedFd(p[0]);
        w_ = ownedFd(p[1]);
        reader_ = std::make_unique<lineReader>(r_.get());
        out_.reserve(payload_.size());
    }

    double once() {
        timePoint start = benchClock::now();
        std::thread writer([this] {
            for (size_t at = 0; at < payload_.size(); at += 49152) {
                line_ = "data\tr\t";
                line_ += b64encode(std::string_view(payload_).substr(at, 49152));
                line_ += '\n';
                writeAll(w_.get(), line_, after(30));
            }
        });
        out_.clear();
        timePoint deadline = after(30);
        while (out_.size() < payload_.size())
            b64decodeAppend(reader_->next(deadline).substr(7), out_);
        double s = secondsSince(start);
        writer.join();
        return s;
    }

  private:
    std::string payload_, line_, out_;
    ownedFd r_, w_;
    std::unique_ptr<lineReader> reader_;
};

// A local host holding one session with 2 MiB of output in its history.
struct replaySource {
    hostLink link;
    std::string tag;
    long expected = 0;  // bytes a replay from offset 0 delivers

    explicit replaySource(const std::string& host) : link({host}) {
        constexpr long size = 2l << 20;
        tag = link.spawn("r", helper("produce", size)).second;
        link.send("write\tr\t" + b64encode("\r"));
        long xs = 0, total = 0;
        std::string buf;
        timePoint deadline = after(30);
        while (xs < size) {
            std::string_view l = link.line(deadline);
            if (!l.starts_with("data\tr\t")) continue;
            buf.clear();
            b64decodeAppend(l.substr(7), buf);
            xs += long(std::count(buf.begin(), buf.end(), 'x'));
            total += long(buf.size());
        }
        expected = std::min(total, size);
    }

    double attachOnce() {
        timePoint start = benchClock::now();
        link.send("attach\tr\t" + tag + "\t0");
        timePoint deadline = after(30);
        while (!link.line(deadline).starts_with("attached\tr\t")) {
        }
        long got = 0;
        std::string buf;
        while (got < expected) {
            std::string_view l = link.line(deadline);
            if (!l.starts_with("data\tr\t")) continue;
            buf.clear();
            b64decodeAppend(l.substr(7), buf);
            got += long(buf.size());
        }
        return secondsSince(start);
    }
};

struct fleetFigures {
    double rate = NAN;                             // spawns per second
    double at0 = NAN, atHalf = NAN, atFull = NAN;  // seconds per spawn
    double rss0 = NAN, rss = NAN;                  // KiB of the servers, resident
    double pss = NAN;  // KiB of the servers, shared pages divided among sharers
    double threads0 = NAN, threads = NAN, processes = NAN;
    double list = NAN, ping = NAN;  // seconds
    double killAll = NAN;           // seconds
};

procUsage usageOfAll(const std::vector<pid_t>& pids) {
    procUsage sum;
    for (pid_t p : pids) {
        procUsage u = usageOf(p);
        sum.rssKiB += u.rssKiB;
        sum.pssKiB += u.pssKiB;
        sum.threads += u.threads;
    }
    return sum;
}

fleetFigures fleetOnce(contender& c, int n) {
    fleetFigures r;
    auto f = c.startFleet();
    f->pingRoundTrip();
    procUsage empty = usageOfAll(f->servers());
    r.rss0 = double(empty.rssKiB);
    r.threads0 = double(empty.threads);
    std::vector<double> each;
    timePoint start = benchClock::now();
    for (int i = 0; i < n; i++) {
        timePoint t = benchClock::now();
        f->spawn(i);
        each.push_back(secondsSince(t));
    }
    r.rate = double(n) / secondsSince(start);
    size_t sample = size_t(std::min(10, n / 2));
    r.at0 = median({each.begin(), each.begin() + long(sample)});
    r.atHalf = median({each.begin() + n / 2, each.begin() + n / 2 + long(sample)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto servers = f->servers();
    procUsage full = usageOfAll(servers);
    r.rss = double(full.rssKiB);
    r.pss = double(full.pssKiB);
    r.threads = double(full.threads);
    r.processes = double(servers.size());
    std::vector<double> lists, pings;
    for (int i = 0; i < 20; i++) {
        lists.push_back(f->listRoundTrip());
        pings.push_back(f->pingRoundTrip());
    }
    r.list = median(lists);
    r.ping = median(pings);
    std::vector<double> extra;
    for (size_t i = 0; i < sample; i++) {
        timePoint t = benchClock::now();
        f->spawn(n + int(i));
        extra.push_back(secondsSince(t));
        f->end(n + int(i));
    }
    r.atFull = median(extra);
    auto kids = f->children();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    timePoint t = benchClock::now();
    f->endAll();
    if (!waitAllEnded(kids, after(30)))
        throw benchError("sessions still running 30 s after the kill");
    r.killAll = secondsSince(t);
    return r;
}

constexpr double stallTimeout = 2;  // seconds a "list" may take beside a stalled front end

// Median of the list round trips that listOnce(timeout) measures for one
// second, after a moment for the flood to fill every buffer on its way. A
// reply that does not come within stallTimeout counts as infinite.
double listsBesideFlood(const std::function<double(double)>& listOnce) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> rt;
    timePoint end = after(1);
    while (benchClock::now() < end) {
        try {
            rt.push_back(listOnce(stallTimeout));
        } catch (const benchError&) {
            rt.push_back(INFINITY);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return median(rt);
}

// The host: two relays to the service. The first owns a flooding session and
// is read by a thread, or (stalled) not read at all; the second sends "list".
double hostListBesideFlood(const std::string& host, bool stalled) {
    std::vector<std::string> relay{host, "--data", dataDir};
    hostLink b(relay);
    b.roundTrip("list", 30);
    hostLink a(relay);
    std::string id = "flood" + std::to_string(stalled);
    a.spawn(id, helper("flood"));
    std::atomic<bool> stop{false};
    std::thread drain;
    if (!stalled) {
        drain = std::thread([&] {
            std::vector<char> buf(1 << 20);
            while (!stop) {
                if (!waitReadable(a.outFd(), after(0.05))) continue;
                if (::read(a.outFd(), buf.data(), buf.size()) <= 0) return;
            }
        });
    }
    double v = listsBesideFlood([&](double timeout) { return b.roundTrip("list", timeout); });
    // The stalled front end goes first, so that nothing the service still
    // writes to it holds up the kill.
    stop = true;
    if (drain.joinable()) drain.join();
    a.kill();
    b.send("kill\t" + id);
    return v;
}

// ---- the table ----

std::string num(double v, int digits = 2) {
    if (std::isnan(v)) return "failed";
    if (std::isinf(v)) return "unbounded";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

// Roughly three significant digits.
std::string sig(double v) {
    if (std::isnan(v)) return "failed";
    double a = std::fabs(v);
    return num(v, a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3);
}

std::string count(double v) {
    return std::isnan(v) ? "failed" : num(v, 0);
}

std::string met(bool ok) {
    return ok ? "yes" : "**no**";
}
std::string met(double v, double limit, bool atMost) {
    if (std::isnan(v)) return "-";
    return met(atMost ? v <= limit : v >= limit);
}

struct table {
    std::vector<std::vector<std::string>> rows;
    // A cell with a figure that could not be measured says only that.
    void add(std::vector<std::string> r) {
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
    std::fprintf(stderr,
                 "usage: ostrel-e2e [--host PATH] [--rounds N] [--fleet-rounds N] [--sessions N]\n"
                 "                  [--no-tmux] [--no-dtach] [--only GROUP,...]\n"
                 "groups: throughput echo replay fleet stall\n");
    return 2;
}

int run(const options& o) {
    timePoint runStart = benchClock::now();
    int fleetRounds = 0;
    auto wanted = [&](const std::string& g) { return o.only.empty() || o.only.count(g) > 0; };
    std::string tmuxBin = o.tmux ? findInPath("tmux") : "";
    std::string dtachBin = o.dtach ? findInPath("dtach") : "";

    std::vector<entry> all;
    all.push_back({"raw", rawPty()});
    all.push_back({"framed", framedPty()});
    all.push_back({"local", hostContender(o.host)});
    all.push_back({"relay", hostContender(o.host, dataDir)});
    if (!tmuxBin.empty()) all.push_back({"tmux", tmuxContender(tmuxBin, tag)});
    if (!dtachBin.empty()) all.push_back({"dtach", dtachContender(dtachBin, workDir + "/dtach")});
    auto pick = [&](std::initializer_list<const char*> keys) {
        std::vector<entry*> out;
        for (auto& e : all)
            for (auto k : keys)
                if (e.key == k) out.push_back(&e);
        return out;
    };
    auto has = [&](const std::string& k) {
        return std::any_of(all.begin(), all.end(), [&](auto& e) { return e.key == k; });
    };
    table t;
    std::string na = "-";
    auto col = [&](const std::string& k, const std::string& text) {
        return has(k) ? text : std::string("not installed");
    };

    if (wanted("throughput")) {
        series tp;
        auto who = pick({"raw", "framed", "local", "relay", "tmux", "dtach"});
        for (int r = 0; r < o.rounds; r++) {
            progress("output throughput, round " + std::to_string(r + 1));
            inTurn(who, r, [&](entry& e) {
                serviceStarted |= e.key == "relay";
                tp[e.key].push_back(attempt(e.key + " throughput", [&] {
                    return throughputOnce(*e.c, o.throughputBytes);
                }));
            });
        }
        auto& raw = tp["raw"];
        double floor = ratio(tp["framed"], raw), local = ratio(tp["local"], raw);
        double localVsFloor = ratio(tp["local"], tp["framed"]);
        double relayVsFloor = ratio(tp["relay"], tp["framed"]);
        t.add({"output throughput, local mode",
               "raw pty " + sig(median(raw) / 1e6) + " MB/s; framing floor " + num(floor) + "x raw",
               col("tmux", num(ratio(tp["tmux"], raw)) + "x raw"),
               col("dtach", num(ratio(tp["dtach"], raw)) + "x raw"),
               num(local) + "x raw (" + sig(median(tp["local"]) / 1e6) + " MB/s; " +
                   num(localVsFloor) + "x floor)",
               "keep >= framing floor", met(localVsFloor, 1.0, false)});
        t.add({"output throughput, through relay + service",
               "framing floor " + sig(median(tp["framed"]) / 1e6) + " MB/s", na, na,
               num(relayVsFloor) + "x framing floor (" + num(ratio(tp["relay"], raw)) + "x raw)",
               ">= 0.9x framing floor", met(relayVsFloor, 0.9, false)});
    }

    if (wanted("echo")) {
        series p50, p99;
        auto who = pick({"raw", "local", "relay", "tmux", "dtach"});
        for (int r = 0; r < o.rounds; r++) {
            progress("echo latency, round " + std::to_string(r + 1));
            inTurn(who, r, [&](entry& e) {
                std::vector<double> s;
                attempt(e.key + " echo", [&] {
                    s = echoOnce(*e.c, o.echoSamples);
                    return 0.0;
                });
                p50[e.key].push_back(s.empty() ? NAN : percentile(s, 50));
                p99[e.key].push_back(s.empty() ? NAN : percentile(s, 99));
            });
        }
        auto us = [](double s) { return sig(s * 1e6) + " us"; };
        for (auto [name, pct] : {std::pair{"p50", &p50}, std::pair{"p99", &p99}}) {
            auto& m = *pct;
            auto& raw = m["raw"];
            bool p50row = std::string(name) == "p50";
            double local = ratio(m["local"], raw), relay = ratio(m["relay"], raw);
            double tmux = ratio(m["tmux"], raw);
            t.add({std::string("echo latency ") + name + ", local", "raw pty " + us(median(raw)),
                   col("tmux", num(tmux) + "x raw"),
                   col("dtach", num(ratio(m["dtach"], raw)) + "x raw"),
                   num(local) + "x raw (" + us(median(m["local"])) + ")",
                   p50row ? "<= 1.8x raw" : "-", p50row ? met(local, 1.8, true) : "-"});
            bool ahead = std::isnan(tmux) || relay < tmux;
            t.add({std::string("echo latency ") + name + ", through relay + service",
                   "raw pty " + us(median(raw)), na, na,
                   num(relay) + "x raw (" + us(median(m["relay"])) + ")",
                   p50row ? "<= 2.5x raw, ahead of tmux" : "-",
                   p50row ? (std::isnan(relay) ? "-" : met(relay <= 2.5 && ahead)) : "-"});
        }
    }

    if (wanted("replay")) {
        progress("2 MiB replay on attach");
        std::vector<double> floor, host;
        attempt("replay", [&] {
            replaySource src(o.host);
            replayFloor bare(src.expected);
            bare.once();
            for (int r = 0; r < o.rounds; r++) {
                std::vector<double> f, h;
                for (int i = 0; i < 5; i++) {
                    bool hostFirst = (r + i) % 2 == 1;
                    if (hostFirst) h.push_back(src.attachOnce());
                    f.push_back(bare.once());
                    if (!hostFirst) h.push_back(src.attachOnce());
                }
                floor.push_back(median(f));
                host.push_back(median(h));
            }
            return 0.0;
        });
        double rr = ratio(host, floor);
        t.add({"2 MiB replay on attach, local",
               "floor " + num(median(floor) * 1e3) + " ms (encode + pipe + decode)", na, na,
               num(rr) + "x floor (" + num(median(host) * 1e3) + " ms)", "<= 1.2x floor",
               met(rr, 1.2, true)});
    }

    if (wanted("fleet")) {
        std::map<std::string, std::vector<fleetFigures>> figs;
        auto who = pick({"raw", "local", "tmux", "dtach"});
        timePoint fleetStart = benchClock::now();
        for (int r = 0; r < o.fleetRounds; r++) {
            // A round takes as long as the first; one that would end past the
            // budget (less the stall figure's time) is left out.
            double elapsed = secondsSince(runStart),
                   first = secondsSince(fleetStart) / std::max(r, 1);
            if (r > 0 && elapsed + first + (wanted("stall") ? 20 : 0) > o.budget) {
                progress("leaving out further rounds of the session-scale figures (time budget)");
                break;
            }
            fleetRounds = r + 1;
            inTurn(who, r, [&](entry& e) {
                progress(std::to_string(o.sessions) + " idle sessions: " + e.key + ", round " +
                         std::to_string(r + 1));
                fleetFigures f;
                attempt(e.key + " fleet", [&] {
                    f = fleetOnce(*e.c, o.sessions);
                    return 0.0;
                });
                figs[e.key].push_back(f);
            });
        }
        auto field = [&](const std::string& k, double fleetFigures::*m) {
            std::vector<double> v;
            for (auto& f : figs[k])
                v.push_back(f.*m);
            return v;
        };
        auto rateVs = [&](const std::string& a, const std::string& b) {
            return ratio(field(a, &fleetFigures::rate), field(b, &fleetFigures::rate));
        };
        auto rate = [&](const std::string& k) {
            return sig(median(field(k, &fleetFigures::rate))) + "/s";
        };
        std::string n = std::to_string(o.sessions);
        double vsDtach = rateVs("local", "dtach");
        t.add({"spawn rate, " + n + " sessions one after another",
               rate("raw") + " (openpty + fork/exec, exec seen)", col("tmux", rate("tmux")),
               col("dtach", rate("dtach")),
               rate("local") + " (" + num(rateVs("local", "raw"), 3) + "x bare" +
                   (has("dtach") ? ", " + num(vsDtach) + "x dtach)" : ")"),
               ">= 2x dtach", met(vsDtach, 2.0, false)});
        auto perSpawn = [&](const std::string& k) {
            auto ms = [&](double fleetFigures::*m) { return num(median(field(k, m)) * 1e3); };
            return ms(&fleetFigures::at0) + " / " + ms(&fleetFigures::atHalf) + " / " +
                   ms(&fleetFigures::atFull) + " ms";
        };
        auto growth = [&](const std::string& k) {
            return ratio(field(k, &fleetFigures::atFull), field(k, &fleetFigures::at0));
        };
        t.add({"per-spawn time at 0 / " + std::to_string(o.sessions / 2) + " / " + n +
                   " existing sessions",
               perSpawn("raw"), col("tmux", perSpawn("tmux")), col("dtach", perSpawn("dtach")),
               perSpawn("local") + " (at " + n + ": " + num(growth("local")) + "x at 0)",
               "flat: at " + n + " <= 1.3x at 0", met(growth("local"), 1.3, true)});
        auto mb = [&](const std::string& k, double fleetFigures::*m = &fleetFigures::rss) {
            return num(median(field(k, m)) / 1024, 1) + " MB";
        };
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
        t.add({"threads with " + n + " idle sessions", na,
               col("tmux", count(median(field("tmux", &fleetFigures::threads))) + " (one server)"),
               col("dtach", count(median(field("dtach", &fleetFigures::threads))) +
                                " (one per master process)"),
               count(median(field("local", &fleetFigures::threads))) +
                   " (empty host: " + count(median(field("local", &fleetFigures::threads0))) + ")",
               "-", "-"});
        auto ms = [&](const std::string& k, double fleetFigures::*m) {
            return num(median(field(k, m)) * 1e3, 3) + " ms";
        };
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
        auto kill = [&](const std::string& k) {
            return num(median(field(k, &fleetFigures::killAll)), 3) + " s";
        };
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

    if (wanted("stall")) {
        serviceStarted = true;
        series lists;  // "host", "host stalled", "tmux", "tmux stalled"
        std::vector<std::pair<std::string, bool>> cases{{"host", false}, {"host", true}};
        if (has("tmux")) cases.insert(cases.end(), {{"tmux", false}, {"tmux", true}});
        for (int r = 0; r < o.rounds; r++) {
            progress("\"list\" beside a stalled front end, round " + std::to_string(r + 1));
            for (size_t j = 0; j < cases.size(); j++) {
                auto [who, stall] = cases[(size_t(r) + j) % cases.size()];
                std::string key = who + (stall ? " stalled" : "");
                lists[key].push_back(attempt(key, [&, who = who, stall = stall] {
                    if (who == "host") return hostListBesideFlood(o.host, stall);
                    tmuxFloodPair pair(tmuxBin, tag + "-s", helper("flood"), stall);
                    return listsBesideFlood([&](double t) { return pair.listRoundTrip(t); });
                }));
            }
        }
        auto cell = [&](const std::string& who) {
            double rr = ratio(lists[who + " stalled"], lists[who]);
            double ms = median(lists[who + " stalled"]) * 1e3;
            if (std::isinf(ms)) return "no reply within " + num(stallTimeout, 0) + " s";
            return num(rr) + "x (" + num(ms, 3) + " ms; " + num(median(lists[who]) * 1e3, 3) +
                   " ms beside a reading one)";
        };
        t.add({"\"list\" round trip while a stalled front end owns a flooding session (service)",
               na, col("tmux", cell("tmux")), na, cell("host"), "<= 2x",
               met(ratio(lists["host stalled"], lists["host"]), 2.0, true)});
    }

    quitService(o.host);
    all.clear();

    char date[64];
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf(
        "\nostrel-e2e, %s, %u cores, %.0f s; %d rounds (%d for the %d-session figures); "
        "medians of per-round ratios\n\n%s",
        date, std::thread::hardware_concurrency(), secondsSince(runStart), o.rounds, fleetRounds,
        o.sessions, t.text().c_str());
    if (!failures.empty()) {
        std::printf("\nfailed measurements:\n");
        for (auto& [k, why] : failures)
            std::printf("- %s: %s\n", k.c_str(), why.c_str());
    }
    std::fflush(stdout);
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child") return childMain(argc, argv);
    options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) std::exit(usage());
            return argv[++i];
        };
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
            for (std::string g; std::getline(s, g, ',');)
                o.only.insert(g);
        } else
            return usage();
    }

    char dir[] = "/tmp/ostrel-e2e-XXXXXX";
    if (!::mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    workDir = dir;
    tag = workDir.substr(5);
    dataDir = workDir + "/data";
    self = selfPath();
    int guardPipe = -1;
    pid_t guard = startGuard(guardPipe);
    ::signal(SIGPIPE, SIG_IGN);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // A run that hangs ends here; the guard then cleans up.
    std::thread([limit = o.timeLimit] {
        std::this_thread::sleep_for(std::chrono::duration<double>(limit));
        std::fprintf(stderr, "ostrel-e2e: no result after %.0f s, giving up\n", limit);
        ::_exit(3);
    }).detach();

    int status = 1;
    try {
        status = run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ostrel-e2e: %s\n", e.what());
    }
    ::close(guardPipe);
    ::waitpid(guard, nullptr, 0);
    return status;
}
