#include "manage.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <cstdio>
#include <iostream>

#include "json.h"
#include "launch.h"
#include "names.h"
#include "proc.h"
#include "protocol.h"

namespace {

using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;

int fail(const std::string& why) {
    std::fprintf(stderr, "ostrel: %s\n", why.c_str());
    return 1;
}

// Whether nothing runs for the local data directory: no discovery file, so
// asking would only start a service to find it empty.
bool noService(const options& o, const std::string& dataDir) {
    return o.relay.empty() && !serviceAnnounced(dataDir);
}

// Why no service can run for the local data directory, reported (status 1);
// none when one can.
std::optional<int> unusable(const options& o, const std::string& dataDir) {
    if (!o.relay.empty()) return std::nullopt;
    std::string why = dataDirProblem(dataDir);
    if (why.empty()) return std::nullopt;
    return fail("no service can run for " + dataDir + ": " + why);
}

// A link and its session list, or the failure already reported (status 1).
struct opened {
    std::optional<hostLink> link;
    sessionList list;
};
// rich: ask for the rich list first (a host without it ignores the request).
std::optional<opened> openAndList(const options& o, const std::string& dataDir, bool rich = false) {
    auto l = openLink(dataDir, o.relay);
    if (!l) {
        fail(l.error().text());
        return std::nullopt;
    }
    if (rich) l->send({"features", "rich", "richlist"});
    auto list = listSessions(*l);
    if (!list) {
        fail(list.error().text());
        return std::nullopt;
    }
    if (list->mode == "local") {
        fail(localText(dataDir, o.relay));
        return std::nullopt;
    }
    opened out;
    out.list = std::move(*list);
    out.link.emplace(std::move(*l));
    return out;
}

// A JSON reply as a map of session name to value.
template <typename T>
std::map<std::string, T> jsonMap(const std::optional<std::string>& text) {
    std::map<std::string, T> out;
    if (!text) return out;
    auto j = jsonParse(*text);
    if (!j || !j->is_object()) return out;
    for (auto& [k, v] : j->items()) {
        try {
            out[k] = v.template get<T>();
        } catch (const nlohmann::json::exception&) {
        }
    }
    return out;
}

}  // namespace

namespace {

// How long ago, in the largest whole unit: 42s, 5m, 3h, 2d.
std::string ageText(int64_t ms) {
    int64_t s = std::max<int64_t>(0, ms / 1000);
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    if (s < 48 * 3600) return std::to_string(s / 3600) + "h";
    return std::to_string(s / 86400) + "d";
}

std::string stateText(const sessionInfo& s) {
    if (!s.exited) return "running";
    if (s.signal > 0) return "signal " + std::to_string(s.signal);
    return s.exitCode ? "exited " + std::to_string(*s.exitCode) : "exited";
}

}  // namespace

std::vector<std::vector<std::string>> sessionRows(
    const sessionList& list, const std::map<std::string, std::vector<std::string>>& procs,
    const std::map<std::string, std::string>& cwds, int64_t nowMs) {
    std::vector<std::vector<std::string>> rows{
        {"NAME", "PID", "STATE", "ATTACHED", "SIZE", "AGE", "FOLDER", "RUNNING"}};
    for (auto& [name, s] : list.sessions) {
        std::string folder = "-", running = "-";
        if (auto c = cwds.find(name); c != cwds.end() && !s.exited) folder = c->second;
        // The first command below the session's own is the one it waits
        // for, as a shell waits for the program in front; without one, the
        // command the session was started with.
        if (auto p = procs.find(name); p != procs.end() && !p->second.empty() && !s.exited) {
            running = p->second.front();
        } else if (!s.argv.empty()) {
            running.clear();
            for (auto& a : s.argv)
                running += (running.empty() ? "" : " ") + a;
        }
        std::string size = s.cols > 0 ? std::to_string(s.cols) + "x" + std::to_string(s.rows) : "-";
        std::string age = s.createdMs > 0 ? ageText(nowMs - s.createdMs) : "-";
        // Folders and command lines come from programs too: shown as safely as names.
        rows.push_back({shownName(name), std::to_string(s.pid), stateText(s),
                        s.owned ? "yes" : "no", size, age, shownName(folder), shownName(running)});
    }
    return rows;
}

std::string formatTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (auto& r : rows)
        for (size_t i = 0; i < r.size(); i++) {
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], shownWidth(r[i]));
        }
    std::string out;
    for (auto& r : rows) {
        for (size_t i = 0; i < r.size(); i++) {
            out += r[i];
            if (i + 1 < r.size()) out += std::string(width[i] - shownWidth(r[i]) + 2, ' ');
        }
        out += '\n';
    }
    return out;
}

int runList(const options& o, const std::string& dataDir) {
    if (auto bad = unusable(o, dataDir)) return *bad;
    if (noService(o, dataDir)) {
        if (!o.namesOnly) std::printf("no sessions\n");
        return 0;
    }
    auto h = openAndList(o, dataDir, !o.namesOnly);
    if (!h) return 1;
    if (o.namesOnly) {
        for (auto& [name, s] : h->list.sessions)
            std::printf("%s\n", shownName(name).c_str());
        return 0;
    }
    if (h->list.sessions.empty()) {
        std::printf("no sessions\n");
        return 0;
    }
    auto until = clock_::now() + 15s;
    auto procs = jsonMap<std::vector<std::string>>(h->link->request("procs", until));
    auto cwds = jsonMap<std::string>(h->link->request("cwds", until));
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::string table = formatTable(sessionRows(h->list, procs, cwds, now));
    std::fwrite(table.data(), 1, table.size(), stdout);
    return 0;
}

int runKill(const options& o, const std::string& dataDir) {
    if (auto bad = unusable(o, dataDir)) return *bad;
    if (noService(o, dataDir)) return fail(noSessionText(o.name));
    auto h = openAndList(o, dataDir);
    if (!h) return 1;
    std::vector<std::string> names;
    for (auto& [name, s] : h->list.sessions)
        names.push_back(name);
    auto found = resolveName(names, o.name);
    if (found.name.empty()) return fail(found.error);
    const std::string& name = found.name;
    h->link->send({"kill", name});
    // Commands run in order: once "list" answers, the kill has been done.
    auto after = listSessions(*h->link);
    if (!after) return fail(after.error().text());
    if (auto it = after->sessions.find(name);
        it != after->sessions.end() && it->second.gen == h->list.sessions[name].gen)
        return fail("session " + shownName(name) + " is still there");
    return 0;
}

int runQuit(const options& o, const std::string& dataDir) {
    if (auto bad = unusable(o, dataDir)) return *bad;
    if (noService(o, dataDir)) {
        std::printf("no service running\n");
        return 0;
    }
    auto h = openAndList(o, dataDir);
    if (!h) return 1;
    if (!o.yes) {
        if (!::isatty(STDIN_FILENO))
            return fail("quit asks first; answer with -y when not on a terminal");
        size_t n = h->list.sessions.size();
        std::printf("End the service and its %zu session%s? [y/N] ", n, n == 1 ? "" : "s");
        std::fflush(stdout);
        std::string answer;
        std::getline(std::cin, answer);
        if (answer != "y" && answer != "Y" && answer != "yes") {
            std::printf("nothing ended\n");
            return 0;
        }
    }
    h->link->send({"quit"});
    // The service closes every connection as it ends, and the relay with it.
    while (h->link->waitLine(clock_::now() + 10s)) {
    }
    if (!h->link->ended()) return fail("the service did not end");
    return 0;
}

int runUpgrade(const options& o, const std::string& dataDir) {
    if (!o.relay.empty())
        return fail("upgrade runs on the machine of the service: run ostrel upgrade there");
    if (auto bad = unusable(o, dataDir)) return *bad;
    if (noService(o, dataDir)) {
        std::printf("no service running\n");
        return 0;
    }
    auto host = hostProgram();
    if (!host) return fail("ostrel-host not found beside ostrel or on PATH");
    // The host asks the service and prints what happened.
    std::vector<std::string> argv{*host, "--upgrade", dataDir};
    auto av = cstrings(argv);
    ::execv(host->c_str(), av.data());
    return fail(*host + ": " + std::strerror(errno));
}

std::string versionText() {
    std::string out = std::string("ostrel 1.0 (protocol ") + protocolVersion + ", build " +
                      buildIdentity() + ")\n";
    if (auto host = hostProgram())
        return out + "ostrel-host " + *host + " (build " + buildOfProgram(*host).build + ")\n";
    return out + "ostrel-host: not found beside ostrel or on PATH\n";
}
