#include "commands.h"

#include <algorithm>

#include "base64.h"
#include "json.h"
#include "net.h"
#include "queries.h"
#include "session.h"

std::atomic<const char*> mode{"local"};

namespace {
serviceHooks hooks;  // written before any front end is served, then only read
}  // namespace

void setServiceHooks(serviceHooks h) {
    hooks = h;
}

// ---- the dispatcher ----

namespace {

using fields = std::vector<std::string_view>;

std::string_view field(const fields& f, size_t i) {
    return i < f.size() ? f[i] : std::string_view();
}

void cmdSpawn(const fields& f, std::string_view, const uiRef& u) {
    std::string id(field(f, 1));
    // Whatever else happens, the id no longer names the earlier session.
    if (auto old = sessionTake(id)) sessionKill(old);
    int64_t cols = parseDecimal(field(f, 2)), rows = parseDecimal(field(f, 3));
    auto args = jsonStringList(b64decodeLenient(field(f, 4)));
    if (!args || args->empty()) {
        uiSend(*u, {"error", id, b64encode("bad command")});
        return;
    }
    startTicket ticket;
    if (!ticket) {
        uiSend(*u, {"error", id, b64encode("host is ending")});
        return;
    }
    std::string folder = b64decodeLenient(field(f, 5));
    std::string env = b64decodeLenient(field(f, 6));
    auto s = sessionStart(id, *args, folder, env, cols, rows);
    if (!s) {
        uiSend(*u, {"error", id, b64encode(s.error().text())});
        return;
    }
    sessionRef sess = s.value();
    {
        // "spawned" is queued before the session's task may queue output.
        std::lock_guard g(sess->lock);
        sess->owner = u;
        uiQueue(*u, {"spawned", id, std::to_string(sess->pid), sess->gen});
    }
    // A concurrent spawn of the same id may have stored its session meanwhile;
    // the later store wins and the displaced one is ended, never left unreachable.
    if (auto displaced = sessionStore(sess)) sessionKill(displaced);
    sessionRun(*sess);
    uiFlush(*u);
}

void cmdWrite(const fields& f, std::string_view, const uiRef& u) {
    auto s = sessionFind(field(f, 1));
    if (!s) return;
    auto bytes = b64decode(field(f, 2));
    if (!bytes || bytes->empty()) return;
    // Waits while the child is far behind; gives up when this front end is gone.
    s->pty->write(*bytes, [&] { return uiFailed(*u) || (u->in >= 0 && inputGone(u->in)); });
}

void cmdResize(const fields& f, std::string_view, const uiRef&) {
    auto s = sessionFind(field(f, 1));
    if (!s) return;
    int64_t cols = parseDecimal(field(f, 2)), rows = parseDecimal(field(f, 3));
    if (cols < 2 || rows < 2) return;
    s->pty->resize(uint16_t(rows), uint16_t(cols));
}

void cmdAttach(const fields& f, std::string_view, const uiRef& u) {
    auto s = sessionFind(field(f, 1));
    uiRef previous;
    bool attached = false;
    if (s) {
        // The ring, the owner change and the replay are queued under the
        // session lock, the same lock under which the task records and queues
        // live output: the new owner sees the stream continue exactly where
        // the replay ends.
        std::lock_guard g(s->lock);
        // The session may have ended and left the table, or been killed or
        // replaced, since it was looked up: then there is nothing to attach,
        // and its end has gone, or goes, to the front end it belonged to.
        attached = sessionIsCurrent(*s);
        if (attached) {
            int64_t offset = field(f, 2) == s->gen ? parseDecimal(field(f, 3)) : 0;
            // Encoded straight from the ring: a replay allocates its lines only.
            ringSpan bytes = spanSince(s->out, offset);
            previous = std::exchange(s->owner, u);
            if (previous == u) previous.reset();
            if (previous) uiQueue(*previous, {"detached", s->id});
            uiQueue(*u, {"attached", s->id, std::to_string(s->pid), s->gen,
                         std::to_string(bytes.from)});
            constexpr size_t piece = 49152;
            std::string scratch;
            for (size_t i = 0; i < bytes.size(); i += piece) {
                size_t n = std::min(piece, bytes.size() - i);
                uiQueueLine(*u, uiDataLine(s->id, pieceOf(bytes, i, n, scratch)));
            }
            if (s->exitCode) {
                sessionDropIfCurrent(*s);
                uiQueue(*u, {"exit", s->id, std::to_string(*s->exitCode)});
            }
        }
    }
    if (!attached) {
        uiSend(*u, {"noattach", field(f, 1)});
        return;
    }
    if (previous) uiFlush(*previous);
    uiFlush(*u);
}

void cmdRelease(const fields& f, std::string_view, const uiRef& u) {
    auto s = sessionFind(field(f, 1));
    if (!s) return;
    std::lock_guard g(s->lock);
    if (s->owner == u) s->owner.reset();
}

void cmdKill(const fields& f, std::string_view, const uiRef&) {
    if (auto s = sessionTake(field(f, 1))) sessionKill(s);
}

void cmdList(const fields& f, std::string_view, const uiRef& u) {
    std::string out = "{\"mode\":" + jsonQuote(mode.load()) + ",\"sessions\":{";
    bool first = true;
    // The table is ordered by id as JSON maps are written, so members are
    // appended as they come.
    for (auto& [id, s] : sessionSnapshot()) {
        bool exited, owned;
        {
            std::lock_guard g(s->lock);
            exited = s->exitCode.has_value();
            owned = s->owner && s->owner != u;
        }
        if (!first) out.push_back(',');
        first = false;
        jsonString(out, id);
        out += ":{\"gen\":";
        jsonString(out, s->gen);
        out += ",\"pid\":" + std::to_string(s->pid) + ",\"exited\":" + (exited ? "true" : "false") +
               ",\"owned\":" + (owned ? "true" : "false") + "}";
    }
    out += "}}";
    uiReply(*u, field(f, 1), out);
}

std::map<std::string, commandRow, std::less<>> makeCommands() {
    std::map<std::string, commandRow, std::less<>> t;
    t["init"] = [](const fields& f, std::string_view, const uiRef& u) {
        uiReply(*u, field(f, 1), "ok");
    };
    t["wstate"] = [](const fields& f, std::string_view, const uiRef& u) {
        uiReply(*u, field(f, 1), "");
    };
    t["wset"] = [](const fields&, std::string_view, const uiRef&) {};
    t["flash"] = [](const fields&, std::string_view, const uiRef&) {};
    t["quit"] = [](const fields&, std::string_view, const uiRef&) {
        if (hooks.quit) hooks.quit();
        killAll();
    };
    t["bus"] = [](const fields&, std::string_view line, const uiRef& u) {
        if (hooks.broadcast) hooks.broadcast(u, line);
    };
    t["procs"] = [](const fields& f, std::string_view, const uiRef& u) {
        uiReply(*u, field(f, 1), procs());
    };
    t["cwds"] = [](const fields& f, std::string_view, const uiRef& u) {
        uiReply(*u, field(f, 1), cwds());
    };
    t["findfile"] = [](const fields& f, std::string_view, const uiRef& u) {
        std::string name = b64decodeLenient(field(f, 2));
        std::string extra = b64decodeLenient(field(f, 6));
        uiReply(*u, field(f, 1),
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
    static auto table = makeCommands();
    return table;
}

void handle(std::string_view line, const uiRef& u) {
    try {
        auto f = splitTabs(line);
        auto& table = commands();
        auto row = table.find(f[0]);
        if (row != table.end()) row->second(f, line, u);
    } catch (...) {
        // One bad command never ends the reading of the next one.
        try {
            uiSend(*u, {"error", "-", b64encode("internal error")});
        } catch (...) {
        }
    }
}
