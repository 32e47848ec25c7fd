// JSON as the host writes and reads it: safe escaping of strings, U+FFFD for
// invalid UTF-8, lists of strings and members matched without regard to case.
#include "json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The three UTF-8 bytes of U+FFFD, which the quoting cases expect once for each invalid byte.
const std::string fffd = "\xEF\xBF\xBD";

// Replacement goes byte by byte, not by sequence: the cut-off E2 82 gives two U+FFFD, and an
// encoded surrogate gives three. Reading resumes at the very next byte, so in C3 C3 A9 only the
// first byte is replaced and the valid C3 A9 is kept.
TEST(Json, QuoteEscapesAndKeepsUtf8) {
    struct c {
        const char* name;
        std::string in;
        std::string out;
    };
    // Some literals are split because a hex escape takes every hex digit that follows: "\xA8b"
    // would be read as one escape. The s suffix keeps the NUL and what comes after it, which a
    // plain C string would cut off.
    const c cases[] = {
        {"empty", "", R"("")"},
        {"plain", "hello world", R"("hello world")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"slash kept", "a/b", R"("a/b")"},
        {"line controls", "\n\r\t", R"("\n\r\t")"},
        {"other controls", "\x01\x1b[0m\x1f", R"("\u0001\u001b[0m\u001f")"},
        {"NUL", "a\0b"s, R"("a\u0000b")"},
        {"HTML characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"line and paragraph separators",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         R"("a\u2028b\u2029c")"},
        {"neighbour of the separators kept", "\xE2\x80\xA7\xE2\x80\xAA",
         "\"\xE2\x80\xA7\xE2\x80\xAA\""},
        {"two-, three- and four-byte UTF-8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"highest code point kept", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        {"U+FFFD itself kept", fffd, "\"" + fffd + "\""},
        {"lone continuation byte", "a\x80z", "\"a" + fffd + "z\""},
        {"invalid byte", "\xFF", "\"" + fffd + "\""},
        {"bytes C0 C1 and F5", "\xC0\xC1\xF5", "\"" + fffd + fffd + fffd + "\""},
        {"overlong two-byte form", "\xC0\xAF", "\"" + fffd + fffd + "\""},
        {"overlong three-byte form", "\xE0\x80\xAF", "\"" + fffd + fffd + fffd + "\""},
        {"overlong four-byte form", "\xF0\x80\x80\xAF", "\"" + fffd + fffd + fffd + fffd + "\""},
        {"surrogate", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
        {"truncated at the end", "a\xE2\x82", "\"a" + fffd + fffd + "\""},
        {"truncated before ASCII", "\xE2\x82x", "\"" + fffd + fffd + "x\""},
        {"truncated before a valid sequence", "\xC3\xC3\xA9", "\"" + fffd + "\xC3\xA9\""},
        {"truncated before a quote", "\xF0\x9F\"", "\"" + fffd + fffd + "\\\"\""},
    };
    for (const auto& k : cases) {
        // Names the row in a failure message; since the check is an EXPECT, the remaining rows
        // still run.
        SCOPED_TRACE(k.name);
        EXPECT_EQ(jsonQuote(k.in), k.out);
    }
}

// Checks quoting against the parser instead of fixed text: whatever form an escape takes, it must
// decode to the original bytes.
TEST(Json, QuoteOfValidUtf8ReadsBackUnchanged) {
    std::string all;
    for (int c = 1; c < 0x80; c++)
        all.push_back(char(c));
    // The loop starts at 1, so NUL is added here, at the end. A quoter that stopped at NUL would
    // lose it and fail the final comparison.
    all += "\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80"s + "\0"s;
    std::string q = jsonQuote(all);
    // The cast matters where char is signed: the bytes of "\xC3\xA9" would be negative there and
    // count as below 0x20.
    for (char c : q)
        EXPECT_FALSE(uint8_t(c) < 0x20) << "raw control byte " << int(c);
    auto back = jsonParse(q);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get<std::string>(), all);
}

TEST(Json, StringsWritesAnArrayWithoutWhiteSpace) {
    EXPECT_EQ(jsonStrings({}), "[]");
    EXPECT_EQ(jsonStrings({"a"}), R"(["a"])");
    EXPECT_EQ(jsonStrings({"a b", "<", ""}), R"(["a b","\u003c",""])");
}

// An empty list and no list are different answers: "[]" gives a list with no elements, "" gives
// nullopt. One element of another type rejects the whole list, so ["a",1] does not yield "a".
TEST(Json, StringListAcceptsOnlyAnArrayOfStrings) {
    struct c {
        std::string text;
        std::optional<std::vector<std::string>> want;
    };
    using list = std::vector<std::string>;
    const c cases[] = {
        {R"(["a","b"])", list{"a", "b"}},
        {R"(["/bin/sh","-c","echo hi"])", list{"/bin/sh", "-c", "echo hi"}},
        {"[]", list{}},
        {" \n[ \"a\" ]\n ", list{"a"}},
        {R"([""])", list{""}},
        {R"(["\u00e9\n\t\u0000"])", list{"\xC3\xA9\n\t\0"s}},
        {R"(["\ud83d\ude00"])", list{"\xF0\x9F\x98\x80"}},
        {"[\"\xC3\xA9\"]", list{"\xC3\xA9"}},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {R"({"a":"b"})", std::nullopt},
        {R"("a")", std::nullopt},
        {"1", std::nullopt},
        {"[1]", std::nullopt},
        {R"(["a",1])", std::nullopt},
        {R"(["a",null])", std::nullopt},
        {R"(["a",true])", std::nullopt},
        {R"(["a",["b"]])", std::nullopt},
        {R"(["a",{}])", std::nullopt},
        {R"(["a"] x)", std::nullopt},
        {R"(["a"]["b"])", std::nullopt},
        {R"(["a"],)", std::nullopt},
        {R"(["a",])", std::nullopt},
        {R"(["a")", std::nullopt},
        {R"(['a'])", std::nullopt},
        {R"(["a"] // note)", std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        // Compares optionals, so a row passes when both are empty or both hold equal lists.
        EXPECT_EQ(jsonStringList(k.text), k.want);
    }
}

// White space around the value is allowed and a bare scalar such as 0 is enough, but anything else
// after the value makes the whole text invalid.
TEST(Json, ParseTakesExactlyOneValue) {
    EXPECT_TRUE(jsonParse(R"( {"a":1} )").has_value());
    EXPECT_TRUE(jsonParse("0").has_value());
    for (const char* t : {"", "1 2", "{} {}", "{\"a\":1}x", "{", "nul"}) {
        EXPECT_FALSE(jsonParse(t).has_value()) << t;
    }
}

TEST(Json, MemberMatchesNamesWithoutRegardToAsciiCase) {
    auto obj = *jsonParse(R"({"Port":1,"token":"t","Pid":3,"Version":"2"})");
    struct c {
        const char* key;
        const char* found;  // the member name expected, or null
    };
    // The whole name has to match, not a prefix: "por", "ports" and "pid " with its trailing space
    // find nothing.
    const c cases[] = {
        {"Port", "Port"},   {"port", "Port"}, {"PORT", "Port"},       {"TOKEN", "token"},
        {"pid", "Pid"},     {"pId", "Pid"},   {"version", "Version"}, {"por", nullptr},
        {"ports", nullptr}, {"", nullptr},    {"pid ", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.key);
        const nlohmann::json* m = jsonMember(obj, k.key);
        if (!k.found) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        // Compares addresses, not values: jsonMember points into obj itself, so the result is
        // usable only while obj lives and keeps that member. The key exists here, so operator[]
        // adds nothing.
        EXPECT_EQ(m, &obj[k.found]);
    }
}

// Both spellings are asked for because the object keeps its keys sorted, with "Port" before
// "port". A lookup that took the first match without regard to case would answer 2 for "port".
TEST(Json, MemberPrefersTheExactName) {
    auto obj = *jsonParse(R"({"port":1,"Port":2})");
    ASSERT_NE(jsonMember(obj, "port"), nullptr);
    EXPECT_EQ(*jsonMember(obj, "port"), 1);
    ASSERT_NE(jsonMember(obj, "Port"), nullptr);
    EXPECT_EQ(*jsonMember(obj, "Port"), 2);
}

// Values without members give null instead of an exception. The last text shows that an object
// inside an array is not searched.
TEST(Json, MemberOfANonObjectIsNone) {
    for (const char* t : {"[1,2]", "null", R"("port")", "3", R"([{"port":1}])"}) {
        SCOPED_TRACE(t);
        auto v = *jsonParse(t);
        EXPECT_EQ(jsonMember(v, "port"), nullptr);
    }
}

}  // namespace
