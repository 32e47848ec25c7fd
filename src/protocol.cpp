/*
 * Carries tab-separated text lines between front ends and sessions. The reader cuts incoming bytes
 * into lines; handle splits a line at its tabs, looks up field 0 in the command table and runs
 * that row with the ui to answer on. Answers meet in writeLine, where the ui's mutex keeps lines
 * whole and the first failure silences the channel. Payloads and error texts travel as base64, so
 * no tab or line feed inside them can break a line. Fields are views into the caller's line, so a
 * row that hands work to another task must copy what it needs.
 */
#include "protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "base64.h"
#include "hosting.h"
#include "json.h"
#include "queries.h"
#include "service.h"

// The atomic covers only the pointer, so the text stored here must outlive every reader, as a
// string literal does.
std::atomic<const char*> mode{"local"};

// ---- output channels ----

uiRef makeUI(int out) {
    // The negative timeout makes writeLine use blocking writes and leave the descriptor open after
    // a failure.
    return std::make_shared<ui>(out, fd(), -1);
}

uiRef makeConnUI(fd conn, int timeoutMs) {
    int n = conn.get();
    return std::make_shared<ui>(n, std::move(conn), timeoutMs);
}

namespace {

// Writes all of data to a connection, giving up when the deadline passes.
bool writeConn(int f, const char* p, size_t n, int timeoutMs) {
    // One deadline covers the whole line, not each send. It is checked only after the socket
    // refuses bytes, so a timeout of 0 still allows a line that fits at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (n > 0) {
#if defined(MSG_NOSIGNAL)
        ssize_t k = ::send(f, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
#else
        ssize_t k = ::send(f, p, n, MSG_DONTWAIT);  // the socket carries SO_NOSIGPIPE
#endif
        if (k > 0) {
            p += k;
            n -= size_t(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than one left counts as expired.
        // With a timeout of 200 and 150 ms spent, poll waits at most 50.
        if (left.count() <= 0) return false;
        // The returned events need no look: after an error or a hang-up the next send reports the
        // failure itself.
        pollfd pf{f, POLLOUT, 0};
        int r = ::poll(&pf, 1, int(left.count()));
        if (r < 0 && errno != EINTR) return false;
    }
    return true;
}

// Writes one complete line (its line feed included) under u.mu.
void writeLine(ui& u, const std::string& line) {
    // Held through the whole write, waiting included, so lines from different tasks never mix;
    // other writers to this ui wait as long.
    std::lock_guard g(u.mu);
    if (u.failed) return;
    bool ok = u.writeTimeoutMs < 0 ? writeAll(u.out, line)
                                   : writeConn(u.out, line.data(), line.size(), u.writeTimeoutMs);
    if (!ok) {
        // Part of the line may already be out, and a further line would be glued to that fragment.
        u.failed = true;
        // A connection that cannot take its lines is ended like a departing
        // front end: its reading task sees the end of the stream.
        if (u.writeTimeoutMs >= 0) ::shutdown(u.out, SHUT_RDWR);
    }
}

}  // namespace

void raw(ui& u, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    writeLine(u, line);
}

void send(ui& u, std::initializer_list<std::string_view> fields) {
    // The field count pays for the separators: k fields need k - 1 tabs and one line feed.
    // "reply", "7", "b2s=" take 10 bytes of text plus 3.
    size_t n = fields.size();
    for (auto f : fields)
        n += f.size();
    std::string line;
    line.reserve(n);
    bool first = true;
    for (auto f : fields) {
        if (!first) line.push_back('\t');
        first = false;
        line.append(f);
    }
    line.push_back('\n');
    writeLine(u, line);
}

void reply(ui& u, std::string_view id, std::string_view payload) {
    send(u, {"reply", id, b64encode(payload)});
}

// ---- line reader ----

lineReader::lineReader(int in, size_t limit) : in_(in), limit_(limit) {}

// Unread bytes lie in buf_ from start_ to end_, and the first scanned_ of them are known to hold
// no line feed. Lines already buffered are returned without a read or a look at the deadline. Once
// done_ is set, each later call returns none.
std::optional<std::string> lineReader::next() {
    for (;;) {
        if (done_) return std::nullopt;
        char* base = buf_.data();
        if (end_ > start_ + scanned_) {
            auto p = static_cast<char*>(
                std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_));
            if (p) {
                size_t len = size_t(p - (base + start_));
                std::string line(base + start_, len);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                start_ += len + 1;
                scanned_ = 0;
                return line;
            }
            // Remembered so that a long line arriving in many reads is not searched from its
            // beginning each time. The count is relative to start_, so it stays right when the
            // bytes are moved to the front below.
            scanned_ = end_ - start_;
        }
        // No line feed in what is buffered: a line that already fills the
        // limit can never fit.
        if (end_ - start_ >= limit_) {
            // With a limit of 8, seven characters and a line feed fit; eight characters without
            // one end the reading.
            done_ = true;
            return std::nullopt;
        }
        if (start_ > 0) {
            std::memmove(base, base + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (end_ == buf_.size()) {
            // Grows by doubling up to the limit. The inner max keeps a limit lowered later from
            // shrinking the buffer. There must be room after this step, because a read of zero
            // bytes would look like the end of the input.
            size_t size = buf_.empty() ? std::min(initialSize, limit_) : buf_.size() * 2;
            buf_.resize(std::min(size, std::max(limit_, buf_.size())));
        }
        if (deadline_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline_ - std::chrono::steady_clock::now());
            pollfd pf{in_, POLLIN, 0};
            int r = left.count() > 0 ? ::poll(&pf, 1, int(left.count())) : 0;
            // Starting over recomputes the time left, so interruptions do not extend the deadline.
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                done_ = true;
                return std::nullopt;
            }
        }
        ssize_t n = readSome(in_, buf_.data() + end_, buf_.size() - end_);
        if (n < 0) {
            done_ = true;
            return std::nullopt;
        }
        if (n == 0) {
            done_ = true;
            if (end_ == start_) return std::nullopt;
            // A last line without a line feed is still a line.
            std::string line(buf_.data() + start_, end_ - start_);
            // Marks the rest as consumed; done_ makes the next call return none. A carriage return
            // at the end of this last line is kept.
            start_ = end_;
            return line;
        }
        end_ += size_t(n);
    }
}

// ---- fields ----

std::string_view trimCR(std::string_view line) {
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// Yields at least one field, even for an empty line, which is why handle may use f[0] unchecked.
// Adjacent tabs give empty fields: "a", tab, tab, "b" becomes "a", "", "b".
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t p = line.find('\t');
        out.push_back(line.substr(0, p));
        if (p == std::string_view::npos) return out;
        line.remove_prefix(p + 1);
    }
}

int64_t parseDecimal(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    uint64_t v = 0;
    // Overflow is only noted, and the scan goes on, so a bad character further right still makes
    // the result 0. Later wrapping of the unsigned v does no harm, because over stays set.
    bool over = false;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        if (v > (uint64_t(1) << 63) / 10) over = true;
        v = v * 10 + uint64_t(c - '0');
        if (v > (uint64_t(1) << 63)) over = true;
    }
    if (over) return neg ? INT64_MIN : INT64_MAX;
    // The magnitude 2^63 fits only as a negative number, and negating it as int64_t would
    // overflow, so it is handled apart. The same digits without a minus give INT64_MAX.
    if (neg) return v == (uint64_t(1) << 63) ? INT64_MIN : -int64_t(v);
    return v == (uint64_t(1) << 63) ? INT64_MAX : int64_t(v);
}

// ---- the dispatcher ----

namespace {

using fields = std::vector<std::string_view>;

// Missing fields read as empty, so rows need not check the field count; parseDecimal turns them
// into 0.
std::string_view field(const fields& f, size_t i) {
    return i < f.size() ? f[i] : std::string_view();
}

// Sends a query's reply from a task of its own, so that a front end that reads
// slowly never holds up the reading of its next command.
void replyLater(const uiRef& u, std::string_view id, std::string payload) {
    // The id is copied because its view may not outlive the caller's line, and the shared u keeps
    // the channel alive until the reply is written. The payload is computed earlier, on the
    // calling task. Replies can overtake one another, so the id is what matches them to requests.
    std::thread([u, id = std::string(id), payload = std::move(payload)] {
        reply(*u, id, payload);
    }).detach();
}

void cmdSpawn(const fields& f, std::string_view, const uiRef& u) {
    std::string id(field(f, 1));
    // Whatever else happens, the id no longer names the earlier session.
    if (auto old = remove(id)) kill(old);
    int64_t cols = parseDecimal(field(f, 2)), rows = parseDecimal(field(f, 3));
    auto args = jsonStringList(b64decodeLenient(field(f, 4)));
    if (!args || args->empty()) {
        send(*u, {"error", id, b64encode("bad command")});
        return;
    }
    std::string folder = b64decodeLenient(field(f, 5));
    std::string env = b64decodeLenient(field(f, 6));
    auto s = start(id, *args, folder, env, cols, rows);
    if (!s) {
        send(*u, {"error", id, b64encode(s.error().text())});
        return;
    }
    sessionRef sess = s.value();
    sess->owner = u;  // not yet visible to any other task
    // A concurrent spawn of the same id may have stored its session meanwhile;
    // the later store wins and the displaced one is ended, never left unreachable.
    if (auto displaced = store(sess)) kill(displaced);
    // Sent before run is called, so no line that run sets going can come ahead of this one.
    send(*u, {"spawned", id, std::to_string(sess->pid), sess->gen});
    run(sess);
}

void cmdWrite(const fields& f, std::string_view, const uiRef&) {
    auto s = get(field(f, 1));
    if (!s) return;
    auto bytes = b64decode(field(f, 2));
    if (!bytes || bytes->empty()) return;
    s->pty->write(std::move(*bytes));
}

void cmdResize(const fields& f, std::string_view, const uiRef&) {
    auto s = get(field(f, 1));
    if (!s) return;
    int64_t cols = parseDecimal(field(f, 2)), rows = parseDecimal(field(f, 3));
    // Also drops missing or malformed sizes, which parseDecimal reads as 0.
    if (cols < 2 || rows < 2) return;
    s->pty->resize(uint16_t(rows), uint16_t(cols));
}

void cmdAttach(const fields& f, std::string_view, const uiRef& u) {
    auto s = get(field(f, 1));
    if (!s) {
        send(*u, {"noattach", field(f, 1)});
        return;
    }
    // The ring, the owner change and the replay happen under the session lock,
    // the same lock under which the reader records and sends live output: the
    // new owner sees the stream continue exactly where the replay ends.
    std::lock_guard g(s->lock);
    // An offset counts only within the generation it was taken from; with another gen the replay
    // is asked for from 0.
    int64_t offset = field(f, 2) == s->gen ? parseDecimal(field(f, 3)) : 0;
    auto [bytes, from] = since(s->out, offset);
    uiRef previous = std::exchange(s->owner, u);
    if (previous && previous != u) send(*previous, {"detached", s->id});
    send(*u, {"attached", s->id, std::to_string(s->pid), s->gen, std::to_string(from)});
    // A multiple of 3, so full pieces encode without padding, to 65536 characters each. A replay
    // of 100000 bytes goes out as 49152, 49152 and 1696.
    constexpr size_t piece = 49152;
    for (size_t i = 0; i < bytes.size(); i += piece)
        send(*u, {"data", s->id, b64encode(std::string_view(bytes).substr(i, piece))});
    if (s->exitCode) {
        dropIfCurrent(*s);
        send(*u, {"exit", s->id, std::to_string(*s->exitCode)});
    }
}

void cmdRelease(const fields& f, std::string_view, const uiRef& u) {
    auto s = get(field(f, 1));
    if (!s) return;
    std::lock_guard g(s->lock);
    // A front end already displaced by another's attach must not clear the new owner.
    if (s->owner == u) s->owner.reset();
}

void cmdKill(const fields& f, std::string_view, const uiRef&) {
    if (auto s = remove(field(f, 1))) kill(s);
}

void cmdList(const fields& f, std::string_view, const uiRef& u) {
    std::map<std::string, std::string> infos;
    for (auto& [id, s] : snapshot()) {
        std::string gen;
        pid_t pid;
        bool exited, owned;
        {
            // Held only to copy one session's state; the reply is written without any session
            // lock, so a slow front end does not stall output here.
            std::lock_guard g(s->lock);
            gen = s->gen;
            pid = s->pid;
            exited = s->exitCode.has_value();
            // True only for another front end's session; the asker's own and unowned ones read
            // false.
            owned = s->owner && s->owner != u;
        }
        infos[id] = "{\"gen\":" + jsonQuote(gen) + ",\"pid\":" + std::to_string(pid) +
                    ",\"exited\":" + (exited ? "true" : "false") +
                    ",\"owned\":" + (owned ? "true" : "false") + "}";
    }
    reply(*u, field(f, 1),
          "{\"mode\":" + jsonQuote(mode.load()) + ",\"sessions\":" + jsonObject(infos) + "}");
}

std::map<std::string, commandRow, std::less<>> makeCommands() {
    std::map<std::string, commandRow, std::less<>> t;
    t["init"] = [](const fields& f, std::string_view, const uiRef& u) {
        reply(*u, field(f, 1), "ok");
    };
    t["wstate"] = [](const fields& f, std::string_view, const uiRef& u) {
        reply(*u, field(f, 1), "");
    };
    t["wset"] = [](const fields&, std::string_view, const uiRef&) {};
    t["flash"] = [](const fields&, std::string_view, const uiRef&) {};
    t["quit"] = [](const fields&, std::string_view, const uiRef&) {
        killAll();
        // Compares the text, since equal literals need not share an address.
        if (std::strcmp(mode.load(), "service") == 0) quitService();
    };
    t["bus"] = [](const fields&, std::string_view line, const uiRef& u) { broadcast(u, line); };
    t["procs"] = [](const fields& f, std::string_view, const uiRef& u) {
        replyLater(u, field(f, 1), procs());
    };
    t["cwds"] = [](const fields& f, std::string_view, const uiRef& u) {
        replyLater(u, field(f, 1), cwds());
    };
    t["findfile"] = [](const fields& f, std::string_view, const uiRef& u) {
        std::string name = b64decodeLenient(field(f, 2));
        std::string extra = b64decodeLenient(field(f, 6));
        replyLater(u, field(f, 1),
                   findFile(name, parseDecimal(field(f, 3)), parseDecimal(field(f, 4)),
                            field(f, 5) == "1", extra));
    };
    t["spawn"] = cmdSpawn;
    t["write"] = cmdWrite;
    t["resize"] = cmdResize;
    t["attach"] = cmdAttach;
    t["release"] = cmdRelease;
    t["kill"] = cmdKill;
    t["list"] = cmdList;
    return t;
}

}  // namespace

std::map<std::string, commandRow, std::less<>>& commands() {
    // Built once, on first use, even when several tasks arrive together. The transparent
    // comparison lets handle look up a view without making a string.
    static auto table = makeCommands();
    return table;
}

void handle(std::string_view line, const uiRef& u) {
    try {
        auto f = splitTabs(line);
        auto& table = commands();
        auto row = table.find(f[0]);
        // A name without a row is ignored, with no answer.
        if (row != table.end()) row->second(f, line, u);
    } catch (...) {
        // One bad command never ends the reading of the next one.
        try {
            // Sending allocates and can throw too, hence the inner try.
            send(*u, {"error", "-", b64encode("internal error")});
        } catch (...) {
        }
    }
}

std::string optionValue(const std::vector<std::string>& args, std::string_view name) {
    // Adding to i, not subtracting from size(), keeps an empty list from wrapping around.
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == name) return args[i + 1];
    return "";
}
