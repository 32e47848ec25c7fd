#include "queries.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "json.h"
#include "lines.h"

namespace {

// A walk stops expanding processes once a session's list holds this many lines.
constexpr size_t maxLines = 64;

// The byte length of the Unicode white space character at s[i], or 0.
size_t spaceLen(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return i + k < s.size() ? uint8_t(s[i + k]) : 0; };
    uint8_t c = at(0);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // U+0085, U+00A0
    if (c == 0xC2) return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;
    // U+1680
    if (c == 0xE1) return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;
    // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
    if (c == 0xE2) {
        if (at(1) == 0x80) {
            uint8_t d = at(2);
            return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
        }
        return at(1) == 0x81 && at(2) == 0x9F ? 3 : 0;
    }
    // U+3000
    if (c == 0xE3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
    return 0;
}

// Calls f with every piece of text between line feeds.
template <typename F>
void eachLine(std::string_view text, F f) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        f(text.substr(start, end - start));
        start = end + 1;
    }
}

// The modification time of a status record in whole milliseconds since 1970.
std::optional<int64_t> mtimeMsOf(const struct stat& st) {
    timespec t = mtimeOf(st);
    int64_t ms;
    if (__builtin_mul_overflow(int64_t(t.tv_sec), int64_t(1000), &ms) ||
        __builtin_add_overflow(ms, int64_t(t.tv_nsec / 1000000), &ms))
        return std::nullopt;
    return ms;
}

// Whether the entry at path answers the request; links are followed.
bool matches(const std::string& path, int64_t size, int64_t mtimeMs, bool folder) {
    // A path holding a NUL byte names nothing; the system call would see a shorter one.
    if (path.find('\0') != std::string::npos) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    bool isDir = S_ISDIR(st.st_mode);
    if (folder) return isDir;
    if (isDir || int64_t(st.st_size) != size) return false;
    if (mtimeMs <= 0) return true;
    auto m = mtimeMsOf(st);
    int64_t d;
    if (!m || __builtin_sub_overflow(*m, mtimeMs, &d)) return false;
    return d >= -1999 && d <= 1999;
}

}  // namespace

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0, start = 0;
    bool inField = false;
    while (i < line.size()) {
        size_t n = spaceLen(line, i);
        if (n == 0) {
            if (!inField) start = i;
            inField = true;
            i++;
            continue;
        }
        if (inField) out.push_back(line.substr(start, i - start));
        inField = false;
        i += n;
    }
    if (inField) out.push_back(line.substr(start));
    return out;
}

std::string procsFrom(const toolOutput& ps,
                      const std::vector<std::pair<std::string, pid_t>>& sessions) {
    if (!ps.started || !ps.ok) return "{}";
    std::unordered_map<int64_t, std::vector<int64_t>> children;
    std::unordered_map<int64_t, std::string> commandLines;
    eachLine(ps.out, [&](std::string_view line) {
        auto f = splitFields(line);
        if (f.size() < 3) return;
        auto pid = decimalOf(f[0]), ppid = decimalOf(f[1]);
        if (!pid || !ppid || *pid == *ppid) return;
        children[*ppid].push_back(*pid);
        std::string cmd(f[2]);
        for (size_t k = 3; k < f.size(); k++) {
            cmd.push_back(' ');
            cmd.append(f[k]);
        }
        commandLines[*pid] = std::move(cmd);
    });

    std::map<std::string, std::string> result;
    for (const auto& [id, child] : sessions) {
        std::vector<std::string> list;
        std::unordered_set<int64_t> visited;
        std::vector<int64_t> stack{child};
        // The bound is tested only before an expansion, so every new child of
        // the process being expanded is always taken.
        while (!stack.empty() && list.size() < maxLines) {
            int64_t p = stack.back();
            stack.pop_back();
            auto it = children.find(p);
            if (it == children.end()) continue;
            for (int64_t c : it->second) {
                if (!visited.insert(c).second) continue;
                list.push_back(commandLines[c]);
                stack.push_back(c);
            }
        }
        result[id] = jsonStrings(list);
    }
    return jsonObject(result);
}

std::string procs(const sessionPidList& sessions) {
    return procsFrom(runTool("/bin/ps", {"-A", "-o", "pid=,ppid=,args="}), sessions);
}

std::string cwdsFrom(std::string_view lsofOut, const std::map<std::string, std::string>& pidIds) {
    std::map<std::string, std::string> result;
    // Kept as a pointer, not as an id, so a session named "" gets its folder too.
    const std::string* current = nullptr;
    eachLine(lsofOut, [&](std::string_view line) {
        if (line.empty()) return;
        if (line[0] == 'p') {
            auto it = pidIds.find(std::string(line.substr(1)));
            current = it == pidIds.end() ? nullptr : &it->second;
        } else if (line[0] == 'n' && current) {
            result[*current] = jsonQuote(line.substr(1));
        }
    });
    return jsonObject(result);
}

std::string cwds(const sessionPidList& sessions) {
    std::map<std::string, std::string> pidIds;
    std::string list;
    for (auto& [id, pid] : sessions) {
        std::string text = std::to_string(pid);
        if (!pidIds.emplace(text, id).second) continue;
        if (!list.empty()) list.push_back(',');
        list += text;
    }
    if (pidIds.empty()) return "{}";
    struct stat st;
    std::string tool = ::stat("/usr/sbin/lsof", &st) == 0 ? "/usr/sbin/lsof" : "lsof";
    // The exit status is not looked at: lsof fails when any one pid has gone,
    // and what it printed for the others still counts.
    return cwdsFrom(runTool(tool, {"-a", "-d", "cwd", "-p", list, "-Fpn"}).out, pidIds);
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view e = path.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(e);
            continue;
        }
        parts.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k) out.push_back('/');
        out.append(parts[k]);
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    return cleanPath(pathJoin(dir, name));
}

std::string findFile(const std::string& name, int64_t size, int64_t mtimeMs, bool folder,
                     const std::string& extraFolders) {
    const char* h = std::getenv("HOME");
    std::string home = h ? h : "";
    std::vector<std::string> candidates{joinPath(home, "Desktop"), joinPath(home, "Downloads")};
    eachLine(extraFolders, [&](std::string_view line) {
        if (!line.empty()) candidates.emplace_back(line);
    });
    for (const auto& dir : candidates) {
        std::string p = joinPath(dir, name);
        if (matches(p, size, mtimeMs, folder)) return p;
    }
    return "";
}
