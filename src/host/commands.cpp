#include "commands.h"

#include <algorithm>
#include <iterator>
#include <variant>
#include <vector>

#include "base64.h"
#include "json.h"
#include "lines.h"
#include "net.h"
#include "proc.h"
#include "pty.h"
#include "queries.h"
#include "screen.h"
#include "session.h"
#include "table.h"
#include "viewers.h"

namespace {

using fields = std::vector<std::string_view>;

std::string_view field(const fields& f, size_t i) {
    return i < f.size() ? f[i] : std::string_view();
}

// ---- the commands that need nothing but the host ----

void cmdInit(host&, const fields& f, const frontRef& u) {
    uiReply(*u->out, field(f, 1), "ok");
}

void cmdWstate(host&, const fields& f, const frontRef& u) {
    uiReply(*u->out, field(f, 1), "");
}

// "wset" and "flash": accepted and ignored.
void cmdIgnored(host&, const fields&, const frontRef&) {}

void cmdQuit(host& h, const fields&, const frontRef&) {
    if (h.hooks.quit)
        h.hooks.quit();
    else
        killAll(h);
}

void cmdUpgrade(host& h, const fields& f, const frontRef& u) {
    std::string program = b64decodeLenient(field(f, 2));
    if (h.hooks.upgrade)
        h.hooks.upgrade(u, field(f, 1), std::move(program));
    else
        uiReply(*u->out, field(f, 1),
                R"({"ok":false,"reason":"only the service can be upgraded"})");
}

// Kills a session taken out of the table and tells whoever asked.
void killTaken(const sessionRef& s) {
    sessionEvent(*s->h, {"killed", s->id});
    viewersGone(s);
    sessionKill(s);
}

void cmdSpawn(host& h, const fields& f, const frontRef& u) {
    std::string id(field(f, 1));
    // Whatever else happens, the id no longer names the earlier session.
    if (auto old = sessionTake(h, id)) killTaken(old);
    int64_t cols = parseDecimal(field(f, 2)), rows = parseDecimal(field(f, 3));
    auto args = jsonStringList(b64decodeLenient(field(f, 4)));
    if (!args || args->empty()) {
        uiSend(*u->out, {"error", id, b64encode("bad command")});
        return;
    }
    std::string folder = b64decodeLenient(field(f, 5));
    std::string env = b64decodeLenient(field(f, 6));
    auto s = sessionStart(h, id, *args, folder, env, cols, rows);
    if (!s) {
        uiSend(*u->out, {"error", id, b64encode(s.error().text())});
        return;
    }
    sessionRef sess = s.value();
    viewersAdd(*sess, u, viewerRole::owner);
    markOwner(*sess);
    if (u->features & featScreen) sessionKeepScreen(sess);
    uiSend(*u->out, {"spawned", id, std::to_string(sess->pid), sess->gen});
    sessionEvent(h, {"created", id, std::to_string(sess->pid), sess->gen,
                     std::to_string(sess->cols), std::to_string(sess->rows)});
    sessionStore(sess);
    sessionRun(sess);
}

// What a front end that asked for the rich list learns of a session beyond
// the base members.
void richMembers(std::string& out, const session& s) {
    out += ",\"cols\":" + std::to_string(s.cols) + ",\"rows\":" + std::to_string(s.rows) +
           ",\"argv\":[";
    for (size_t i = 0; i < s.argv.size(); i++) {
        if (i) out.push_back(',');
        jsonString(out, s.argv[i]);
    }
    out += "],\"folder\":";
    jsonString(out, s.folder);
    out +=
        ",\"created\":" + std::to_string(s.createdMs) + ",\"end\":" + std::to_string(s.out->total);
    // The program in front: the leader of the terminal's foreground group.
    if (pid_t fg = s.pty.valid() ? foregroundGroup(s.pty.get()) : -1; fg > 0) {
        out += ",\"foreground\":{\"pid\":" + std::to_string(fg) + ",\"name\":";
        jsonString(out, processName(fg));
        out += "}";
    }
    if (s.screen) {
        out += ",\"title\":";
        jsonString(out, mirrorTitle(*s.screen));
    }
    if (s.exitCode)
        out += ",\"exitCode\":" + std::to_string(*s.exitCode) +
               ",\"signal\":" + std::to_string(s.exitSignal);
}

void cmdList(host& h, const fields& f, const frontRef& u) {
    std::string out = "{\"mode\":" + jsonQuote(h.mode) + ",\"sessions\":{";
    bool first = true;
    // The table is ordered by id as JSON maps are written, so members are
    // appended as they come.
    for (auto& [id, s] : h.sessions) {
        bool exited = s->exitCode.has_value();
        bool owned = sessionOwner(*s) && sessionOwner(*s) != u;
        if (!first) out.push_back(',');
        first = false;
        jsonString(out, id);
        out += ":{\"gen\":";
        jsonString(out, s->gen);
        out += ",\"pid\":" + std::to_string(s->pid) + ",\"exited\":" + (exited ? "true" : "false") +
               ",\"owned\":" + (owned ? "true" : "false");
        if (u->features & featRichList) richMembers(out, *s);
        out += "}";
    }
    out += "}}";
    uiReply(*u->out, field(f, 1), out);
}

// The features a front end may ask for, by name.
constexpr std::pair<const char*, unsigned> featureNames[] = {{"events", featEvents},
                                                             {"replayend", featReplayEnd},
                                                             {"richlist", featRichList},
                                                             {"screen", featScreen},
                                                             {"screenpace", featScreenPace}};

// "features", id, names separated by commas: the front end receives from now
// on what it names and nothing else beyond the base protocol.
void cmdFeatures(host& h, const fields& f, const frontRef& u) {
    unsigned on = 0;
    for (auto name : splitOn(field(f, 2), ','))
        for (auto& [n, bit] : featureNames)
            if (name == n) on |= bit;
    bool paced = on & featScreenPace, wasPaced = u->features & featScreenPace;
    u->features = on;
    if (on & featEvents) sessionListen(h, u);
    // What is on its way (the system's buffer, the line being written)
    // counts against the lag of the latest screen too: little of it for a
    // front end paced by screen, as much as for any other once it no longer is.
    if (paced != wasPaced) {
        u->out->pieceBytes = paced ? 1536 : 0;
        if (u->out->isSocket) limitSendBuffer(u->out->out, paced ? 2 << 10 : connectionBuffer);
        viewersPacingChanged(h, u);
    }
    std::string have, chosen;
    for (auto& [n, bit] : featureNames) {
        have += (have.empty() ? "" : ",") + jsonQuote(n);
        if (on & bit) chosen += (chosen.empty() ? "" : ",") + jsonQuote(n);
    }
    uiReply(*u->out, field(f, 1), "{\"have\":[" + have + "],\"on\":[" + chosen + "]}");
}

// Runs a query that may block on a worker and sends its reply from the loop,
// so that nothing else this front end sends waits behind it.
void replyLater(host& h, const frontRef& u, std::string_view id,
                std::function<std::string()> answer) {
    std::weak_ptr<frontEnd> to = u;
    h.loop.work([to, id = std::string(id), answer = std::move(answer)] {
        std::string text = answer();
        return std::function<void()>([to, id, text = std::move(text)] {
            if (auto u = to.lock()) uiReply(*u->out, id, text);
        });
    });
}

void cmdProcs(host& h, const fields& f, const frontRef& u) {
    replyLater(h, u, field(f, 1), [pids = sessionPids(h)] { return procs(pids); });
}

void cmdCwds(host& h, const fields& f, const frontRef& u) {
    // With the rich list on: the folder of the program in front (an editor
    // that changed folder under a shell), as a tab would show it.
    auto pids = sessionPids(h, u->features & featRichList);
    replyLater(h, u, field(f, 1), [pids] { return cwds(pids); });
}

void cmdFindfile(host& h, const fields& f, const frontRef& u) {
    std::string name = b64decodeLenient(field(f, 2));
    std::string extra = b64decodeLenient(field(f, 6));
    int64_t size = parseDecimal(field(f, 3)), mtime = parseDecimal(field(f, 4));
    bool folder = field(f, 5) == "1";
    replyLater(h, u, field(f, 1), [=] { return findFile(name, size, mtime, folder, extra); });
}

// ---- the command that needs its whole line ----

void cmdBus(host& h, std::string_view line, const frontRef& u) {
    if (h.hooks.broadcast) h.hooks.broadcast(u, line);
}

// ---- the commands on the session their first field names ----

void cmdWrite(const sessionRef& s, const fields& f, const frontRef& u) {
    auto bytes = b64decode(field(f, 2));
    if (!bytes || bytes->empty()) return;
    sessionWrite(s, *bytes, u);
}

void cmdResize(const sessionRef& s, const fields& f, const frontRef&) {
    int64_t cols = parseDecimal(field(f, 2)), rows = parseDecimal(field(f, 3));
    if (cols < 2 || rows < 2) return;
    sessionResize(s, uint16_t(rows), uint16_t(cols));
}

// With "screen" as the fifth field of attach or follow: the lines of
// scrollback wanted, from the sixth field (all that is kept when absent).
std::optional<size_t> screenLines(const fields& f) {
    if (field(f, 4) != "screen") return std::nullopt;
    int64_t lines = f.size() > 5 ? parseDecimal(field(f, 5)) : int64_t(scrollbackLimit);
    return size_t(std::max<int64_t>(lines, 0));
}

void cmdAttach(const sessionRef& s, const fields& f, const frontRef& u) {
    // "screen" as a fifth field, with the screen feature on: a repaint
    // instead of the raw replay.
    if (auto lines = screenLines(f); lines && (u->features & featScreen)) {
        sessionJoin(s, u, viewerRole::owner, 0, lines);
        return;
    }
    sessionJoin(s, u, viewerRole::owner, field(f, 2) == s->gen ? parseDecimal(field(f, 3)) : 0);
}

// "follow", id, generation tag, offset, and optionally "screen" and the lines
// of scrollback: the output of a session owned by someone else, from offset
// (0 unless the tag matches) or by screen, then live.
void cmdFollow(const sessionRef& s, const fields& f, const frontRef& u) {
    sessionJoin(s, u, viewerRole::follower, field(f, 2) == s->gen ? parseDecimal(field(f, 3)) : 0,
                screenLines(f));
}

void cmdUnfollow(const sessionRef& s, const fields&, const frontRef& u) {
    sessionLeave(s, u, viewerRole::follower);
}

void cmdRelease(const sessionRef& s, const fields&, const frontRef& u) {
    sessionLeave(s, u, viewerRole::owner);
}

void cmdKill(const sessionRef& s, const fields&, const frontRef&) {
    sessionTake(*s->h, s->id);
    killTaken(s);
}

// ---- the table ----

// A row's function, by what it needs besides the fields and the sender: the
// host; the host and the whole line; or the session its first field names,
// which the dispatcher finds.
using onHost = void (*)(host& h, const fields& f, const frontRef& u);
using onLine = void (*)(host& h, std::string_view line, const frontRef& u);
using onSession = void (*)(const sessionRef& s, const fields& f, const frontRef& u);

// What a command on a session answers when its first field names none.
enum class noSession { silent, noattach };

struct commandRow {
    std::string_view name;
    std::variant<onHost, onLine, onSession> run;
    noSession missing = noSession::silent;
};

// Sorted by name, for the lookup.
constexpr commandRow rows[] = {
    {"attach", cmdAttach, noSession::noattach},
    {"bus", cmdBus},
    {"cwds", cmdCwds},
    {"features", cmdFeatures},
    {"findfile", cmdFindfile},
    {"flash", cmdIgnored},
    {"follow", cmdFollow, noSession::noattach},
    {"init", cmdInit},
    {"kill", cmdKill},
    {"list", cmdList},
    {"procs", cmdProcs},
    {"quit", cmdQuit},
    {"release", cmdRelease},
    {"resize", cmdResize},
    {"spawn", cmdSpawn},
    {"unfollow", cmdUnfollow},
    {"upgrade", cmdUpgrade},
    {"write", cmdWrite},
    {"wset", cmdIgnored},
    {"wstate", cmdWstate},
};

// Each name once, in order.
static_assert(std::adjacent_find(std::begin(rows), std::end(rows), [](auto& a, auto& b) {
                  return a.name >= b.name;
              }) == std::end(rows));

const commandRow* rowNamed(std::string_view name) {
    auto it = std::lower_bound(std::begin(rows), std::end(rows), name,
                               [](const commandRow& r, std::string_view n) { return r.name < n; });
    return it != std::end(rows) && it->name == name ? it : nullptr;
}

void run(const commandRow& row, host& h, std::string_view line, const fields& f,
         const frontRef& u) {
    if (auto fn = std::get_if<onHost>(&row.run)) return (*fn)(h, f, u);
    if (auto fn = std::get_if<onLine>(&row.run)) return (*fn)(h, line, u);
    if (auto s = sessionFind(h, field(f, 1))) return std::get<onSession>(row.run)(s, f, u);
    if (row.missing == noSession::noattach) uiSend(*u->out, {"noattach", field(f, 1)});
}

}  // namespace

void handle(host& h, std::string_view line, const frontRef& u) {
    try {
        auto f = splitTabs(line);
        if (auto row = rowNamed(f[0])) run(*row, h, line, f, u);
    } catch (...) {
        // One bad command never ends the reading of the next one.
        try {
            uiSend(*u->out, {"error", "-", b64encode("internal error")});
        } catch (...) {
        }
    }
}
