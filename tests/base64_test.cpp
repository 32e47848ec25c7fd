// Base64 with the standard alphabet: encoding, the strict decoder used where a
// bad field means "do nothing", and the lenient one that keeps what precedes a fault.
#include "base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
    struct c {
        std::string bytes;
        std::string text;
    };
    const c cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"ok", "b2s="},
        {"\xfb\xff", "+/8="},
        {"\xff\xff\xff", "////"},
        {"\x00\x00\x00"s, "AAAA"},
        {"\x00"s, "AA=="},
        {"\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71"
         "\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e"
         "\xbb\xf3\xdf\xbf"s,
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(b64encode(k.bytes), k.text);
        EXPECT_EQ(b64decode(k.text), k.bytes);
        EXPECT_EQ(b64decodeLenient(k.text), k.bytes);
    }
}

TEST(Base64, RoundTripsEveryByteAtEveryLengthModThree) {
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(char(i));
    for (size_t len : {0, 1, 2, 3, 4, 5, 254, 255, 256}) {
        std::string bytes = all.substr(all.size() - len);
        std::string text = b64encode(bytes);
        EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
        EXPECT_EQ(b64decode(text), bytes) << len;
        EXPECT_EQ(b64decodeLenient(text), bytes) << len;
    }
}

TEST(Base64, StrictDecodeRejectsAnyFault) {
    const std::string bad[] = {
        "Z",         // wrong length
        "Zg",        // missing padding
        "Zg=",       // short padding
        "Zm9vY",     // wrong length
        "Zg===",     // too much padding
        "Z===",      // padding in the second place
        "====",      // only padding
        "=Zm9",      // padding first
        "Zg=a",      // data after padding inside a group
        "Zm=v",      // data after padding inside a group
        "Zg==Zm9v",  // text after padding
        "Zg==Zg==",  // two padded groups
        "Zm 9",      // blank
        "Zm9v!AAA",  // invalid character
        "ab-_",      // URL alphabet
        "\xc3\xa9"
        "AA",      // non-ASCII
        "Zm9\0"s,  // NUL
    };
    for (const auto& t : bad) {
        SCOPED_TRACE(t);
        EXPECT_EQ(b64decode(t), std::nullopt);
    }
}

TEST(Base64, StrictDecodeOfEmptyTextIsEmptyBytes) {
    auto v = b64decode("");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "");
}

TEST(Base64, LenientDecodeKeepsCompleteGroupsBeforeTheFirstFault) {
    struct c {
        std::string text;
        std::string bytes;
    };
    const c cases[] = {
        {"", ""},
        {"!!!!", ""},
        {"\r\r\r", ""},
        {"Zg", ""},
        {"Zg=", ""},
        {"====", ""},
        {"=Zm9", ""},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"Zm9vYm", "foo"},                 // incomplete last group
        {"Zm9vYmF", "foo"},                // incomplete last group
        {"Zm9v=", "foo"},                  // lone padding after a group
        {"Zm9vY!Fy", "foo"},               // invalid character in the second group
        {"Zm9vYmFy!", "foobar"},           // invalid character after whole groups
        {"Zm9v Zm9v", "foo"},              // blank
        {"Zm9v\nZm9v", "foo"},             // line feed is a fault
        {"Zm9vYg==", "foob"},              // padded group included
        {"Zm9vYmE=", "fooba"},             // padded group included
        {"Zm9vYg==Zm9v", "foob"},          // text after padding dropped
        {"Zm9vYg===", "foob"},             // extra padding dropped
        {"Zm9vYg=x", "foo"},               // wrongly padded group
        {"Zm9vY===", "foo"},               // padding in the second place
        {"Zm9vYmFy\r", "foobar"},          // trailing carriage return
        {"\rZm\r9v\rYm\rFy\r", "foobar"},  // carriage returns anywhere
        {"Zg\r=\r=", "f"},                 // carriage returns inside padding
        {"Zm9v\r\nYmFy", "foo"},           // only the carriage return is skipped
        {"Zm9v-_AA", "foo"},               // URL alphabet is invalid
        {"Zm9vYmFy\0Zm9v"s, "foobar"},     // NUL
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(b64decodeLenient(k.text), k.bytes);
    }
}

}  // namespace
