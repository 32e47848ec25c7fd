// The JSON writer and reader. Whatever the writer emits parses back to the same
// strings, with every byte that starts no valid UTF-8 sequence read as U+FFFD,
// and never holds a raw control character, '<', '>', '&', U+2028 or U+2029.
// The reader takes any text without failing; a command line it accepts
// survives a round through the writer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "json.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | cp >> 6));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | cp >> 12));
        out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | cp >> 18));
        out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// The text with each byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD: sequences are decoded to code points and kept only when they are
// the shortest form of a scalar value.
std::string sanitized(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        uint8_t c = uint8_t(s[i]);
        size_t n = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 0;
        uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        bool ok = n != 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; k++) {
            uint8_t d = uint8_t(s[i + k]);
            ok = (d & 0xC0) == 0x80;
            cp = cp << 6 | (d & 0x3F);
        }
        static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok) ok = cp >= least[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            appendUtf8(out, 0xFFFD);
            i++;
            continue;
        }
        appendUtf8(out, cp);
        i += n;
    }
    return out;
}

// What the writer must never leave raw in its output.
void checkEscaped(const std::string& text) {
    for (size_t i = 0; i < text.size(); i++) {
        uint8_t c = uint8_t(text[i]);
        check(c >= 0x20 && c != '<' && c != '>' && c != '&');
        if (c == 0xE2 && i + 2 < text.size())
            check(!(uint8_t(text[i + 1]) == 0x80 &&
                    (uint8_t(text[i + 2]) == 0xA8 || uint8_t(text[i + 2]) == 0xA9)));
    }
    check(sanitized(text) == text);  // valid UTF-8 throughout
}

void checkWriter(FuzzedDataProvider& in) {
    std::vector<std::string> items;
    std::map<std::string, std::string> members;
    size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < count; i++) {
        std::string s = in.ConsumeRandomLengthString(256);
        std::string q = jsonQuote(s);
        checkEscaped(q);
        auto j = jsonParse(q);
        check(j && j->is_string() && j->get<std::string>() == sanitized(s));
        members[in.ConsumeRandomLengthString(32)] = q;
        items.push_back(std::move(s));
    }

    std::string list = jsonStrings(items);
    checkEscaped(list);
    auto got = jsonStringList(list);
    check(got && got->size() == items.size());
    for (size_t i = 0; i < items.size(); i++)
        check((*got)[i] == sanitized(items[i]));

    // Names that read the same once invalid bytes are replaced meet in one
    // member (the reader keeps one of them); a name that meets no other keeps
    // its value.
    std::string obj = jsonObject(members);
    checkEscaped(obj);
    auto o = jsonParse(obj);
    check(o && o->is_object() && o->size() <= members.size());
    std::map<std::string, int> meeting;
    for (auto& m : members)
        meeting[sanitized(m.first)]++;
    for (auto& [name, value] : members) {
        auto it = o->find(sanitized(name));
        check(it != o->end() && it->is_string());
        auto v = jsonParse(value);
        check(v && v->is_string());
        if (meeting[sanitized(name)] == 1) check(*it == *v);
    }
}

void checkReader(const std::string& text, const std::string& key) {
    auto j = jsonParse(text);
    auto list = jsonStringList(text);
    if (list) {
        check(j && j->is_array() && j->size() == list->size());
        check(jsonStringList(jsonStrings(*list)) == list);
    }
    if (!j) return;
    // Re-serialised, a parsed value reads the same.
    check(jsonParse(j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) == j);
    auto m = jsonMember(*j, key);
    if (!j->is_object()) {
        check(m == nullptr);
        return;
    }
    auto lower = [](std::string s) {
        for (auto& c : s)
            if (c >= 'A' && c <= 'Z') c = char(c + 32);
        return s;
    };
    bool any = false;
    for (auto it = j->begin(); it != j->end(); ++it)
        any = any || lower(it.key()) == lower(key);
    check((m != nullptr) == any);
    if (j->contains(key)) check(m == &(*j)[key]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        checkWriter(in);
    } else {
        std::string key = in.ConsumeRandomLengthString(16);
        checkReader(in.ConsumeRemainingBytesAsString(), key);
    }
    return 0;
}
