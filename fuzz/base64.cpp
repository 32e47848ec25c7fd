// Strict and lenient base64 on arbitrary text: the lenient decoder never fails
// and keeps exactly the valid four-character groups before the first fault;
// strict decoding gives back the bytes of any encoding and accepts only what
// is whole base64.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base64.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool isAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Whether four characters form one group: alphabet characters, then at most
// two "=" at the end (never in the first two places).
bool validGroup(std::string_view g) {
    size_t data = 0;
    while (data < 4 && isAlphabet(g[data]))
        data++;
    if (data < 2) return false;
    for (size_t i = data; i < 4; i++)
        if (g[i] != '=') return false;
    return true;
}

// Whether text is whole base64: groups of four, padding only in the last one.
bool wholeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        auto g = text.substr(i, 4);
        if (!validGroup(g)) return false;
        if (g[3] == '=' && i + 4 != text.size()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    // Any bytes survive an encoding and a strict decoding.
    std::string enc = b64encode(in);
    check(enc.size() == (size + 2) / 3 * 4 && wholeBase64(enc));
    auto back = b64decode(enc);
    check(back && *back == in);
    check(b64decodeLenient(enc) == in);

    // Strict decoding accepts exactly whole base64, and then agrees with the
    // lenient decoder and with a fresh encoding of what it gave.
    auto strict = b64decode(in);
    check(strict.has_value() == wholeBase64(in));
    if (strict) {
        check(strict->size() <= size / 4 * 3);
        check(b64decodeLenient(in) == *strict);
        check(b64decode(b64encode(*strict)) == *strict);
    }

    // Lenient decoding skips carriage returns and keeps the groups before the
    // first fault; a padded group is the last one taken.
    std::string expect, group;
    for (char c : in) {
        if (c == '\r') continue;
        group.push_back(c);
        if (group.size() < 4) continue;
        if (!validGroup(group)) break;
        auto bytes = b64decode(group);
        check(bytes.has_value());
        expect += *bytes;
        if (group[3] == '=') break;
        group.clear();
    }
    check(b64decodeLenient(in) == expect);
    return 0;
}
