/*
 * Converts bytes to padded base64 text and back. Encoding turns three input bytes at a time into
 * four characters and fills up a shorter last group with "=". Both decoders pass groups of four
 * characters to decodeGroup, which looks characters up in a table built at compile time. They
 * differ in what a fault does: b64decode rejects the whole text, b64decodeLenient keeps the groups
 * before it.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, -1 for everything else.
constexpr std::array<int8_t, 256> makeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; i++)
        t[uint8_t(alphabet[i])] = int8_t(i);
    return t;
}
constexpr auto table = makeTable();

// Decodes one group of four characters into out. Returns false when the group
// is not valid; 'padded' tells whether it ended in padding.
bool decodeGroup(const char* g, std::string& out, bool& padded) {
    int v[4];
    int pad = 0;
    for (int i = 0; i < 4; i++) {
        if (g[i] == '=') {
            // A valid group carries at least one byte, which takes two characters, so "=" can
            // stand only in the last two places.
            if (i < 2) return false;
            pad++;
            v[i] = 0;
            continue;
        }
        if (pad > 0) return false;  // data after padding inside the group
        v[i] = table[uint8_t(g[i])];
        if (v[i] < 0) return false;
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(char(n >> 16));
    // Each "=" takes one byte off the group: "TWE=" gives "Ma" and "TQ==" gives just "M".
    if (pad < 2) out.push_back(char(n >> 8 & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
    padded = pad > 0;
    return true;
}

}  // namespace

std::string b64encode(std::string_view in) {
    std::string out;
    b64encodeTo(out, in);
    return out;
}

void b64encodeTo(std::string& out, std::string_view in) {
    size_t at = out.size();
    // The size is rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The
    // pointer below is taken after the resize, which may move the buffer.
    out.resize(at + (in.size() + 2) / 3 * 4);
    char* o = out.data() + at;
    size_t i = 0;
    auto p = reinterpret_cast<const uint8_t*>(in.data());
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t n = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        *o++ = alphabet[n >> 18];
        *o++ = alphabet[n >> 12 & 63];
        *o++ = alphabet[n >> 6 & 63];
        *o++ = alphabet[n & 63];
    }
    if (size_t rest = in.size() - i) {
        uint32_t n = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
        *o++ = alphabet[n >> 18];
        *o++ = alphabet[n >> 12 & 63];
        *o++ = rest == 2 ? alphabet[n >> 6 & 63] : '=';
        *o++ = '=';
    }
}

std::optional<std::string> b64decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        bool padded = false;
        if (!decodeGroup(in.data() + i, out, padded)) return std::nullopt;
        // Padding is legal just in the last group, so two encoded texts joined together, such as
        // "TQ==TQ==", are rejected.
        if (padded && i + 4 != in.size()) return std::nullopt;
    }
    return out;
}

std::string b64decodeLenient(std::string_view in) {
    std::string out;
    out.reserve(in.size() / 4 * 3);
    char g[4];
    int n = 0;
    for (char c : in) {
        if (c == '\r') continue;
        g[n++] = c;
        if (n < 4) continue;
        n = 0;
        std::string group;
        bool padded = false;
        if (!decodeGroup(g, group, padded)) break;
        out += group;
        // Padding ends the text; whatever follows it is a fault.
        if (padded) break;
    }
    return out;
}
