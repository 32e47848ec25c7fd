// The small readers of outside text, each against a plain model or its
// invariants: the child environment builder, the process listing and lsof
// parsers, the path cleaning of findfile, white space and tab splitting, and
// decimal fields. One input byte picks the reader.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "env.h"
#include "json.h"
#include "lines.h"
#include "queries.h"

namespace {

// Abort is a crash the fuzzer reports with its input, and unlike assert it stays active when
// NDEBUG is defined.
void check(bool ok) {
    if (!ok) std::abort();
}

// ---- environment ----

// The environment as an ordered list of (name, value), searched linearly.
struct envModel {
    // Order matters: checkEnv compares the finished list with buildEnvFrom element by element, so
    // a sorted container would not do.
    std::vector<std::pair<std::string, std::string>> vars;

    // The pointer is good only until vars next grows or loses an element.
    std::pair<std::string, std::string>* find(std::string_view name) {
        for (auto& v : vars)
            if (v.first == name) return &v;
        return nullptr;
    }
    // A known name keeps its place and only changes value; a new one goes to the end.
    void assign(const std::string& name, const std::string& value) {
        if (auto v = find(name))
            v->second = value;
        else
            vars.emplace_back(name, value);
    }
    // Unset and set to nothing count the same.
    bool empty(std::string_view name) {
        auto v = find(name);
        return !v || v->second.empty();
    }
};

void checkEnv(FuzzedDataProvider& in) {
    std::vector<std::string> host;
    size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
    for (size_t i = 0; i < n; i++)
        host.push_back(in.ConsumeRandomLengthString(24));
    std::string text = in.ConsumeRemainingBytesAsString();

    envModel m;
    for (auto& e : host) {
        size_t eq = e.find('=');
        // Entries without "=" or with an empty name are dropped, and the first of two equal names
        // wins: "A=1", "A=2" leaves A=1.
        if (eq == std::string::npos || eq == 0 || m.find(e.substr(0, eq))) continue;
        m.vars.emplace_back(e.substr(0, eq), e.substr(eq + 1));
    }
    // TERM replaces the host's value, but comes before the text is read, so a line there can still
    // change or remove it.
    m.assign("TERM", "xterm-256color");
    if (m.empty("LANG") && m.empty("LC_ALL") && m.empty("LC_CTYPE"))
        m.assign("LANG", "en_US.UTF-8");
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        // Without a further line feed the count is npos, which takes the rest. An empty text gives
        // one empty line, which has no "=" and changes nothing.
        std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq != 0) {
            std::string name = line.substr(0, eq);
            // "NAME=" removes the variable, and a later line that sets it again puts it at the
            // end. Only the first "=" splits, so "A=b=c" gives A the value "b=c".
            if (eq + 1 == line.size())
                std::erase_if(m.vars, [&](auto& v) { return v.first == name; });
            else
                m.assign(name, line.substr(eq + 1));
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }

    std::vector<std::string> want;
    for (auto& [name, value] : m.vars)
        want.push_back(name + "=" + value);
    check(buildEnvFrom(host, text) == want);
}

// ---- white space, tabs, decimals ----

// Splits at runs of the Unicode white space characters, looking for an encoded
// one at every byte position.
std::vector<std::string_view> fieldsModel(std::string_view line) {
    static const std::vector<std::string_view> spaces = [] {
        std::vector<std::string_view> s = {"\t",           "\n",           "\v",
                                           "\f",           "\r",           " ",
                                           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                           "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                           "\xE2\x81\x9F", "\xE3\x80\x80"};
        static const char* const enQuads[] = {"\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
                                              "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                              "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                              "\xE2\x80\x89", "\xE2\x80\x8A"};
        for (auto q : enQuads)
            s.push_back(q);
        return s;
    }();
    std::vector<std::string_view> out;
    size_t i = 0, start = 0;
    // Empty stretches are dropped, so leading, trailing and repeated white space yields no fields:
    // " a  b" gives "a" and "b".
    auto flush = [&](size_t end) {
        if (end > start) out.push_back(line.substr(start, end - start));
    };
    while (i < line.size()) {
        size_t len = 0;
        // No entry is a prefix of another, so at most one matches at a position and the order of
        // the list does not matter.
        for (auto s : spaces)
            if (line.substr(i).starts_with(s)) len = s.size();
        if (len == 0) {
            i++;
            continue;
        }
        flush(i);
        i += len;
        start = i;
    }
    flush(line.size());
    return out;
}

void checkFields(std::string_view text) {
    check(splitFields(text) == fieldsModel(text));

    auto tabs = splitTabs(text);
    // Unlike white space splitting, empty fields are kept: n tabs give n + 1 fields, and an empty
    // text gives one empty field.
    check(tabs.size() == size_t(std::count(text.begin(), text.end(), '\t')) + 1);
    std::string joined;
    for (size_t i = 0; i < tabs.size(); i++) {
        if (i) joined.push_back('\t');
        check(tabs[i].find('\t') == std::string_view::npos);
        joined.append(tabs[i]);
    }
    check(joined == text);

    // Together the checks fix the result: a prefix that does not end in a carriage return, with
    // nothing but carriage returns cut off. "a\rb\r\r" must become "a\rb".
    auto trimmed = trimCR(text);
    check(text.starts_with(trimmed) && (trimmed.empty() || trimmed.back() != '\r'));
    check(text.substr(trimmed.size()).find_first_not_of('\r') == std::string_view::npos);
}

void checkDecimal(std::string_view s) {
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // A lone sign leaves no digits and is invalid, which must read as 0.
    bool valid = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    __int128 v = 0;
    const __int128 cap = __int128(1) << 64;  // far beyond either limit, so saturating is safe
    // The cap is applied at each digit, so the next v * 10 + 9 still fits 128 bits however long
    // the text is.
    for (char c : valid ? digits : std::string_view())
        v = std::min(cap, v * 10 + (c - '0'));
    if (neg) v = -v;
    // Valid numbers out of range stop at the nearest limit: 9223372036854775808 reads as
    // INT64_MAX, while the same digits with "-" are exactly INT64_MIN.
    int64_t want = !valid ? 0 : v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : int64_t(v);
    check(parseDecimal(s) == want);
}

// ---- process listing and lsof ----

// A process id field: an optional sign and digits that fit 64 bits.
std::optional<int64_t> idOf(std::string_view s) {
    bool neg = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return {};
    __int128 v = 0;
    for (char c : s) {
        v = v * 10 + (c - '0');
        // Returning here keeps v from overflowing on long digit runs. A magnitude of exactly 2^63
        // passes, since it is valid with a minus sign; the check after the loop refuses it without
        // one.
        if (v > (__int128(1) << 63)) return {};
    }
    if (neg) v = -v;
    if (v > INT64_MAX) return {};
    return int64_t(v);
}

void checkProcs(FuzzedDataProvider& in) {
    toolOutput ps;
    // Only 0 of the eight values makes the tool fail, so most of the range leads on to the listing
    // checks.
    ps.started = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    ps.ok = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    std::map<std::string, pid_t> ids;
    size_t n = in.ConsumeIntegralInRange<size_t>(0, 4);
    // Small process ids are easy for the listing text to name; zero and negative ones are tried
    // too.
    for (size_t i = 0; i < n; i++)
        ids[in.ConsumeRandomLengthString(8)] = in.ConsumeIntegralInRange<pid_t>(-2, 40);
    ps.out = in.ConsumeRemainingBytesAsString();
    std::vector<std::pair<std::string, pid_t>> sessions(ids.begin(), ids.end());

    std::string got = procsFrom(ps, sessions);
    // A failed run must give an empty object even when there are sessions and output.
    if (!ps.started || !ps.ok) {
        check(got == "{}");
        return;
    }
    // The walk may take every child of the last process it expands.
    std::map<int64_t, size_t> children;
    size_t lines = 0, widest = 0;
    for (size_t start = 0; start <= ps.out.size();) {
        size_t nl = ps.out.find('\n', start);
        if (nl == std::string::npos) nl = ps.out.size();
        auto f = fieldsModel(std::string_view(ps.out).substr(start, nl - start));
        // Only the parent field is checked, not the process id, so children may be counted too
        // high. That loosens the bound below but never makes it wrong.
        auto parent = f.size() >= 3 ? idOf(f[1]) : std::nullopt;
        if (parent) widest = std::max(widest, ++children[*parent]);
        lines++;
        start = nl + 1;
    }
    auto j = jsonParse(got);
    check(j && j->is_object() && j->size() <= sessions.size());
    for (auto& [id, pid] : sessions) {
        // The id goes through the writer and reader to get the key as it reads back, with invalid
        // UTF-8 replaced. Ids that become equal this way share a member, hence "at most" in the
        // size check above.
        auto it = j->find(jsonParse(jsonQuote(id))->get<std::string>());
        check(it != j->end() && it->is_array());
        // With widest at 10, a list may hold up to 73 commands, or fewer if the listing has fewer
        // lines.
        check(it->size() <= std::min(lines, 63 + widest));
        for (auto& cmd : *it)
            check(cmd.is_string() && !cmd.get<std::string>().empty());
    }
}

void checkCwds(FuzzedDataProvider& in) {
    std::map<std::string, std::string> pidIds;
    size_t n = in.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < n; i++) {
        std::string pid = in.ConsumeRandomLengthString(4);
        pidIds[pid] = in.ConsumeRandomLengthString(8);
    }
    std::string out = in.ConsumeRemainingBytesAsString();

    // The last "n" line after a "p" line naming a known pid wins.
    std::map<std::string, std::string> want;
    const std::string* current = nullptr;
    for (size_t start = 0; start <= out.size();) {
        size_t nl = out.find('\n', start);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(start, nl - start);
        if (line.starts_with("p")) {
            auto it = pidIds.find(line.substr(1));
            // An unknown pid clears current, so the "n" lines after it are not credited to the
            // previous process. Lines with other first letters leave it as it is.
            current = it == pidIds.end() ? nullptr : &it->second;
        } else if (line.starts_with("n") && current) {
            want[*current] = jsonQuote(line.substr(1));
        }
        start = nl + 1;
    }
    std::string got = cwdsFrom(out, pidIds);
    check(got == jsonObject(want));
    // Both sides of the comparison above use the same writer, so it alone would not show malformed
    // JSON.
    check(jsonParse(got).has_value());
}

// ---- paths ----

void checkPath(FuzzedDataProvider& in) {
    std::string dir = in.ConsumeRandomLengthString(64);
    std::string path = in.ConsumeRemainingBytesAsString();
    std::string c = cleanPath(path);
    check(!c.empty());
    // Cleaning a clean path must change nothing.
    check(cleanPath(c) == c);
    check((c[0] == '/') == (!path.empty() && path[0] == '/'));
    check(c == "/" || c.back() != '/');
    bool rooted = c[0] == '/';
    // Turns false at the first ordinary element, after which ".." is refused: "../../a" passes,
    // "a/../b" does not. A rooted path starts with false, so "/.." fails too.
    bool leading = !rooted;  // ".." may only open a relative path
    size_t start = rooted ? 1 : 0;
    // These two are valid results that the element checks would refuse, as an empty element and a
    // "." element.
    if (c != "/" && c != ".") {
        for (;;) {
            size_t end = c.find('/', start);
            std::string_view e = std::string_view(c).substr(start, end - start);
            check(!e.empty() && e != ".");
            if (e == "..")
                check(leading);
            else
                leading = false;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    // An empty dir is left out because the added slash would turn a relative path into a rooted
    // one.
    if (!dir.empty()) check(joinPath(dir, path) == cleanPath(dir + "/" + path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Changing the range or the order of the cases makes saved inputs reach a different reader.
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            checkEnv(in);
            break;
        case 1:
            checkFields(in.ConsumeRemainingBytesAsString());
            break;
        case 2:
            checkDecimal(in.ConsumeRemainingBytesAsString());
            break;
        case 3:
            checkProcs(in);
            break;
        case 4:
            checkCwds(in);
            break;
        default:
            checkPath(in);
            break;
    }
    return 0;
}
