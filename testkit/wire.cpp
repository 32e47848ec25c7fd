/*
 * Builds and splits the tab-separated lines of the protocol. Splitting goes through splitViews,
 * whose views last only as long as the text behind them; split copies them into strings.
 */
#include "testkit/wire.h"

#include <cstdint>
#include <cstdio>

#include "testkit/base64.h"

namespace kit {

std::vector<std::string_view> splitViews(std::string_view line, char sep) {
    std::vector<std::string_view> f;
    for (;;) {
        // Empty fields are kept: "a\t\tb" gives three fields, and an empty line gives one empty
        // field.
        size_t t = line.find(sep);
        f.push_back(line.substr(0, t));
        if (t == std::string_view::npos) return f;
        line.remove_prefix(t + 1);
    }
}

std::vector<std::string> split(std::string_view line, char sep) {
    auto views = splitViews(line, sep);
    return {views.begin(), views.end()};
}

std::string jsonStrings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (auto& s : items) {
        if (out.size() > 1) out += ',';
        out += '"';
        for (char c : s) {
            if (c == '"' || c == '\\') out += '\\';
            if (uint8_t(c) < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(c));
                out += esc;
                continue;
            }
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

std::string spawnLine(const std::string& id, const std::vector<std::string>& argv, int cols,
                      int rows, const std::string& dir, const std::string& env) {
    // Base64 keeps tabs and line feeds in the arguments, folder or environment from breaking the
    // line into wrong fields; id goes in as it is. No line feed is added at the end.
    return "spawn\t" + id + "\t" + std::to_string(cols) + "\t" + std::to_string(rows) + "\t" +
           b64encode(jsonStrings(argv)) + "\t" + b64encode(dir) + "\t" + b64encode(env);
}

}  // namespace kit
