/*
 * Checks, escapes, measures and looks up session names. One scanner steps through a string a
 * character at a time, and a length of 0 from it marks a byte to refuse, escape or count alone.
 * The lookup runs on raw names and escapes them only for its error texts.
 */
#include "names.h"

#include <cstdio>

#include "width.h"

namespace {

// The length of the UTF-8 character at s[i] that is not a control, or 0.
size_t printableAt(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c >= 0x20 && c < 0x7f) return 1;
    size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // A sequence cut off by the end of the string gives 0, which also keeps the reads below in
    // bounds.
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++)
        if ((b(i + k) & 0xc0) != 0x80) return 0;
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (n == 3 && c == 0xe0 && b(i + 1) < 0xa0) return 0;
    // U+D800 would be ed a0 80, so after ed the second byte must stay below a0.
    if (n == 3 && c == 0xed && b(i + 1) >= 0xa0) return 0;
    if (n == 4 && c == 0xf0 && b(i + 1) < 0x90) return 0;
    if (n == 4 && c == 0xf4 && b(i + 1) >= 0x90) return 0;
    // U+0080 to U+009F: the C1 controls.
    if (n == 2 && c == 0xc2 && b(i + 1) < 0xa0) return 0;
    return n;
}

}  // namespace

bool hasControls(std::string_view name) {
    for (size_t i = 0; i < name.size();) {
        size_t n = printableAt(name, i);
        if (n == 0) return true;
        i += n;
    }
    return false;
}

std::string shownName(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        size_t n = printableAt(name, i);
        if (n == 0) {
            // Four characters and the terminating null. Only one byte is consumed, so c2 9b comes
            // out as \xc2\x9b.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(name[i]));
            out += hex;
            i++;
            continue;
        }
        // Doubled, so that a name holding the text \x1b differs from one holding the escape byte.
        if (name[i] == '\\') out += '\\';
        out.append(name.substr(i, n));
        i += n;
    }
    return out;
}

size_t shownWidth(std::string_view text) {
    size_t cols = 0;
    for (size_t i = 0; i < text.size();) {
        size_t n = printableAt(text, i);
        if (n == 0) {
            cols++;  // not left by shownName; counted as one
            i++;
            continue;
        }
        auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(text[i + k])); };
        // For example, e2 82 ac gives 2 << 12 | 2 << 6 | 0x2c, which is U+20AC.
        uint32_t cp = n == 1   ? b(0)
                      : n == 2 ? (b(0) & 0x1f) << 6 | (b(1) & 0x3f)
                      : n == 3 ? (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f)
                               : (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 |
                                     (b(3) & 0x3f);
        cols += size_t(charWidth(cp));
        i += n;
    }
    return cols;
}

std::string noSessionText(std::string_view name) {
    return "no session " + shownName(name) + " (see ostrel ls)";
}

// An exact match returns at once, even after longer names were collected: "web" wins over "web2".
nameMatch resolveName(const std::vector<std::string>& existing, std::string_view asked) {
    std::vector<std::string> starting;
    for (auto& n : existing) {
        if (n == asked) return {n, ""};
        // An empty request would be a prefix of every name, so it collects none.
        if (!asked.empty() && n.compare(0, asked.size(), asked) == 0) starting.push_back(n);
    }
    if (starting.size() == 1) return {starting[0], ""};
    if (starting.empty()) return {"", noSessionText(asked)};
    std::string list;
    for (size_t i = 0; i < starting.size() && i < 5; i++)
        list += (i ? ", " : "") + shownName(starting[i]);
    if (starting.size() > 5) list += ", ...";
    return {"", "more than one session starts with " + shownName(asked) + ": " + list +
                    " (see ostrel ls)"};
}
