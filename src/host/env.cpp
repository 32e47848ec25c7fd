/*
 * Builds a child's environment as a list of NAME=value strings. Host entries go into a table
 * first, then the terminal and language defaults, then the override lines, so a later stage can
 * replace or remove what an earlier one set. buildEnv only copies the process's own environ and
 * passes it on.
 */
#include "env.h"

#include <unordered_map>

extern char** environ;

std::vector<std::string> buildEnvFrom(const std::vector<std::string>& host, std::string_view text) {
    std::unordered_map<std::string, std::string> table;
    // Names in order of first insertion, since the table has none; both must hold the same names,
    // or the final loop would emit an empty value.
    std::vector<std::string> order;
    auto set = [&](const std::string& name, std::string value) {
        auto [it, added] = table.try_emplace(name, std::move(value));
        if (!added) return;  // caller decides about replacing
        order.push_back(name);
    };
    auto assign = [&](const std::string& name, std::string value) {
        auto it = table.find(name);
        if (it != table.end()) {
            it->second = std::move(value);
        } else {
            table.emplace(name, std::move(value));
            order.push_back(name);
        }
    };
    auto erase = [&](const std::string& name) {
        if (table.erase(name) == 0) return;
        for (auto it = order.begin(); it != order.end(); ++it)
            if (*it == name) {
                order.erase(it);
                break;
            }
    };

    for (auto& e : host) {
        size_t eq = e.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        set(e.substr(0, eq), e.substr(eq + 1));  // the first entry of a name counts
    }
    assign("TERM", "xterm-256color");
    auto empty = [&](const char* n) {
        auto it = table.find(n);
        return it == table.end() || it->second.empty();
    };
    // An empty value counts as unset here; this runs before the overrides, so LC_ALL given in text
    // doesn't prevent the LANG default.
    if (empty("LANG") && empty("LC_ALL") && empty("LC_CTYPE")) assign("LANG", "en_US.UTF-8");

    while (true) {
        size_t nl = text.find('\n');
        std::string_view piece = text.substr(0, nl);
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos && eq != 0) {
            std::string name(piece.substr(0, eq));
            // "FOO=" removes FOO, while "FOO=a=b" sets it to "a=b".
            if (eq + 1 == piece.size())
                erase(name);
            else
                assign(name, std::string(piece.substr(eq + 1)));
        }
        // Tested after the piece is handled, so a last line without a newline still counts.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }

    std::vector<std::string> out;
    out.reserve(order.size());
    for (auto& n : order)
        out.push_back(n + "=" + table[n]);
    return out;
}

std::vector<std::string> buildEnv(std::string_view text) {
    std::vector<std::string> host;
    for (char** e = environ; *e; e++)
        host.emplace_back(*e);
    return buildEnvFrom(host, text);
}
