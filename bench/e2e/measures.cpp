#include "measures.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

runPaths paths;

std::vector<std::string> helper(const std::string& mode, long n) {
    return {paths.self, "--child", mode, std::to_string(n), paths.tag};
}

namespace {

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

void firstKey() {
    char c;
    while (::read(0, &c, 1) < 0 && errno == EINTR) {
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

// The least a host in a process of its own does: the command on a terminal,
// standard input copied to the terminal, and each read of the terminal
// written to standard output as one base64 "data" line.
int frameMain(const std::vector<std::string>& argv) {
    ptyChild c = startOnPty(argv);
    int ctl = c.controller.get();
    std::thread keys([ctl] {
        char b[4096];
        for (;;) {
            ssize_t n = ::read(0, b, sizeof b);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(0);
            writeAll(ctl, std::string_view(b, size_t(n)), after(5));
        }
    });
    keys.detach();
    std::vector<char> buf(65536);
    std::string line;
    for (;;) {
        ssize_t n = ::read(ctl, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(0);
        line.assign("data\tf\t");
        line += b64encode(std::string_view(buf.data(), size_t(n)));
        line += '\n';
        writeOut(line);
    }
}

}  // namespace

// Commands started detached (dtach) lose what they write before a client
// attaches; the first key tells them that one has.
int helperMain(int argc, char** argv) {
    std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "frame") return frameMain(std::vector<std::string>(argv + 3, argv + argc));
    rawInput();
    std::string chunk(65536, 'x');
    if (mode == "produce") {
        long left = argc > 3 ? std::atol(argv[3]) : 0;
        firstKey();
        while (left > 0) {
            size_t n = size_t(std::min<long>(left, long(chunk.size())));
            writeOut(std::string_view(chunk).substr(0, n));
            left -= long(n);
        }
        idle();
    }
    if (mode == "echo") {
        firstKey();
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

namespace {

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
    std::string gen;
    long expected = 0;  // bytes a replay from offset 0 delivers

    explicit replaySource(const std::string& host) : link({host}) {
        constexpr long size = 2l << 20;
        gen = link.spawn("r", helper("produce", size)).second;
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
        link.send("attach\tr\t" + gen + "\t0");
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

// Memory and threads of a group of processes, summed.
struct procUsage {
    long rssKiB = 0;
    long pssKiB = 0;  // resident pages, each shared one divided among its sharers
    long threads = 0;
};

procUsage usageOfAll(const std::vector<pid_t>& pids) {
    procUsage sum;
    for (pid_t p : pids) {
        kit::procStats s = kit::statsOf(p);
        sum.rssKiB += s.rssKb;
        sum.pssKiB += kit::pssKbOf(p);
        sum.threads += s.threads;
    }
    return sum;
}

}  // namespace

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

replayFigures replayRounds(const std::string& host, int rounds) {
    replayFigures out;
    replaySource src(host);
    replayFloor bare(src.expected);
    bare.once();
    for (int r = 0; r < rounds; r++) {
        std::vector<double> f, h;
        for (int i = 0; i < 5; i++) {
            bool hostFirst = (r + i) % 2 == 1;
            if (hostFirst) h.push_back(src.attachOnce());
            f.push_back(bare.once());
            if (!hostFirst) h.push_back(src.attachOnce());
        }
        out.floor.push_back(median(f));
        out.host.push_back(median(h));
    }
    return out;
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
    // Pings first: right after a listing of 500 sessions, even a no-op takes
    // longer for a while, which would flatter the listing's ratio.
    std::vector<double> lists, pings;
    for (int i = 0; i < 20; i++)
        pings.push_back(f->pingRoundTrip());
    for (int i = 0; i < 20; i++)
        lists.push_back(f->listRoundTrip());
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

double hostListBesideFlood(const std::string& host, bool stalled) {
    std::vector<std::string> relay{host, "--data", paths.dataDir};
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
