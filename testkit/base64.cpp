/*
 * Converts bytes to padded base64 text and back. Encoding packs three bytes into 24 bits and looks
 * up four characters; decoding reverses this through a 256-entry table computed from the same
 * alphabet at compile time, so the two directions cannot disagree. b64decode is a thin wrapper
 * that runs the appending decoder on an empty string.
 */
#include "testkit/base64.h"

#include <array>
#include <cstdint>

namespace kit {

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, -1 for everything else.
constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; i++)
        t[uint8_t(alphabet[i])] = int8_t(i);
    return t;
}
constexpr auto table = decodeTable();

}  // namespace

std::string b64encode(std::string_view in) {
    // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters. Filling with
    // '=' first leaves the padding in place wherever the tail below writes nothing.
    std::string out((in.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    auto p = reinterpret_cast<const uint8_t*>(in.data());
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t n = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        o[0] = alphabet[n >> 18];
        o[1] = alphabet[n >> 12 & 63];
        o[2] = alphabet[n >> 6 & 63];
        o[3] = alphabet[n & 63];
        o += 4;
    }
    // One byte left over gives two characters, two give three. For "M" (77), n is 77 << 16, the
    // indexes are 19 and 16, and the result is "TQ==".
    if (size_t rest = in.size() - i) {
        uint32_t n = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
        o[0] = alphabet[n >> 18];
        o[1] = alphabet[n >> 12 & 63];
        if (rest == 2) o[2] = alphabet[n >> 6 & 63];
    }
    return out;
}

bool b64decodeAppend(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    size_t groups = text.size() / 4;
    size_t at = out.size();
    // Makes room for three bytes a group; the last resize cuts off what padding or a fault left
    // unwritten.
    out.resize(at + groups * 3);
    char* o = out.data() + at;
    auto t = reinterpret_cast<const uint8_t*>(text.data());
    size_t produced = 0;
    bool ok = true;
    for (size_t g = 0; g < groups; g++, t += 4) {
        int a = table[t[0]], b = table[t[1]], c = table[t[2]], d = table[t[3]];
        // A -1 from the table sets the sign bit, so one test catches a foreign character, '='
        // included, in any of the four places.
        if ((a | b | c | d) >= 0) {
            uint32_t n = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
            o[0] = char(n >> 16);
            o[1] = char(n >> 8);
            o[2] = char(n);
            o += 3;
            produced += 3;
            continue;
        }
        // Only the last group may be padded: "xx==" or "xxx=".
        ok = g + 1 == groups && a >= 0 && b >= 0 && t[3] == '=' && (c >= 0 || t[2] == '=');
        if (!ok) break;
        uint32_t n = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c >= 0 ? c : 0) << 6;
        *o++ = char(n >> 16);
        produced++;
        if (c >= 0) {
            *o++ = char(n >> 8);
            produced++;
        }
    }
    out.resize(at + produced);
    return ok;
}

std::optional<std::string> b64decode(std::string_view text) {
    std::string out;
    if (!b64decodeAppend(text, out)) return std::nullopt;
    return out;
}

}  // namespace kit
