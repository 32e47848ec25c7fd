#include "testkit/discovery.h"

#include <signal.h>

#include <cctype>
#include <cstdlib>

#include "testkit/files.h"
#include "testkit/procfs.h"

namespace kit {

namespace {

// A reader of one flat JSON object, moving through the text.
struct scanner {
    std::string_view s;

    void space() {
        while (!s.empty() && std::isspace(uint8_t(s[0])))
            s.remove_prefix(1);
    }
    // On a mismatch only white space is consumed, so the caller can try another character next.
    bool take(char c) {
        space();
        if (s.empty() || s[0] != c) return false;
        s.remove_prefix(1);
        return true;
    }
    // A string value with its escapes resolved (\uXXXX kept as written).
    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (!s.empty()) {
            char c = s[0];
            s.remove_prefix(1);
            if (c == '"') return out;
            // The character after a backslash is added without being examined, so an escaped quote
            // does not end the string.
            if (c == '\\' && !s.empty()) {
                c = s[0];
                s.remove_prefix(1);
            }
            out += c;
        }
        return std::nullopt;
    }
    // A number, true, false or null: its text.
    std::optional<std::string_view> scalar() {
        space();
        size_t n = 0;
        while (n < s.size() &&
               (std::isalnum(uint8_t(s[n])) || s[n] == '-' || s[n] == '+' || s[n] == '.'))
            n++;
        // A nested object or array ends up here, since '{' and '[' are not scalar characters, and
        // makes the whole parse fail.
        if (n == 0) return std::nullopt;
        auto v = s.substr(0, n);
        s.remove_prefix(n);
        return v;
    }
};

// The value of an integer text, or none.
std::optional<long> integer(std::string_view v) {
    // strtol needs a terminated string, which a view does not promise. The check of end rejects
    // partial numbers: "12.5" stops at the dot.
    std::string t(v);
    char* end = nullptr;
    long n = std::strtol(t.c_str(), &end, 10);
    if (t.empty() || *end != 0) return std::nullopt;
    return n;
}

}  // namespace

std::optional<discovery> parseDiscovery(std::string_view text) {
    scanner in{text};
    discovery d;
    bool port = false;
    if (!in.take('{')) return std::nullopt;
    if (!in.take('}')) {
        do {
            auto name = in.string();
            if (!name || !in.take(':')) return std::nullopt;
            in.space();
            if (!in.s.empty() && in.s[0] == '"') {
                auto v = in.string();
                if (!v) return std::nullopt;
                if (*name == "token") d.token = *v;
                // In a do-while loop, continue jumps to the condition, so the comma after this
                // member is still taken.
                continue;
            }
            auto v = in.scalar();
            if (!v) return std::nullopt;
            auto n = integer(*v);
            // A port that is no integer fails the parse, while such a pid is skipped and stays 0.
            if (*name == "port") {
                if (!n) return std::nullopt;
                d.port = int(*n);
                port = true;
            } else if (*name == "pid" && n) {
                d.pid = pid_t(*n);
            }
        } while (in.take(','));
        if (!in.take('}')) return std::nullopt;
    }
    in.space();
    // Rejects anything but white space after the closing brace, and an object without a port.
    if (!in.s.empty() || !port) return std::nullopt;
    return d;
}

std::optional<discovery> readDiscovery(const std::string& dir) {
    return parseDiscovery(readFileText(dir + "/host.json"));
}

namespace {

std::vector<pid_t> startedWith(const std::string& option, const std::string& dir) {
    std::vector<pid_t> out;
    for (pid_t pid : processesWithArg(dir, true)) {
        auto args = argsOf(pid);
        for (size_t i = 0; i + 1 < args.size(); i++)
            if (args[i] == option && args[i + 1] == dir && alive(pid)) out.push_back(pid);
    }
    return out;
}

}  // namespace

std::vector<pid_t> servicesOf(const std::string& dir) {
    return startedWith("--daemon", dir);
}

std::vector<pid_t> keepersOf(const std::string& dir) {
    return startedWith("--keeper", dir);
}

void killServicesOf(const std::string& dir) {
    // Keepers first: a keeper whose service was killed would start another.
    for (pid_t pid : keepersOf(dir))
        ::kill(pid, SIGKILL);
    for (pid_t pid : servicesOf(dir))
        ::kill(pid, SIGKILL);
}

}  // namespace kit
