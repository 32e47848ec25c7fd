/*
 * Writes JSON text straight into strings and reads it through nlohmann-json. On the writing side
 * jsonString does the escaping: it walks the input by whole UTF-8 sequences, whose length utf8Len
 * gives, and jsonQuote, jsonStrings and jsonObject build on it. On the reading side jsonParse
 * turns a parse error into an empty result instead of an exception, jsonStringList builds on that,
 * and jsonMember looks up names in an object already parsed.
 */
#include "json.h"

#include <cstdint>

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return uint8_t(s[k]); };
    uint8_t c = b(i);
    size_t n = s.size() - i;
    // The k < n test comes first, so a sequence cut off by the end of s is invalid and no byte
    // past the end is read.
    auto cont = [&](size_t k) { return k < n && (b(i + k) & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 could start just overlong forms of ASCII; like a stray continuation byte or
    // anything above 0xF4, they fall through to the final 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        uint8_t c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        uint8_t c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
        if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

void jsonString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        uint8_t c = uint8_t(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                default:
                    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        out += "\\u00";
                        out.push_back(hex[c >> 4]);
                        out.push_back(hex[c & 15]);
                    } else {
                        out.push_back(char(c));
                    }
            }
            i++;
            continue;
        }
        size_t n = utf8Len(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
            i++;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. With n == 3 both bytes after c
        // exist.
        if (n == 3 && c == 0xE2 && uint8_t(s[i + 1]) == 0x80 &&
            (uint8_t(s[i + 2]) == 0xA8 || uint8_t(s[i + 2]) == 0xA9)) {
            out += uint8_t(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out.push_back('"');
}

std::string jsonQuote(std::string_view s) {
    std::string out;
    jsonString(out, s);
    return out;
}

std::string jsonStrings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++) {
        if (i) out.push_back(',');
        jsonString(out, items[i]);
    }
    out.push_back(']');
    return out;
}

std::string jsonObject(const std::map<std::string, std::string>& members) {
    std::string out = "{";
    for (const auto& [name, value] : members) {
        // Longer than the opening brace means that a member has been written already.
        if (out.size() > 1) out.push_back(',');
        jsonString(out, name);
        out.push_back(':');
        out += value;
    }
    out.push_back('}');
    return out;
}

std::optional<nlohmann::json> jsonParse(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

const nlohmann::json* jsonMember(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); };
    // An exact match wins over one that differs only in case.
    if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
    // The result points into obj, so it is good only while obj lives and is unchanged.
    // nlohmann::json keeps keys sorted, so of several names that differ only in case the first in
    // byte order is taken.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string& k = it.key();
        if (k.size() != key.size()) continue;
        bool same = true;
        for (size_t i = 0; i < k.size() && same; i++)
            same = lower(k[i]) == lower(key[i]);
        if (same) return &*it;
    }
    return nullptr;
}

std::optional<std::vector<std::string>> jsonStringList(std::string_view text) {
    auto j = jsonParse(text);
    if (!j || !j->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(j->size());
    for (auto& e : *j) {
        // One element of another type rejects the whole list; an empty array gives an empty list,
        // not none.
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}
