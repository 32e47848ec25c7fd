#include "script.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "attach.h"
#include "base64.h"
#include "dump.h"
#include "lines.h"
#include "link.h"
#include "names.h"
#include "screen.h"
#include "tty.h"

namespace {

using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;

// The longest a step waits for the host's answer.
constexpr auto answerWait = 30s;
// What wait asks for: kills and the signal that ended a command told at
// once, and the end offset of the output, to follow from there.
constexpr const char* waitFeatures = "events,richlist,replayend";

int fail(const std::string& why) {
    std::fprintf(stderr, "ostrel: %s\n", why.c_str());
    return 1;
}

// A link and the session list it gave.
struct opened {
    hostLink link;
    sessionList list;
};

// Opens the link, asks for the features named (a host without them ignores
// the request), then for the session list.
result<opened> open(const options& o, const std::string& dataDir, std::string_view features) {
    auto l = openLink(dataDir, o.relay);
    if (!l) return l.error();
    if (!features.empty()) l->send({"features", "f", features});
    auto list = listSessions(*l);
    if (!list) return list.error();
    return opened{std::move(*l), std::move(*list)};
}

// Opens the link and finds the session o.name means (a unique prefix will
// do): its full name goes to name. None when that fails, the reason printed.
std::optional<opened> openSession(const options& o, const std::string& dataDir,
                                  std::string_view features, std::string& name) {
    if (o.relay.empty()) {
        if (std::string why = dataDirProblem(dataDir); !why.empty()) {
            fail("no service can run for " + dataDir + ": " + why);
            return std::nullopt;
        }
        // Nothing runs there: asking would only start a service to find it empty.
        if (!serviceAnnounced(dataDir)) {
            fail(noSessionText(o.name));
            return std::nullopt;
        }
    }
    auto h = open(o, dataDir, features);
    if (!h) {
        fail(h.error().text());
        return std::nullopt;
    }
    if (h->list.mode == "local") {
        fail(localText(dataDir, o.relay));
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (auto& [n, s] : h->list.sessions)
        names.push_back(n);
    auto m = resolveName(names, o.name);
    if (m.name.empty()) {
        fail(m.error);
        return std::nullopt;
    }
    name = m.name;
    return std::move(*h);
}

std::string lostText(const hostLink& l) {
    return l.ended() ? "lost the connection to the host" : "the host did not answer";
}

}  // namespace

// ---- new -d ----

int runCreateDetached(const options& o, const std::string& dataDir) {
    // The host keeps a model of the session's screen, for show and for
    // whoever attaches later.
    auto h = open(o, dataDir, "screen");
    if (!h) return fail(h.error().text());
    std::string shown = shownName(o.name);
    // The relay serves this command alone: the session would end with it.
    if (h->list.mode == "local")
        return fail(localText(dataDir, o.relay) + "; " + shown +
                    " would end with this command, so it is not made");
    if (h->list.sessions.count(o.name))
        return fail("session " + shown + " exists already (attach to it with: ostrel attach " +
                    shown + ")");
    winSize w = ::isatty(STDOUT_FILENO) ? windowSize(STDOUT_FILENO) : winSize{};
    hostLink& l = h->link;
    // The release goes with the spawn in one write: the host runs both
    // before it looks at the new session's terminal, so a command that ends
    // at once ends unowned and keeps its exit code for wait (an owner would
    // be sent it, and the session dropped).
    l.batch();
    sendSpawn(l, o, dataDir, w.cols, w.rows);
    l.send({"release", o.name});
    if (!l.flush()) return fail(lostText(l));
    auto until = clock_::now() + answerWait;
    for (;;) {
        auto line = l.waitLine(until);
        if (!line) return fail(lostText(l) + " (starting " + shown + ")");
        fields f(*line);
        if (f[0] == "error" && (f[1] == o.name || f[1] == "-"))
            return fail("cannot start " + shown + ": " + b64decodeLenient(f[2]));
        if (f[0] == "spawned" && f[1] == o.name) break;
    }
    // Commands run in order: once "list" answers, the session is nobody's.
    auto after = listSessions(l);
    if (!after) return fail(after.error().text());
    return 0;
}

// ---- send ----

std::optional<std::string> keyBytes(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> named[] = {
        {"Enter", "\r"},       {"Tab", "\t"},       {"Escape", "\x1b"},      {"Esc", "\x1b"},
        {"Space", " "},        {"BSpace", "\x7f"},  {"Up", "\x1b[A"},        {"Down", "\x1b[B"},
        {"Right", "\x1b[C"},   {"Left", "\x1b[D"},  {"Home", "\x1b[H"},      {"End", "\x1b[F"},
        {"PageUp", "\x1b[5~"}, {"PgUp", "\x1b[5~"}, {"PageDown", "\x1b[6~"}, {"PgDn", "\x1b[6~"},
        {"Insert", "\x1b[2~"}, {"IC", "\x1b[2~"},   {"Delete", "\x1b[3~"},   {"DC", "\x1b[3~"},
        {"F1", "\x1bOP"},      {"F2", "\x1bOQ"},    {"F3", "\x1bOR"},        {"F4", "\x1bOS"},
        {"F5", "\x1b[15~"},    {"F6", "\x1b[17~"},  {"F7", "\x1b[18~"},      {"F8", "\x1b[19~"},
        {"F9", "\x1b[20~"},    {"F10", "\x1b[21~"}, {"F11", "\x1b[23~"},     {"F12", "\x1b[24~"},
    };
    for (auto& [n, bytes] : named)
        if (n == name) return std::string(bytes);
    if (name == "C-Space") return std::string(1, '\0');
    if (name.size() == 3 && name.substr(0, 2) == "C-") {
        // Control and the key: @ A-Z [ \ ] ^ _ (and a-z) give 0 to 31, ? gives DEL.
        char c = name[2];
        if ((c >= '@' && c <= '_') || (c >= 'a' && c <= 'z')) return std::string(1, char(c & 0x1f));
        if (c == '?') return std::string(1, '\x7f');
    }
    if (name.size() > 2 && name.substr(0, 2) == "M-") {
        // Meta: ESC, then the key, or a single character as it is.
        std::string_view rest = name.substr(2);
        if (auto key = keyBytes(rest)) return "\x1b" + *key;
        auto lead = std::count_if(rest.begin(), rest.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
        });
        if (lead == 1 && (static_cast<unsigned char>(rest[0]) & 0xc0) != 0x80)
            return "\x1b" + std::string(rest);
    }
    return std::nullopt;
}

std::string typedBytes(const std::vector<std::string>& words, bool literal) {
    std::string out;
    for (auto& w : words) {
        auto key = literal ? std::nullopt : keyBytes(w);
        out += key ? *key : w;
    }
    return out;
}

int runSend(const options& o, const std::string& dataDir) {
    std::string name;
    auto h = openSession(o, dataDir, "", name);
    if (!h) return 1;
    // Its terminal is closed: nothing typed would reach anything.
    if (h->list.sessions[name].exited)
        return fail("session " + shownName(name) + " has ended (ostrel wait " + shownName(name) +
                    " gives its exit status)");
    std::string bytes = typedBytes(o.argv, o.literal);
    // In pieces of a replay line's size: no line to the host grows large.
    constexpr size_t piece = 48 << 10;
    for (size_t i = 0; i < bytes.size(); i += piece)
        if (!h->link.send({"write", name, b64encode(std::string_view(bytes).substr(i, piece))}))
            return fail(lostText(h->link));
    // Once "list" answers, the host has taken every write before it.
    auto after = listSessions(h->link);
    if (!after) return fail(after.error().text());
    return 0;
}

// ---- show ----

int runShow(const options& o, const std::string& dataDir) {
    std::string name;
    auto h = openSession(o, dataDir, "richlist,replayend", name);
    if (!h) return 1;
    std::string shown = shownName(name);
    const sessionInfo& info = h->list.sessions[name];
    size_t lines = o.history.value_or(0);
    hostLink& l = h->link;
    // Following leaves the session to its owner. A host with models sends
    // the screen, then the output since; one without sends what its ring
    // holds, which goes into a model of the session's size here. The end of
    // the replay is told by "replayed", or else by the answer to the "list"
    // sent after it.
    l.send({"follow", name, "", "0", "screen", std::to_string(lines)});
    std::string marker = l.ask("list");
    std::optional<screenModel> model;
    auto until = clock_::now() + answerWait;
    for (bool done = false; !done;) {
        auto line = l.waitLine(until);
        if (!line) return fail(lostText(l) + " (showing " + shown + ")");
        fields f(*line);
        if (f[0] == "reply" && f[1] == marker) break;
        if (f[1] != name) continue;
        if (f[0] == "screen") {
            model.emplace(int(parseDecimal(f[2])), int(parseDecimal(f[3])), scrollbackLimit);
            if (auto bytes = b64decode(f[4])) model->feed(*bytes);
        } else if (f[0] == "data") {
            if (!model)
                model.emplace(info.cols > 0 ? int(info.cols) : 80,
                              info.rows > 0 ? int(info.rows) : 24, scrollbackLimit);
            if (auto bytes = b64decode(f[2])) model->feed(*bytes);
        } else if (f[0] == "replayed") {
            done = true;
        } else if (f[0] == "noattach") {
            return fail(noSessionText(name));
        } else if (f[0] == "detached") {
            return fail("session " + shown + " was killed");
        }
    }
    l.send({"unfollow", name});
    if (!model)
        model.emplace(info.cols > 0 ? int(info.cols) : 80, info.rows > 0 ? int(info.rows) : 24);
    std::string text = screenText(model->state(), lines, o.escapes);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// ---- wait ----

namespace {

// Follows the session from the end of its output: only its end matters.
void followEnd(hostLink& l, const std::string& name, const sessionInfo& s) {
    l.send({"follow", name, s.gen, std::to_string(s.end)});
}

// After the link was lost: a new one, following the session again, within
// retryFor; the reason when there is none.
// A session that ended meanwhile gives the signal that ended it.
std::string resume(const options& o, const std::string& dataDir, const std::string& name,
                   const std::string& gen, hostLink& l, int64_t& signal) {
    int st = l.finish();
    std::string shown = shownName(name);
    std::string why =
        (o.relay.empty() ? "ostrel-host" : std::string("the relay")) + " ended, " + statusText(st);
    auto giveUp = clock_::now() + retryFor;
    auto pause = clock_::duration(firstRetry);
    for (;;) {
        // A service that quits takes its sessions along.
        if (o.relay.empty() && !serviceAnnounced(dataDir)) return shown + " ended with the service";
        if (clock_::now() + pause > giveUp)
            return "lost the connection to the host and could not reconnect in " +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::seconds>(retryFor).count()) +
                   " s (" + why + ")";
        std::this_thread::sleep_for(pause);
        pause = std::min<clock_::duration>(pause * 2, longestRetry);
        auto h = open(o, dataDir, waitFeatures);
        if (!h) {
            why = h.error().text();
            continue;
        }
        if (h->list.mode == "local") return localText(dataDir, o.relay);
        auto it = h->list.sessions.find(name);
        if (it == h->list.sessions.end() || it->second.gen != gen)
            return "session " + shown + " ended while the connection was lost";
        if (it->second.exited) signal = it->second.signal;
        l = std::move(h->link);
        followEnd(l, name, it->second);
        return "";
    }
}

// Removes a session that ended unowned: its exit waits in the table for an
// owner, and its name stays taken until it goes. One that is not there any
// more (an owner took its exit) or was made again is left alone.
void collect(hostLink& l, const std::string& name, const std::string& gen) {
    auto list = listSessions(l);
    if (!list) return;
    auto it = list->sessions.find(name);
    if (it == list->sessions.end() || it->second.gen != gen || !it->second.exited) return;
    l.send({"kill", name});
    // Once "list" answers, the kill is done.
    (void)listSessions(l);
}

}  // namespace

int runWait(const options& o, const std::string& dataDir) {
    std::string name;
    auto h = openSession(o, dataDir, waitFeatures, name);
    if (!h) return 1;
    std::string shown = shownName(name);
    options self = o;
    self.name = name;
    if (envOr("OSTREL_SESSION") == sessionTag(self, dataDir))
        return fail("already inside session " + shown + ": it cannot end while this waits");
    hostLink l = std::move(h->link);
    const sessionInfo info = h->list.sessions[name];
    std::string gen = info.gen;
    // The signal that ended the command: from the list for a session that
    // has ended, else from the "ended" event, which comes before "exit".
    int64_t signal = info.exited ? info.signal : 0;
    followEnd(l, name, info);
    for (;;) {
        auto line = l.waitLine(clock_::now() + 1h);
        if (!line) {
            if (!l.ended()) continue;
            if (auto why = resume(o, dataDir, name, gen, l, signal); !why.empty()) return fail(why);
            continue;
        }
        fields f(*line);
        if (f[0] == "event") {
            if (f[1] == "quit") return fail(shown + " ended with the service");
            if (f[1] == "killed" && f[2] == name) return fail("session " + shown + " was killed");
            if (f[1] == "ended" && f[2] == name) signal = parseDecimal(f[4]);
            continue;
        }
        if (f[1] != name) continue;
        if (f[0] == "detached") return fail("session " + shown + " was killed");
        if (f[0] == "noattach") return fail("session " + shown + " is gone");
        if (f[0] == "exit") {
            int64_t code = parseDecimal(f[2]);
            collect(l, name, gen);
            l.finish();
            if (code >= 0) return int(code & 0xff);
            return signal > 0 ? int(128 + signal) : 255;
        }
    }
}
