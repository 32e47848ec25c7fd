#include "state.h"

#include <algorithm>
#include <climits>
#include <cstring>

// Layout: the magic line, the format as 4 bytes, then the fields in the order
// below. Numbers are 8 bytes, little-endian, two's complement; texts are their
// length as a number and then their bytes; a list is its length and then its
// entries. Nothing is optional and nothing follows the last field.

namespace {

constexpr std::string_view magic = "ostrel-host state\n";

// Gathers small fields and hands large texts on as they are.
struct writer {
    const std::function<void(std::string_view)>& sink;
    std::string out;
    // One limit with two uses: a text of 65535 bytes is copied into out, one of 65536 goes
    // straight to the sink, and out is flushed once a copied text brings it to this size.
    static constexpr size_t gather = 64 << 10;
    void num(int64_t v) {
        // Going through unsigned makes the shifts well defined for negative values: -1 becomes
        // eight 0xff bytes, 258 becomes 02 01 and six zeros.
        auto u = uint64_t(v);
        for (int i = 0; i < 8; i++)
            out.push_back(char((u >> (8 * i)) & 0xff));
    }
    void text(std::string_view t) {
        num(int64_t(t.size()));
        if (t.size() < gather) {
            out.append(t);
            if (out.size() >= gather) flush();
            return;
        }
        // The length just queued and whatever came before it must reach the sink ahead of the
        // text, or the bytes would change order.
        flush();
        sink(t);
    }
    void flush() {
        // The sink gets a view into out that dies at the clear below, so it must use or copy the
        // bytes before it returns.
        if (!out.empty()) sink(out);
        out.clear();
    }
};

// Consumes in from the front. After a failure the reads go on returning zeros and empty texts, so
// callers may read several fields and look at ok later.
struct reader {
    std::string_view in;
    bool ok = true;
    int64_t num() {
        if (in.size() < 8) return fail();
        uint64_t u = 0;
        for (int i = 0; i < 8; i++)
            u |= uint64_t(uint8_t(in[size_t(i)])) << (8 * i);
        in.remove_prefix(8);
        return int64_t(u);
    }
    // The result points into the input and lives only as long as that does. A length of 0 is
    // valid; a negative one is refused before the unsigned comparison.
    std::string_view view() {
        int64_t n = num();
        if (n < 0 || uint64_t(n) > in.size()) return fail(), std::string_view();
        auto t = in.substr(0, size_t(n));
        in.remove_prefix(size_t(n));
        return t;
    }
    std::string text() { return std::string(view()); }
    // A count of entries that each take at least 8 bytes: a damaged count
    // cannot make the reader reserve more than the input could hold.
    size_t count() {
        int64_t n = num();
        // With 80 bytes left, a count of 10 passes and 11 fails.
        if (n < 0 || uint64_t(n) > in.size() / 8) return size_t(fail());
        return size_t(n);
    }
    bool flag() {
        int64_t v = num();
        if (v != 0 && v != 1) fail();
        return v == 1;
    }
    // An index into a list, or -1.
    int32_t index() {
        int64_t v = num();
        // Failure gives 0, itself a valid index, so only ok tells the two apart.
        if (v < -1 || v > INT32_MAX) return fail();
        return int32_t(v);
    }
    int fd() {
        int64_t v = num();
        if (v < -1 || v > INT32_MAX) return fail();
        return int(v);
    }
    // Emptying in makes each later num fail too. The int 0 converts to whatever the calling method
    // returns.
    int fail() {
        ok = false;
        in = {};
        return 0;
    }
};

// ---- a session's facts: their one codec ----

constexpr size_t keptArgs = 48 << 10;

// The facts in their order. For the keeper's record (kept) the arguments
// stop before a total of keptArgs bytes, each cut to it, and the program's
// name is always there ("?" for none).
void writeFacts(writer& w, const sessionFacts& x, bool kept) {
    w.text(x.id);
    w.text(x.gen);
    w.num(x.pid);
    size_t n = x.argv.size();
    if (kept) {
        size_t used = 0;
        n = 0;
        while (n < x.argv.size() && used + x.argv[n].size() <= keptArgs)
            used += x.argv[n++].size();
        n = std::max<size_t>(n, 1);
    }
    w.num(int64_t(n));
    for (size_t i = 0; i < n; i++)
        w.text(i < x.argv.size() ? std::string_view(x.argv[i]).substr(0, kept ? keptArgs : SIZE_MAX)
                                 : std::string_view("?"));
    w.text(x.folder);
    w.num(x.createdMs);
    w.num(x.cols);
    w.num(x.rows);
}

// The first facts, which states before format 7 wrote apart from the rest.
void readFactsHead(reader& r, sessionFacts& x) {
    x.id = r.text();
    x.gen = r.text();
    int64_t pid = r.num();
    if (pid <= 0 || pid > INT32_MAX) r.fail();
    x.pid = pid_t(pid);
}

void readFactsTail(reader& r, sessionFacts& x) {
    auto args = r.count();
    for (size_t j = 0; j < args && r.ok; j++)
        x.argv.push_back(r.text());
    x.folder = r.text();
    x.createdMs = r.num();
    int64_t cols = r.num(), rows = r.num();
    if (cols < 0 || cols > 65535 || rows < 0 || rows > 65535) r.fail();
    x.cols = uint16_t(cols);
    x.rows = uint16_t(rows);
}

void readFacts(reader& r, sessionFacts& x) {
    readFactsHead(r, x);
    readFactsTail(r, x);
}

}  // namespace

bool readsStateFormat(uint32_t format) {
    return format >= 1 && format <= stateFormat;
}

// Holds the whole encoded state in memory, rings included; the sink overload avoids that.
std::string encodeState(const hostState& s) {
    std::string text;
    encodeState(s, [&](std::string_view piece) { text.append(piece); });
    return text;
}

void encodeState(const hostState& s, const std::function<void(std::string_view)>& sink) {
    writer w{sink, {}};
    w.out.append(magic);
    for (int i = 0; i < 4; i++)
        w.out.push_back(char((stateFormat >> (8 * i)) & 0xff));
    w.text(s.dataDir);
    w.num(s.listenFd);
    w.num(s.lockFd);
    w.num(s.port);
    w.text(s.token);
    w.num(s.idleChecks);
    w.num(int64_t(s.conns.size()));
    for (auto& c : s.conns) {
        w.num(c.sock);
        w.num(c.features);
        w.text(c.unread);
        w.num(int64_t(c.out.size()));
        for (auto& it : c.out) {
            w.num(it.range ? 1 : 0);
            w.text(it.line);
            w.text(it.id);
            w.num(it.from);
            w.num(it.to);
        }
    }
    w.num(int64_t(s.sessions.size()));
    for (auto& x : s.sessions) {
        writeFacts(w, x, false);
        w.num(x.pty);
        w.num(x.owner);
        if (x.ringFd >= 0)
            w.text({});
        else
            w.text(std::string_view(x.out->buf.data(), x.out->buf.size()));
        w.num(x.out->total);
        w.num(x.hasExit ? 1 : 0);
        w.num(x.exitCode);
        w.num(x.outputEnded ? 1 : 0);
        w.num(int64_t(x.input.size()));
        for (auto& in : x.input) {
            w.text(in.bytes);
            w.num(in.from);
        }
        w.num(x.exitSignal);
        w.num(x.screen.kept ? 1 : 0);
        w.num(x.screen.cols);
        w.num(x.screen.rows);
        w.num(x.screen.offset);
        w.text(x.screen.bytes);
        w.num(int64_t(x.followers.size()));
        for (int32_t f : x.followers)
            w.num(f);
        w.num(x.ringFd);
        w.num(x.adopted ? 1 : 0);
        w.num(x.hasStatus ? 1 : 0);
        w.num(x.status);
    }
    w.num(int64_t(s.kills.size()));
    for (auto& k : s.kills) {
        w.num(k.pid);
        w.num(k.msLeft);
    }
    w.num(int64_t(s.askers.size()));
    for (auto& a : s.askers) {
        w.num(a.conn);
        w.text(a.id);
    }
    w.num(s.localFd);
    w.num(s.keeperFd);
    w.flush();
}

std::optional<hostState> decodeState(std::string_view text, std::string& why) {
    if (text.substr(0, magic.size()) != magic || text.size() < magic.size() + 4) {
        why = "not a host state";
        return std::nullopt;
    }
    uint32_t format = 0;
    for (int i = 0; i < 4; i++)
        format |= uint32_t(uint8_t(text[magic.size() + size_t(i)])) << (8 * i);
    if (!readsStateFormat(format)) {
        why = "state format " + std::to_string(format) + " is not one this program reads";
        return std::nullopt;
    }
    reader r{text.substr(magic.size() + 4)};
    hostState s;
    s.dataDir = r.text();
    s.listenFd = r.fd();
    s.lockFd = r.fd();
    s.port = r.num();
    s.token = r.text();
    s.idleChecks = r.num();
    auto conns = r.count();
    for (size_t i = 0; i < conns && r.ok; i++) {
        savedConn c;
        c.sock = r.fd();
        c.features = r.num();
        c.unread = r.text();
        auto items = r.count();
        for (size_t j = 0; j < items && r.ok; j++) {
            savedItem it;
            it.range = r.flag();
            it.line = r.text();
            it.id = r.text();
            it.from = r.num();
            it.to = r.num();
            if (it.range && (it.from < 0 || it.to < it.from)) r.fail();
            c.out.push_back(std::move(it));
        }
        s.conns.push_back(std::move(c));
    }
    auto sessions = r.count();
    auto validConn = [&](int64_t i) { return i >= -1 && i < int64_t(s.conns.size()); };
    for (size_t i = 0; i < sessions && r.ok; i++) {
        savedSession x;
        // From format 7 the facts come first, whole; before, the first of
        // them, and the rest after the session's input.
        if (format >= 7)
            readFacts(r, x);
        else
            readFactsHead(r, x);
        x.pty = r.fd();
        x.owner = r.index();
        auto bytes = r.view();
        x.out->buf.assign(bytes.begin(), bytes.end());
        x.out->total = r.num();
        x.hasExit = r.flag();
        x.exitCode = r.num();
        x.outputEnded = r.flag();
        auto inputs = r.count();
        for (size_t j = 0; j < inputs && r.ok; j++) {
            savedInput in;
            in.bytes = r.text();
            in.from = r.index();
            if (!validConn(in.from)) r.fail();
            x.input.push_back(std::move(in));
        }
        if (format < 7) readFactsTail(r, x);
        x.exitSignal = r.num();
        if (format >= 2) {
            x.screen.kept = r.flag();
            x.screen.cols = r.num();
            x.screen.rows = r.num();
            x.screen.offset = r.num();
            x.screen.bytes = r.text();
            if (x.screen.cols < 0 || x.screen.cols > 65535 || x.screen.rows < 0 ||
                x.screen.rows > 65535 || x.screen.offset < -1 || x.screen.offset > x.out->total)
                r.fail();
        }
        if (format >= 3) {
            auto followers = r.count();
            for (size_t j = 0; j < followers && r.ok; j++) {
                x.followers.push_back(r.index());
                if (x.followers.back() < 0 || !validConn(x.followers.back())) r.fail();
            }
        }
        if (format >= 5) {
            x.ringFd = r.fd();
            x.adopted = r.flag();
            x.hasStatus = r.flag();
            x.status = r.num();
            if (x.ringFd >= 0 && !x.out->buf.empty()) r.fail();
        }
        // A ring below its largest size has never wrapped; one in a memory
        // file is checked when it is attached.
        size_t size = x.out->buf.size();
        int64_t total = x.out->total;
        bool ringOk = total >= 0 && size <= ring::largestSize &&
                      (x.ringFd >= 0 || size == ring::largestSize || uint64_t(total) <= size);
        if (!validConn(x.owner) || !ringOk) r.fail();
        s.sessions.push_back(std::move(x));
    }
    auto kills = r.count();
    for (size_t i = 0; i < kills && r.ok; i++) {
        savedKill k;
        k.pid = r.num();
        k.msLeft = r.num();
        if (k.pid <= 0 || k.pid > INT32_MAX) r.fail();
        s.kills.push_back(k);
    }
    auto askers = r.count();
    for (size_t i = 0; i < askers && r.ok; i++) {
        savedAsker a;
        a.conn = r.index();
        a.id = r.text();
        if (!validConn(a.conn)) r.fail();
        s.askers.push_back(std::move(a));
    }
    if (format >= 4) s.localFd = r.fd();
    if (format >= 5) s.keeperFd = r.fd();
    if (!r.ok || !r.in.empty()) {
        why = "the state is damaged";
        return std::nullopt;
    }
    return s;
}

std::string encodeKeptService(const hostState& s) {
    std::string text;
    writer w{[&](std::string_view piece) { text.append(piece); }, {}};
    w.text(s.dataDir);
    w.num(s.port);
    w.text(s.token);
    w.flush();
    return text;
}

bool decodeKeptService(std::string_view text, hostState& s) {
    reader r{text};
    s.dataDir = r.text();
    s.port = r.num();
    s.token = r.text();
    return r.ok && r.in.empty() && s.port > 0 && s.port <= 65535 && !s.token.empty();
}

std::string encodeKeptSession(const sessionFacts& x) {
    std::string text;
    writer w{[&](std::string_view piece) { text.append(piece); }, {}};
    writeFacts(w, x, true);
    w.flush();
    return text;
}

std::optional<sessionFacts> decodeKeptSession(std::string_view text) {
    reader r{text};
    sessionFacts x;
    readFacts(r, x);
    if (!r.ok || !r.in.empty() || x.id.empty() || x.argv.empty()) return std::nullopt;
    return x;
}
