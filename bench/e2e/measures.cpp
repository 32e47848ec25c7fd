/*
 * Times and weighs programs that keep terminal sessions, and also holds the small child commands
 * that run inside those sessions. helper() builds an argument list that starts paths.self again,
 * and helperMain() turns it into a byte producer, an echoer, a flood or a stream of numbered
 * records. The measuring functions drive such children, or shells and plain commands, through a
 * contender, a relay link, a direct TCP connection or an outer tmux, and return seconds, byte
 * counts and memory figures. The global paths has to be filled in before they run, and a missing
 * answer usually surfaces as a benchError.
 */
#include "measures.h"

#include "testkit/discovery.h"
#include "testkit/wire.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

// Read without a lock by the measuring functions and by the poller thread in upgradeOnce, so it
// has to stay unchanged while a measurement runs.
runPaths paths;

// The count travels as text and is read back with atol, by "produce" alone. helper("produce",
// 2097152) becomes self, --child, produce, 2097152, tag.
std::vector<std::string> helper(const std::string& mode, long n) {
    return {paths.self, "--child", mode, std::to_string(n), paths.tag};
}

namespace {

// Raw mode turns off the terminal's own echo, line buffering and output translation. With the echo
// left on, the "echo" mode would time the kernel's reply rather than the program's, and single
// keys would wait for a line end.
void rawInput() {
    termios t{};
    // Standard input that is not a terminal is left as it is.
    if (::tcgetattr(0, &t) != 0) return;
    ::cfmakeraw(&t);
    ::tcsetattr(0, TCSANOW, &t);
}

// Returns once the whole of s is written. A failed write ends the process with status 0, which is
// how the endless modes stop when their terminal goes away.
void writeOut(std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(1, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(0);
        s.remove_prefix(size_t(n));
    }
}

// Takes one byte and drops it, so the starting key is not echoed later. End of input or an error
// other than EINTR ends the wait too.
void firstKey() {
    char c;
    while (::read(0, &c, 1) < 0 && errno == EINTR) {
    }
}

// Appends the record of the records helper that starts at stream offset at.
void appendRecord(std::string& out, long long at) {
    // Offset 24 becomes "000000000024". Offsets have to stay below 10^12 for the twelve characters
    // copied to hold the whole number.
    char rec[32];
    std::snprintf(rec, sizeof rec, "%012lld", at);
    out.append(rec, 12);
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
    // The thread copies the descriptor's number while c goes on owning it. The loop below never
    // returns, so c outlives the thread.
    std::thread keys([ctl] {
        char b[4096];
        for (;;) {
            ssize_t n = ::read(0, b, sizeof b);
            if (n < 0 && errno == EINTR) continue;
            // End of input ends the whole process, which also releases the main loop from its
            // blocking read.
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
        // On Linux this read fails with EIO once the last descriptor of the terminal side is
        // closed, so an error here is the usual end of the command.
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
    // Handled before rawInput, so standard input keeps its settings. Everything from argv[3] on is
    // the command to run.
    if (mode == "frame") return frameMain(std::vector<std::string>(argv + 3, argv + argc));
    rawInput();
    std::string chunk(65536, 'x');
    if (mode == "produce") {
        // With a count of 0 nothing is written: the child takes its first key and then idles.
        long left = argc > 3 ? std::atol(argv[3]) : 0;
        firstKey();
        while (left > 0) {
            // A count of 70,000 goes out as 65,536 bytes and then 4,464.
            size_t n = size_t(std::min<long>(left, long(chunk.size())));
            writeOut(std::string_view(chunk).substr(0, n));
            left -= long(n);
        }
        // The child stays alive after its last byte, so the session and its history are still
        // there for a later attach.
        idle();
    }
    if (mode == "echo") {
        firstKey();
        // Tells echoOnce that raw mode is set and that later keys will be answered. The capital
        // letter cannot be mistaken for one of the sampled keys, which are lower case.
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
    if (mode == "records") {
        std::string block;
        // 5,461 records make 65,532 bytes, the most whole records that fit in 64 KiB. Each block
        // therefore ends on a record boundary, and the next starts at a multiple of 12.
        for (long long at = 0;; at += 12 * 5461) {
            block.clear();
            for (long long r = at; r < at + 12 * 5461; r += 12)
                appendRecord(block, r);
            writeOut(block);
        }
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
        // Reserved up front so that growing the output is not part of any timed run.
        out_.reserve(payload_.size());
    }

    // Timed from before the writer thread starts until the last byte is decoded; joining the
    // writer falls outside the time. The two threads share no changing buffer: the writer fills
    // line_, this thread fills out_, and payload_ is read only.
    double once() {
        timePoint start = benchClock::now();
        std::thread writer([this] {
            for (size_t at = 0; at < payload_.size(); at += 49152) {
                line_ = "data\tr\t";
                // 49,152 is a multiple of 3, so a full piece encodes to exactly 65,536 characters
                // without padding. A payload of 2 MiB makes 43 lines, the last one carrying 32,768
                // bytes.
                line_ += b64encode(std::string_view(payload_).substr(at, 49152));
                line_ += '\n';
                writeAll(w_.get(), line_, after(30));
            }
        });
        out_.clear();
        timePoint deadline = after(30);
        // Seven is the length of the "data", tab, "r", tab prefix; what follows is base64.
        while (out_.size() < payload_.size())
            b64decodeAppend(reader_->next(deadline).substr(7), out_);
        double s = secondsSince(start);
        writer.join();
        return s;
    }

  private:
    std::string payload_, line_, out_;
    ownedFd r_, w_;
    // Declared after r_ so that it is destroyed first, as it reads through that descriptor.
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
        // The carriage return is the first key the producer waits for.
        link.send("write\tr\t" + b64encode("\r"));
        long xs = 0, total = 0;
        std::string buf;
        timePoint deadline = after(30);
        // The end is judged by the x bytes alone, so anything else the session prints cannot end
        // the wait early. Those other bytes still go into total, because a replay delivers them as
        // well.
        while (xs < size) {
            std::string_view l = link.line(deadline);
            if (!l.starts_with("data\tr\t")) continue;
            buf.clear();
            b64decodeAppend(l.substr(7), buf);
            xs += long(std::count(buf.begin(), buf.end(), 'x'));
            total += long(buf.size());
        }
        // A replay is reckoned to deliver at most 2 MiB: a total of 2,097,160 gives 2,097,152
        // here. Waiting for more than is delivered would run attachOnce into its deadline.
        expected = std::min(total, size);
    }

    // Asks for everything from offset 0 and times until the expected number of decoded bytes is
    // in. The producer is idle by now, so no live output mixes with the replay.
    double attachOnce() {
        timePoint start = benchClock::now();
        link.send("attach\tr\t" + gen + "\t0");
        timePoint deadline = after(30);
        // Lines before the "attached" answer are skipped, so only data that follows it counts as
        // replay.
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
    // Summed over several processes, this counts a shared page once for every process that maps
    // it.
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

// Gives bytes per second, counting only the x bytes so that whatever the contender draws around
// them does not help reach the total. The clock starts after the key is sent, which keeps opening
// the session out of the figure.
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

// Returns one key-to-echo time in seconds for each sample. One key is in flight at a time: the
// next is typed after the echo of the last has been seen.
std::vector<double> echoOnce(contender& c, int samples) {
    auto t = c.open(helper("echo"));
    t->type("\r");
    std::string buf;
    timePoint deadline = after(10);
    // The buffer is kept between reads here, since output before the R may arrive in several
    // pieces.
    while (buf.find('R') == std::string::npos)
        t->output(buf, deadline);
    std::vector<double> out;
    for (int i = 0; i < samples + 10; i++) {
        // Neighbouring keys differ, so a late repeat of the previous echo cannot pass for the
        // current one. The letters run from a to z and start again at i = 26.
        char k = char('a' + i % 26);
        buf.clear();
        timePoint start = benchClock::now();
        t->type(std::string(1, k));
        deadline = after(5);
        while (buf.find(k) == std::string::npos)
            t->output(buf, deadline);
        // The first ten keys are a warm-up and are not recorded: 100 samples take 110 keys.
        if (i >= 10) out.push_back(secondsSince(start));
    }
    return out;
}

// Each round takes the median of five floor runs and five host attaches, interleaved so that both
// see the same state of the machine. Entries with the same index in floor and host belong to the
// same round and can be compared as a pair.
replayFigures replayRounds(const std::string& host, int rounds) {
    replayFigures out;
    replaySource src(host);
    replayFloor bare(src.expected);
    // An untimed run lets the kept buffers reach their full size before the first one that counts.
    bare.once();
    for (int r = 0; r < rounds; r++) {
        std::vector<double> f, h;
        for (int i = 0; i < 5; i++) {
            // Swaps who goes first, so neither side always gains from running second. In round 0
            // the host leads for i = 1 and 3, in round 1 for i = 0, 2 and 4.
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
    // An answered ping shows that the fleet is up before its empty memory and thread counts are
    // taken.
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
    // At most ten spawns go into each median, and never more than half the fleet, so the slice
    // that starts at n / 2 stays within the list. For n = 500 that slice is spawns 250 to 259; for
    // n = 6 the sample is 3. Below n = 2 it is empty.
    size_t sample = size_t(std::min(10, n / 2));
    r.at0 = median({each.begin(), each.begin() + long(sample)});
    r.atHalf = median({each.begin() + n / 2, each.begin() + n / 2 + long(sample)});
    // Gives the new sessions a moment to settle before memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Asked for again rather than reused from the start, as the set of processes may have grown
    // with the sessions.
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
    // Measures a spawn on top of a full fleet. Each extra session gets a number from n upwards and
    // is ended before the next one starts, so the fleet does not keep growing while it is sampled.
    for (size_t i = 0; i < sample; i++) {
        timePoint t = benchClock::now();
        f->spawn(n + int(i));
        extra.push_back(secondsSince(t));
        f->end(n + int(i));
    }
    r.atFull = median(extra);
    // Collected before endAll, because the wait below needs to know which processes have to
    // disappear.
    auto kids = f->children();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    timePoint t = benchClock::now();
    f->endAll();
    if (!waitAllEnded(kids, after(30)))
        throw benchError("sessions still running 30 s after the kill");
    // Covers the request and the wait until the last child has ended, not just the time to send
    // the kill.
    r.killAll = secondsSince(t);
    return r;
}

// Samples list round trips for one second with 5 ms between them and returns their median.
// Failures of listOnce are not passed on: the first one is recorded as infinity and ends the
// sampling. When the very first request fails the result is infinite, whereas one failure after
// many good answers barely moves the median.
double listsBesideFlood(const std::function<double(double)>& listOnce) {
    // Lets the floods get up to speed first.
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

// Two relays are used so that the connection being timed is not the one carrying the flood: a owns
// the flooding session, b asks for the list. With stalled set, nobody reads a's output; otherwise
// a thread drains it as fast as it can.
double hostListBesideFlood(const std::string& host, bool stalled) {
    std::vector<std::string> relay{host, "--data", paths.dataDir};
    hostLink b(relay);
    b.roundTrip("list", 30);
    hostLink a(relay);
    // The flag becomes 0 or 1, so the two variants use the separate sessions flood0 and flood1.
    std::string id = "flood" + std::to_string(stalled);
    a.spawn(id, helper("flood"));
    std::atomic<bool> stop{false};
    std::thread drain;
    if (!stalled) {
        drain = std::thread([&] {
            std::vector<char> buf(1 << 20);
            while (!stop) {
                // The wait is cut into 50 ms slices so that the thread notices stop even when
                // nothing arrives.
                if (!waitReadable(a.outFd(), after(0.05))) continue;
                // Reads the descriptor directly, past the link's own line handling, so a cannot be
                // asked for lines once this thread has run.
                if (::read(a.outFd(), buf.data(), buf.size()) <= 0) return;
            }
        });
    }
    double v = listsBesideFlood([&](double timeout) { return b.roundTrip("list", timeout); });
    // The stalled front end goes first, so that nothing the service still
    // writes to it holds up the kill.
    stop = true;
    // The thread uses a's descriptor, so it has to finish before a is killed.
    if (drain.joinable()) drain.join();
    a.kill();
    b.send("kill\t" + id);
    return v;
}

namespace {

// Whether bytes are what the records helper writes from stream offset from.
bool recordsMatch(std::string_view bytes, int64_t from) {
    std::string rec;
    size_t i = 0;
    while (i < bytes.size()) {
        int64_t pos = from + int64_t(i);
        rec.clear();
        // Rebuilds the record that covers pos and compares from there to the record's end, so
        // pieces may start or end inside a record. For pos 30 the record is 24, k is 6, and the
        // six bytes expected are "000024".
        appendRecord(rec, pos / 12 * 12);
        size_t k = size_t(pos % 12);
        size_t n = std::min(bytes.size() - i, 12 - k);
        if (bytes.compare(i, n, rec, k, n) != 0) return false;
        i += n;
    }
    return true;
}

// The stream offset at which the records helper writes bytes, when there is one.
std::optional<int64_t> recordsOffset(std::string_view bytes) {
    // Tries each of the twelve ways the records can be aligned in the piece. A whole record has to
    // be present, so a piece under 12 bytes has no offset.
    for (size_t s = 0; s < 12 && s + 12 <= bytes.size(); s++) {
        std::string_view r = bytes.substr(s, 12);
        if (r.find_first_not_of("0123456789") != std::string_view::npos) continue;
        int64_t at = std::atoll(std::string(r).c_str());
        // Written offsets are multiples of 12, and a record s bytes into the piece cannot have an
        // offset below s, as the piece would then start before the stream does.
        if (at % 12 != 0 || at < int64_t(s)) continue;
        // Digits can line up wrongly, so the whole piece is checked. In "0024" followed by
        // "000000000036" the first twelve digits read 2400000000, also a multiple of 12, but the
        // bytes after them disagree. At s = 4 the record 36 fits and gives offset 32.
        if (recordsMatch(bytes, at - int64_t(s))) return at - int64_t(s);
    }
    return std::nullopt;
}

// A checker of the records helper's stream as it arrives piece by piece.
struct recordsCheck {
    int64_t offset = 0;  // just after the furthest byte received
    slowReaderFigures& f;

    // Places one piece at its offset and counts what was skipped or repeated.
    void take(std::string_view bytes) {
        int64_t n = int64_t(bytes.size());
        if (n == 0) return;
        // The usual case: the piece continues the stream exactly, and no search is needed.
        if (recordsMatch(bytes, offset)) {
            offset += n;
            return;
        }
        auto at = recordsOffset(bytes);
        if (!at) {
            // A piece that fits nowhere counts as corrupt in full. The offset still moves past it,
            // so that an intact piece after it is not taken for a gap.
            f.corrupt += double(n);
            offset += n;
            return;
        }
        // With the offset at 120, a piece of 24 bytes placed at 144 adds 24 lost bytes and moves
        // the offset to 168.
        if (*at > offset) {
            f.lost += double(*at - offset);
        } else {
            // Only the part already received is a repeat: with the offset at 120, 48 bytes placed
            // at 96 add 24.
            f.repeated += double(std::min(offset, *at + n) - *at);
        }
        // A piece that lies wholly in the past must not move the offset back.
        offset = std::max(offset, *at + n);
    }
};

// A front end's connection to the service over TCP, after its handshake.
struct tcpFrontEnd {
    ownedFd sock;
    kit::lineReader in;

    explicit tcpFrontEnd(const std::string& dataDir) {
        auto d = kit::readDiscovery(dataDir);
        if (!d) throw benchError("no discovery file in " + dataDir);
        sock = kit::connectTcp(d->port, after(5));
        if (sock.get() < 0) throw benchError("cannot connect to the service");
        in = kit::lineReader(sock.get(), size_t(1) << 20);
        // The token comes from the same discovery file as the port. No other line is sent until
        // the service has answered, so a finished constructor means a usable connection.
        send("hello\t" + d->token + "\t2");
        auto l = in.next(after(10));
        if (!l || !l->starts_with("hello\t")) throw benchError("no hello from the service");
    }
    // Sends one line (the line feed is added).
    void send(const std::string& line) { writeAll(sock.get(), line + "\n", after(10)); }
};

}  // namespace

// Reads a fast session slowly, then works out what became of its output. The phases depend on
// their order: read at the given rate, stop the program, take what is still queued, then attach at
// the offset reached to find where the stream ends. The numbered records let recordsCheck tell
// lost, repeated and corrupt bytes apart.
slowReaderFigures slowReaderOnce(const std::string& host, double bytesPerSecond, double seconds) {
    slowReaderFigures f;
    // A relay makes sure the service runs, as the other service figures do.
    hostLink relay({host, "--data", paths.dataDir});
    relay.roundTrip("init", 30);
    tcpFrontEnd a(paths.dataDir);
    const std::string id = "slow";
    // Spawned over the direct connection, so that no relay reads ahead of the slow reader.
    a.send(kit::spawnLine(id, helper("records")));
    pid_t pid = -1;
    std::string gen;
    timePoint deadline = after(10);
    for (;;) {
        auto l = a.in.next(deadline);
        if (!l) throw benchError("no answer to spawn");
        if (l->starts_with("error\t" + id + "\t")) throw benchError("spawn failed");
        if (!l->starts_with("spawned\t" + id + "\t")) continue;
        auto fields = kit::split(*l);
        // The fields are "spawned", the id, the process id and the generation that the closing
        // attach has to name.
        pid = pid_t(std::atol(fields.at(2).c_str()));
        gen = fields.at(3);
        break;
    }
    recordsCheck check{0, f};
    const std::string data = "data\t" + id + "\t";
    std::string buf;
    // One line of the session's output from a, if any came by the deadline.
    auto readOne = [&](timePoint until) {
        auto l = a.in.next(until);
        if (!l) {
            // A false result means that no line came. Only the end of the connection also marks
            // the front end as dropped; a passed deadline does not.
            if (a.in.ended()) f.dropped = true;
            return false;
        }
        if (!l->starts_with(data)) return true;
        buf.clear();
        b64decodeAppend(l->substr(data.size()), buf);
        check.take(buf);
        return true;
    };
    timePoint start = benchClock::now(), end = after(seconds), due = start;
    while (!f.dropped && benchClock::now() < end) {
        int64_t before = check.offset;
        if (!readOne(end)) continue;
        // Each line pushes the due time on by its share: 65,536 new bytes at 65,536 bytes per
        // second add one second. Adding to due rather than to the present time keeps the time
        // spent reading inside the pace.
        due += std::chrono::duration_cast<benchClock::duration>(
            std::chrono::duration<double>(double(check.offset - before) / bytesPerSecond));
        std::this_thread::sleep_until(due);
    }
    f.rate = double(check.offset) / secondsSince(start);
    // The command stops; what the service still holds for a comes at full speed.
    ::kill(-pid, SIGSTOP);
    // Ends at the first half second without a line, or when the connection is gone.
    while (!f.dropped && readOne(after(0.5))) {
    }
    // An attach at the offset received replays whatever was produced beyond it.
    std::unique_ptr<tcpFrontEnd> other;
    // A dropped connection cannot ask any more, so a new one does. Otherwise a asks, and live
    // output queued for it arrives ahead of the answer.
    tcpFrontEnd* ask = &a;
    if (f.dropped) {
        other = std::make_unique<tcpFrontEnd>(paths.dataDir);
        ask = other.get();
    }
    ask->send("attach\t" + id + "\t" + gen + "\t" + std::to_string(check.offset));
    // Its reply marks the end of the replay: whatever arrives before it is counted.
    ask->send("init\tslow-end");
    // Stays -1 until the "attached" line, which separates queued live output from replayed bytes.
    int64_t startAt = -1, replayed = 0;
    deadline = after(30);
    for (;;) {
        auto l = ask->in.next(deadline);
        if (!l) throw benchError("no answer to the closing attach");
        if (l->starts_with("reply\tslow-end\t")) break;
        if (l->starts_with("attached\t" + id + "\t")) {
            startAt = std::atoll(kit::split(*l).at(4).c_str());
        } else if (l->starts_with(data)) {
            buf.clear();
            b64decodeAppend(l->substr(data.size()), buf);
            if (startAt < 0)
                check.take(buf);  // live output queued before the attach
            else
                replayed += int64_t(buf.size());
        }
    }
    if (startAt < 0) throw benchError("no attached line");
    // A stopped process acts on most signals only once it is continued, so SIGCONT follows the
    // kill.
    ask->send("kill\t" + id);
    ::kill(-pid, SIGCONT);
    // The start of the replay plus its length is the end of the stream: a replay of 65,532 bytes
    // from 600,000 gives 665,532.
    f.produced = double(startAt + replayed);
    // The offset also moved over skipped and corrupt bytes, so both are taken off: an offset of
    // 1,200 with 24 lost leaves 1,176 delivered. Repeats never advanced it and need no correction.
    f.delivered = double(check.offset) - f.lost - f.corrupt;
    return f;
}

namespace {

// The end of session id's output, from the rich list of fe.
int64_t outputEnd(tcpFrontEnd& fe, const std::string& id) {
    static int n = 0;
    // A new name for each request keeps a late reply from being taken for the current one.
    std::string req = "end" + std::to_string(n++);
    fe.send("list\t" + req);
    for (timePoint until = after(10);;) {
        auto l = fe.in.next(until);
        if (!l) throw benchError("no list reply");
        if (!l->starts_with("reply\t" + req + "\t")) continue;
        std::string json;
        b64decodeAppend(kit::split(*l).at(2), json);
        auto at = json.find("\"" + id + "\":");
        // Takes the first "end" after the session's id; six is the length of that key with its
        // quotes and colon.
        at = at == std::string::npos ? at : json.find("\"end\":", at);
        if (at == std::string::npos) throw benchError("no end in the list");
        return std::atoll(json.c_str() + at + 6);
    }
}

// Sleeps so that the bytes taken since start keep to rate.
void keepPace(timePoint start, double taken, double rate) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<benchClock::duration>(
                                              std::chrono::duration<double>(taken / rate)));
}

}  // namespace

// Reads two floods at 64 KiB per second, one as plain bytes through a relay and one as screens
// over TCP. The side connection asks for the sessions' ends, so those questions do not disturb the
// stream being paced.
pacingFigures pacingOnce(const std::string& host) {
    pacingFigures f;
    const double rate = 64 << 10;
    hostLink relay({host, "--data", paths.dataDir});
    relay.roundTrip("init", 30);
    tcpFrontEnd side(paths.dataDir);
    side.send("features\tF\trichlist");

    // Bytes, through the relay: the lag is what the program wrote and the
    // front end has not yet taken.
    relay.spawn("bytes", helper("records"));
    double taken = 0, lag = 0;
    timePoint start = benchClock::now(), end = after(4), look = after(1);
    const std::string bytesData = "data\tbytes\t";
    std::string buf;
    while (benchClock::now() < end) {
        auto l = relay.line(after(1));
        if (l.starts_with(bytesData)) {
            buf.clear();
            b64decodeAppend(l.substr(bytesData.size()), buf);
            taken += double(buf.size());
        }
        keepPace(start, taken, rate);
        if (benchClock::now() > look) {
            // Both numbers are decoded bytes since the session began, so their difference is the
            // backlog. The largest one seen is kept, from looks about half a second apart after
            // the first second.
            lag = std::max(lag, double(outputEnd(side, "bytes")) - taken);
            look = after(0.5);
        }
    }
    relay.send("kill\tbytes");
    f.byteLag = lag;

    // The latest screen, over TCP with a small receive buffer of its own.
    tcpFrontEnd paced(paths.dataDir);
    // A larger kernel buffer would hide the backlog from the pacing: 64 KiB waiting there is a
    // whole second at this rate, 4 KiB a sixteenth of one.
    int small = 4 << 10;
    ::setsockopt(paced.sock.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    paced.send("features\tF\tscreen,screenpace");
    // Ctrl-C ends yes, after which the shell runs its trap, prints INTERRUPTED and turns into cat.
    // The session then stays open and quiet.
    paced.send(kit::spawnLine(
        "paced", {"/bin/sh", "-c", "trap 'echo INTERRUPTED; exec cat' INT; yes flood flood"}));
    int64_t before = -1;
    double got = 0;
    start = benchClock::now();
    end = after(3);
    while (benchClock::now() < end) {
        auto l = paced.in.next(after(1));
        if (!l) continue;
        // Notes where the output stood when the session was announced; -1 means the announcement
        // has not come yet.
        if (before < 0 && l->starts_with("spawned\tpaced\t")) before = outputEnd(side, "paced");
        // Counts the lines as received, base64 and field names included, unlike the decoded count
        // of the first half.
        got += double(l->size());
        keepPace(start, got, rate);
    }
    f.screenFlood = double(outputEnd(side, "paced") - std::max<int64_t>(before, 0));
    f.screenBytes = got;
    // Ctrl-C: how long until what the front end is sent shows the prompt.
    paced.send("write\tpaced\t" + b64encode("\x03"));
    timePoint sent = benchClock::now();
    for (timePoint until = after(30);;) {
        auto l = paced.in.next(until);
        if (!l) throw benchError("the prompt never came");
        // The total and the start carry on from the flood, so the reader stays at the same pace.
        // Output still queued ahead of the prompt therefore costs time: 64 KiB of it takes a
        // second.
        got += double(l->size());
        auto fields = kit::split(*l);
        if (fields.size() >= 3 && fields[1] == "paced" &&
            (fields[0] == "data" || fields[0] == "screen")) {
            buf.clear();
            b64decodeAppend(fields.back(), buf);
            if (buf.find("INTERRUPTED") != std::string::npos) break;
        }
        keepPace(start, got, rate);
    }
    f.ctrlCSeconds = secondsSince(sent);
    paced.send("kill\tpaced");
    return f;
}

namespace {

// What a program printed on its standard output, run to its end.
std::string outputOf(const std::vector<std::string>& argv) {
    pipedChild c = startPiped(argv);
    // Closes the program's input at once, so one that reads it sees the end instead of waiting.
    c.in.reset();
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t k = ::read(c.out.get(), buf, sizeof buf);
        if (k > 0) {
            out.append(buf, size_t(k));
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        break;
    }
    kit::reapBy(c.pid, after(5));
    return out;
}

}  // namespace

// Uses an outer tmux as the terminal, with one window per contender. In each, a shell is started
// through the contender, "yes" floods it for two seconds, and the time from Ctrl-C until the
// prompt shows on the captured screen is stored.
ctrlCFigures ctrlCOnce(const std::string& host, bool withTmux, bool withDtach) {
    ctrlCFigures f;
    std::string socket = paths.workDir + "/outer.sock";
    // Takes the program beside the host: "/opt/x/host" gives "/opt/x/ostrel". Without a slash,
    // rfind's npos plus one wraps to 0, and the plain name "ostrel" is left.
    std::string ostrel = host.substr(0, host.rfind('/') + 1) + "ostrel";
    // A socket of its own and an empty configuration keep this server apart from any other tmux
    // the user runs.
    std::vector<std::string> tmux = {"/usr/bin/tmux", "-S", socket, "-f", "/dev/null"};
    auto cmd = [&](std::vector<std::string> args) {
        auto a = tmux;
        a.insert(a.end(), args.begin(), args.end());
        return a;
    };
    // Each contender's shell prints the prompt "P$ ".
    std::string shell = "env PS1='P$ ' ENV= /bin/sh";
    struct contender {
        double* into;
        std::string start;  // typed into the outer shell
    };
    std::vector<contender> all = {{&f.bare, "exec " + shell}};
    if (withTmux)
        all.push_back({&f.tmux, "exec tmux -S " + paths.workDir +
                                    "/ctrlc-inner.sock -f /dev/null new \"" + shell + "\""});
    if (withDtach)
        all.push_back({&f.dtach, "exec dtach -c " + paths.workDir + "/ctrlc.dtach " + shell});
    all.push_back({&f.ostrel,
                   "OSTREL_DIR='" + paths.dataDir + "' exec " + ostrel + " new ctrlc -- " + shell});
    if (runProgram(cmd({"new-session", "-d", "-x", "100", "-y", "30", "/bin/sh"})) != 0)
        throw benchError("tmux new-session failed");
    auto screen = [&](const std::string& target) {
        return outputOf(cmd({"capture-pane", "-p", "-t", target}));
    };
    // A row that starts with the prompt (capture-pane drops trailing blanks).
    auto promptAtLineStart = [](const std::string& s) {
        // The start command typed into the window contains "P$" as well, so a match anywhere in
        // the text could come before the shell is up.
        return s.rfind("P$", 0) == 0 || s.find("\nP$") != std::string::npos;
    };
    int window = 0;
    for (auto& c : all) {
        std::string target = ":" + std::to_string(window++);
        // The counter has already moved on, so this holds from the second contender. The first
        // uses window 0, which new-session made.
        if (window > 1) runProgram(cmd({"new-window", "-d", "/bin/sh"}));
        runProgram(cmd({"send-keys", "-t", target, "-l", c.start}));
        runProgram(cmd({"send-keys", "-t", target, "Enter"}));
        for (timePoint until = after(10); !promptAtLineStart(screen(target));)
            if (benchClock::now() > until) throw benchError("no prompt for " + c.start);
        // Clearing removes the old prompt; otherwise the check after Ctrl-C could find that one at
        // once.
        runProgram(cmd({"send-keys", "-t", target, "-l", "clear; yes"}));
        runProgram(cmd({"send-keys", "-t", target, "Enter"}));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        runProgram(cmd({"send-keys", "-t", target, "C-c"}));
        // Taken after send-keys has returned, so starting that tmux command is not counted. The
        // result is as fine as the polling below: 10 ms plus one capture.
        timePoint sent = benchClock::now();
        for (timePoint until = after(60);;) {
            if (promptAtLineStart(screen(target))) break;
            if (benchClock::now() > until) throw benchError("the prompt never came back");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        *c.into = secondsSince(sent);
    }
    runProgram(cmd({"kill-server"}));
    // The inner tmux server runs on a socket of its own and is not ended with the outer one.
    // Without one this command simply fails, and its status is ignored.
    runProgram({"/usr/bin/tmux", "-S", paths.workDir + "/ctrlc-inner.sock", "kill-server"});
    return f;
}

// Times how long a detached session takes to show its last screen again, and counts the lines that
// attaching adds to the outer terminal's scrollback. It does so in a new window, in the window the
// session was left in, and after a lost connection; a plain tmux attach can be timed for
// comparison.
reattachFigures reattachOnce(const std::string& host, bool withTmux) {
    reattachFigures f;
    std::string socket = paths.workDir + "/reattach.sock";
    std::string ostrel = host.substr(0, host.rfind('/') + 1) + "ostrel";
    std::vector<std::string> tmux = {"/usr/bin/tmux", "-S", socket, "-f", "/dev/null"};
    auto cmd = [&](std::vector<std::string> args) {
        auto a = tmux;
        a.insert(a.end(), args.begin(), args.end());
        return a;
    };
    std::string inner = paths.workDir + "/reattach-inner.sock";
    // The relay runs the host without exec, so that killing it leaves sh to
    // report a lost connection, which the client resumes from.
    std::string relay = host + " --data " + paths.dataDir + "; true";
    std::string shell = "env PS1='P$ ' ENV= /bin/sh";
    if (runProgram(cmd({"new-session", "-d", "-x", "100", "-y", "30", shell})) != 0)
        throw benchError("tmux new-session failed");
    runProgram(cmd({"set", "-g", "history-limit", "100000"}));
    auto screen = [&](const std::string& target) {
        return outputOf(cmd({"capture-pane", "-p", "-t", target}));
    };
    auto scrollbackSize = [&](const std::string& target) {
        // The leading zero keeps stod from throwing on empty output: "0" followed by "123" is
        // still 123, and nothing at all reads as 0.
        return std::stod("0" +
                         outputOf(cmd({"display-message", "-p", "-t", target, "#{history_size}"})));
    };
    auto typeLine = [&](const std::string& target, const std::string& text) {
        runProgram(cmd({"send-keys", "-t", target, "-l", text}));
        runProgram(cmd({"send-keys", "-t", target, "Enter"}));
    };
    // Waits for the session's last line of output and its prompt after it.
    auto waitForScreen = [&](const std::string& target, double limit) {
        for (timePoint until = after(limit);;) {
            // The typed "seq 1 1029" does not match, as there 1029 is not on a row by itself.
            if (screen(target).find("\n1029\nP$") != std::string::npos) return;
            if (benchClock::now() > until) throw benchError("the screen never came: " + target);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    std::string client =
        "OSTREL_DIR='" + paths.dataDir + "' " + ostrel + " --relay \"" + relay + "\" ";
    typeLine(":0", client + "new reattach -- " + shell);
    typeLine(":0", "seq 1 1029");
    waitForScreen(":0", 20);
    runProgram(cmd({"send-keys", "-t", ":0", "C-\\"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    runProgram(cmd({"new-window", "-d", shell}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Read once the new shell has settled, so that the growth is the attach's doing.
    double before = scrollbackSize(":1");
    timePoint sent = benchClock::now();
    typeLine(":1", client + "a reattach");
    waitForScreen(":1", 20);
    f.ostrel = secondsSince(sent);
    f.growthNew = scrollbackSize(":1") - before;
    runProgram(cmd({"send-keys", "-t", ":1", "C-\\"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    before = scrollbackSize(":0");
    typeLine(":0", client + "a reattach");
    // The window shows the session's last screen already: the attach is
    // done once the client's own lines are gone from it.
    for (timePoint until = after(20); screen(":0").find("[detached from") != std::string::npos;)
        if (benchClock::now() > until) throw benchError("no attach in the same window");
    waitForScreen(":0", 20);
    f.growthAgain = scrollbackSize(":0") - before;
    // The relay is the host below the client's sh; killed, it is started
    // again and the client resumes.
    before = scrollbackSize(":0");
    // With -f the pattern is matched against whole command lines. The anchors spare the client and
    // its sh, whose command lines hold the same text with more around it.
    runProgram({"/usr/bin/pkill", "-KILL", "-f", "^" + host + " --data " + paths.dataDir + "$"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The typed line shows the sum and only its output shows "back-42", so the match proves that
    // the shell ran it after the reconnect.
    typeLine(":0", "echo back-$((6*7))");
    for (timePoint until = after(20); screen(":0").find("back-42") == std::string::npos;)
        if (benchClock::now() > until) throw benchError("no reconnect");
    // The two lines the echo added scroll the screen by two.
    f.growthReconnect = scrollbackSize(":0") - before - 2;
    runProgram(cmd({"send-keys", "-t", ":0", "C-\\"}));

    if (withTmux) {
        // Builds the same last screen in a detached tmux on the inner socket, so both attaches
        // wait for identical text.
        std::vector<std::string> t2 = {"/usr/bin/tmux", "-S", inner, "-f", "/dev/null"};
        auto a = t2;
        a.insert(a.end(), {"new-session", "-d", "-x", "100", "-y", "30", shell});
        runProgram(a);
        a = t2;
        a.insert(a.end(), {"send-keys", "-t", ":0", "seq 1 1029", "Enter"});
        runProgram(a);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        runProgram(cmd({"new-window", "-d", shell}));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sent = benchClock::now();
        typeLine(":2", "exec tmux -S " + inner + " -f /dev/null attach");
        waitForScreen(":2", 20);
        f.tmux = secondsSince(sent);
        a = t2;
        a.push_back("kill-server");
        runProgram(a);
    }
    runProgram(cmd({"kill-server"}));
    return f;
}

// Replaces the running service while it holds the given number of sessions. The total is the time
// until the upgrade is answered; the pause is the longest wait for a list seen by a separate front
// end meanwhile. With ringBytes at 0 the producers never get their first key and stay silent.
upgradeFigures upgradeOnce(const std::string& host, int sessions, long ringBytes) {
    upgradeFigures f;
    hostLink relay({host, "--data", paths.dataDir});
    relay.roundTrip("init", 30);
    std::vector<std::string> ids;
    for (int i = 0; i < sessions; i++) {
        ids.push_back("up" + std::to_string(i));
        relay.spawn(ids.back(), helper("produce", ringBytes));
    }
    if (ringBytes > 0) {
        // Every ring fills; its output is read (and dropped) here.
        for (auto& id : ids)
            relay.send("write\t" + id + "\t" + b64encode("k"));
        // The target is for the sessions together, as their output arrives mixed on one link.
        long long want = (long long)ringBytes * sessions, got = 0;
        std::string buf;
        timePoint deadline = after(120);
        while (got < want) {
            auto l = relay.line(deadline);
            if (l.empty() && benchClock::now() > deadline) throw benchError("rings did not fill");
            if (!l.starts_with("data\t")) continue;
            buf.clear();
            // The id varies in length, so the search for the tab after it starts at 5, just past
            // "data" and its tab. With the id "up12" the payload starts at 10.
            b64decodeAppend(l.substr(l.find('\t', 5) + 1), buf);
            got += (long long)buf.size();
        }
    }
    // A front end keeps asking for the list while the program is replaced.
    std::atomic<bool> stop{false};
    // Written by the poller and read after join, which orders the two accesses.
    double longest = 0;
    std::thread poller([&] {
        tcpFrontEnd p(paths.dataDir);
        for (long n = 0; !stop; n++) {
            timePoint t0 = benchClock::now();
            p.send("list\tp" + std::to_string(n));
            for (;;) {
                auto l = p.in.next(after(30));
                if (!l || l->starts_with("reply\tp" + std::to_string(n) + "\t")) break;
            }
            longest = std::max(longest, secondsSince(t0));
        }
    });
    // Lets the poller get some ordinary answers before the upgrade starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tcpFrontEnd u(paths.dataDir);
    timePoint t0 = benchClock::now();
    u.send("upgrade\tU\t" + b64encode(paths.dataDir + "/host/ostrel-p2"));
    for (;;) {
        auto l = u.in.next(after(30));
        if (!l) throw benchError("no answer to upgrade");
        if (!l->starts_with("reply\tU\t")) continue;
        f.total = secondsSince(t0);
        std::string answer;
        b64decodeAppend(l->substr(8), answer);
        auto at = answer.find("\"stateBytes\":");
        if (answer.find("\"ok\":true") == std::string::npos || at == std::string::npos)
            throw benchError("upgrade failed: " + answer);
        // Thirteen is the length of the key with its quotes and colon, so the number starts right
        // after it.
        f.stateBytes = std::atof(answer.c_str() + at + 13);
        break;
    }
    // Time for a list held up by the replacement to be answered and counted before the poller
    // stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    poller.join();
    f.pause = longest;
    for (auto& id : ids)
        relay.send("kill\t" + id);
    // Its answer comes after the kills were sent on the same link, so the relay is not closed
    // right behind them.
    relay.roundTrip("init", 30);
    return f;
}

namespace {

// The bytes the stream of a flood that writes its own offsets (12-digit
// records) lost before the end of bytes, which start at stream offset from:
// the offset the program wrote there less the offset it has in the stream.
std::optional<long long> floodLoss(const std::string& bytes, long long from) {
    auto record = [&](size_t at) -> std::optional<long long> {
        if (at + 12 > bytes.size()) return std::nullopt;
        long long v = 0;
        for (size_t i = at; i < at + 12; i++) {
            if (bytes[i] < '0' || bytes[i] > '9') return std::nullopt;
            v = v * 10 + (bytes[i] - '0');
        }
        return v;
    };
    // The search reaches back 35 bytes at most, so 48 leave room for every alignment.
    if (bytes.size() < 48) return std::nullopt;
    for (size_t s = 0; s < 12; s++) {
        // Looks at the tail, where everything lost so far has added up. With from at 0 and 4,800
        // bytes, the record at 4,776 should read 4776; if it reads 5076, 300 bytes are missing.
        size_t at = bytes.size() - 24 - s;
        auto a = record(at), b = record(at + 12);
        // Two neighbouring records that differ by 12 rule out digits read at the wrong alignment.
        if (a && b && *b == *a + 12 && *a % 12 == 0) return *a - (from + (long long)at);
    }
    return std::nullopt;
}

}  // namespace

// Kills the service under running floods, then measures how soon its successor answers a list and
// how much output each flood lost. At least one session is needed, since the mean divides by their
// number.
takeoverFigures takeoverOnce(const std::string& host, int sessions) {
    takeoverFigures f;
    hostLink relay({host, "--data", paths.dataDir});
    relay.roundTrip("init", 30);
    std::vector<std::string> ids;
    std::vector<pid_t> pids;
    for (int i = 0; i < sessions; i++) {
        ids.push_back("to" + std::to_string(i));
        pids.push_back(relay
                           .spawn(ids.back(),
                                  {"awk", "BEGIN { for (o = 0; ; o += 12) printf \"%012.0f\", o }"})
                           .first);
    }
    // Unowned, so unpaced: the floods run as fast as the service records.
    relay.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto d = kit::readDiscovery(paths.dataDir);
    if (!d) throw benchError("no discovery file");
    timePoint t0 = benchClock::now();
    ::kill(d->pid, SIGKILL);
    // Stopped at once, the floods leave in their terminals only what the new
    // service reads: what the dead one read and had not recorded is lost.
    for (pid_t p : pids)
        ::kill(p, SIGSTOP);
    {
        tcpFrontEnd a(paths.dataDir);
        a.send("list\tT");
        for (;;) {
            auto l = a.in.next(after(30));
            if (!l) throw benchError("no answer to list after the take-over");
            if (l->starts_with("reply\tT\t")) break;
        }
        f.seconds = secondsSince(t0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tcpFrontEnd a(paths.dataDir);
    std::vector<double> lost;
    for (auto& id : ids) {
        // An empty generation and offset 0 ask for what is kept of the session; the list sent
        // right after it marks the end of the replay.
        a.send("attach\t" + id + "\t\t0");
        a.send("list\tF");
        long long from = -1;
        std::string bytes;
        for (;;) {
            auto l = a.in.next(after(30));
            if (!l) throw benchError("no replay of " + id);
            if (l->starts_with("attached\t")) {
                auto fields = kit::split(*l);
                // The offset where the replay really starts, which floodLoss needs to place the
                // bytes in the stream.
                from = std::atoll(fields[4].c_str());
            } else if (l->starts_with("data\t")) {
                b64decodeAppend(l->substr(l->find('\t', 5) + 1), bytes);
            } else if (l->starts_with("reply\tF\t")) {
                break;
            }
        }
        auto loss = floodLoss(bytes, from);
        if (!loss) throw benchError("the flood of " + id + " cannot be read back");
        lost.push_back(double(*loss));
    }
    double sum = 0, most = 0;
    for (double v : lost)
        sum += v, most = std::max(most, v);
    f.lostMean = sum / double(lost.size());
    f.lostMax = most;
    // SIGKILL also ends stopped processes, so the floods need no SIGCONT first.
    for (pid_t p : pids)
        ::kill(p, SIGKILL);
    for (auto& id : ids)
        a.send("kill\t" + id);
    return f;
}

// Takes the median list time beside many unread floods, once under the first service and once
// under the one that replaces it after a SIGKILL.
listTakeoverFigures listAroundTakeover(const std::string& host, int sessions) {
    listTakeoverFigures f;
    hostLink owner({host, "--data", paths.dataDir});
    owner.roundTrip("init", 30);
    // The owner sends every spawn and reads nothing: each flood waits for it.
    std::vector<std::string> ids;
    for (int i = 0; i < sessions; i++) {
        ids.push_back("lt" + std::to_string(i));
        owner.send(kit::spawnLine(ids.back(), helper("flood")));
    }
    auto other = hostLink::toService(paths.dataDir);
    for (timePoint end = after(60);;) {
        other->send("list\tN");
        std::string_view l;
        while (!(l = other->line(after(30))).starts_with("reply\tN\t")) {
        }
        std::string text;
        b64decodeAppend(l.substr(8), text);
        // The last session sent stands for the ones before it. The quotes keep "lt1" from matching
        // "lt10".
        if (text.find("\"" + ids.back() + "\"") != text.npos) break;
        if (benchClock::now() > end) throw benchError("the floods did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    f.before = listsBesideFlood([&](double timeout) { return other->roundTrip("list", timeout); });
    auto d = kit::readDiscovery(paths.dataDir);
    if (!d) throw benchError("no discovery file");
    ::kill(d->pid, SIGKILL);
    timePoint end = after(30);
    std::optional<kit::discovery> now;
    // The old file may still be there or may be missing for a moment, so the wait goes on until it
    // names another process.
    while (!(now = kit::readDiscovery(paths.dataDir)) || now->pid == d->pid) {
        if (benchClock::now() > end) throw benchError("no service took over");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The earlier link belonged to the killed service, so a new one is made before measuring
    // again.
    other = hostLink::toService(paths.dataDir);
    f.after = listsBesideFlood([&](double timeout) { return other->roundTrip("list", timeout); });
    owner.kill();
    for (auto& id : ids)
        other->send("kill\t" + id);
    // Waits for an answer so that the kills ahead of it are not cut off by closing the link.
    other->roundTrip("list", 30);
    return f;
}

// Fills the service with sleeping sessions, which print nothing, so the keeper is weighed for the
// sessions themselves and not for their output.
keeperFigures keeperMemory(const std::string& host, int sessions) {
    keeperFigures f;
    hostLink relay({host, "--data", paths.dataDir});
    relay.roundTrip("init", 30);
    std::vector<std::string> ids;
    for (int i = 0; i < sessions; i++) {
        ids.push_back("km" + std::to_string(i));
        relay.spawn(ids.back(), {"sleep", "1000"});
    }
    relay.roundTrip("init", 30);
    auto keepers = kit::keepersOf(paths.dataDir);
    // The figures describe a single process, so none and several are both refused.
    if (keepers.size() != 1) throw benchError("no keeper runs for the service");
    f.rss = double(kit::statsOf(keepers[0]).rssKb);
    f.pss = double(kit::pssKbOf(keepers[0]));
    for (auto& id : ids)
        relay.send("kill\t" + id);
    relay.roundTrip("init", 30);
    return f;
}
