// Unit tests of the line protocol pieces: fields, decimals, options, the line
// reader, output channels and the dispatcher's recovery.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base64.h"
#include "commands.h"
#include "harness.h"
#include "lines.h"

namespace {

TEST(Decimal, ReadsSignedSixtyFourBitOrZero) {
    struct {
        const char* in;
        int64_t want;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"", 0},
        {"-", 0},
        {"+", 0},
        {" 1", 0},
        {"1 ", 0},
        {"1.5", 0},
        {"0x10", 0},
        {"abc", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"99999999999999999999999", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", INT64_MIN},
        {"-99999999999999999999999", INT64_MIN},
    };
    for (auto& c : cases)
        EXPECT_EQ(parseDecimal(c.in), c.want) << "input '" << c.in << "'";
}

TEST(Options, FirstQualifyingOccurrenceWins) {
    using v = std::vector<std::string>;
    struct {
        v args;
        const char* daemon;
        const char* data;
    } cases[] = {
        {{}, "", ""},
        {{"--daemon"}, "", ""},
        {{"--data"}, "", ""},
        {{"--daemon", "/d"}, "/d", ""},
        {{"--daemon", "", "--daemon", "/d"}, "", ""},
        {{"--daemon", "/a", "--data", "/b"}, "/a", "/b"},
        {{"--data", "--daemon"}, "", "--daemon"},
        {{"x", "--data", "/b", "--data", "/c"}, "", "/b"},
        {{"--daemon=/d"}, "", ""},
        {{"--DAEMON", "/d"}, "", ""},
        {{"--dat", "/d"}, "", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(optionValue(c.args, "--daemon"), c.daemon);
        EXPECT_EQ(optionValue(c.args, "--data"), c.data);
    }
}

TEST(Fields, SplitAtEveryTab) {
    EXPECT_EQ(splitTabs(""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(splitTabs("a\t\tb\t"), (std::vector<std::string_view>{"a", "", "b", ""}));
    EXPECT_EQ(trimCR("init\r\r\r"), "init");
    EXPECT_EQ(trimCR("a\rb\r"), "a\rb");
}

// Feeds bytes into a line reader through a pipe from a writer thread.
std::vector<std::string> readAll(const std::string& input, size_t limit = lineReader::maxLine,
                                 bool wholeOnly = false) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    std::thread w([&] {
        writeAll(p[1], input);
        ::close(p[1]);
    });
    std::vector<std::string> lines;
    lineReader r(p[0], limit);
    if (wholeOnly) {
        // Batches of whole lines, split again to compare line by line.
        while (auto b = r.nextBatch()) {
            EXPECT_EQ(b->back(), '\n');
            std::string_view rest = *b;
            for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos;
                 rest.remove_prefix(nl + 1))
                lines.emplace_back(rest.substr(0, nl));
        }
    } else {
        while (auto l = r.next())
            lines.push_back(*l);
    }
    w.join();
    ::close(p[0]);
    return lines;
}

TEST(LineReader, LineEndsAndCarriageReturns) {
    using v = std::vector<std::string>;
    EXPECT_EQ(readAll("a\nb\n"), (v{"a", "b"}));
    EXPECT_EQ(readAll("a\r\nb\r\r\n"), (v{"a", "b\r"}));  // one CR dropped by the reader
    EXPECT_EQ(readAll("\n\n"), (v{"", ""}));
    EXPECT_EQ(readAll("last"), (v{"last"}));
    EXPECT_EQ(readAll("x\nlast\r"), (v{"x", "last\r"}));
    EXPECT_EQ(readAll(""), v{});
}

TEST(LineReader, LongestLineFitsOneMoreEndsReading) {
    std::string fits(lineReader::maxLine - 1, 'x');
    auto lines = readAll(fits + "\nnext\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), fits.size());
    EXPECT_EQ(lines[1], "next");

    lines = readAll(std::string(lineReader::maxLine, 'x') + "\nnext\n");
    EXPECT_TRUE(lines.empty());
}

TEST(LineReader, BatchesHoldWholeLinesOnly) {
    using v = std::vector<std::string>;
    EXPECT_EQ(readAll("a\nhalf a li", lineReader::maxLine, true), v{"a"});
    EXPECT_EQ(readAll("a\nb\n", lineReader::maxLine, true), (v{"a", "b"}));
    EXPECT_EQ(readAll("cut", lineReader::maxLine, true), v{});
    // One carriage return before each line feed goes, as for single lines.
    EXPECT_EQ(readAll("a\r\nb\r\r\n\r\nc\rd\n", lineReader::maxLine, true),
              (v{"a", "b\r", "", "c\rd"}));
    // Lines far larger than one read, and a line one byte over the limit.
    std::string big(3 << 20, 'x');
    EXPECT_EQ(readAll(big + "\r\n" + big + "\n", lineReader::maxLine, true), (v{big, big}));
    EXPECT_EQ(readAll("ok\n" + std::string(64, 'y') + "\n", 64, true), v{"ok"});
}

TEST(LineReader, SmallLimitForUntrustedInput) {
    auto lines = readAll("hello\tabc\t2\n" + std::string(100, 'y') + "\n", 64);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "hello\tabc\t2");
}

TEST(Output, TwoTasksNeverInterleaveLines) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto u = *makeStdioUI(p[1]);
    const int n = 200;
    std::string a(70000, 'a'), b(70000, 'b');
    std::thread t1([&] {
        for (int i = 0; i < n; i++)
            uiSend(*u, {"data", "x", a});
    });
    std::thread t2([&] {
        for (int i = 0; i < n; i++)
            uiSendRaw(*u, "data\ty\t" + b);
    });
    th::lineIn in(p[0]);
    int seen = 0;
    for (; seen < 2 * n; seen++) {
        auto l = in.line(std::chrono::seconds(10));
        ASSERT_TRUE(l);
        auto f = th::split(*l);
        ASSERT_EQ(f.size(), 3u);
        EXPECT_TRUE((f[1] == "x" && f[2] == a) || (f[1] == "y" && f[2] == b));
    }
    t1.join();
    t2.join();
    ::close(p[0]);
    ::close(p[1]);
}

TEST(Output, WritesToAVanishedFrontEndAreDropped) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[0]);
    auto u = *makeStdioUI(p[1]);
    uiReply(*u, "1", "ok");  // EPIPE (SIGPIPE is ignored by the harness)
    uiReply(*u, "2", "ok");
    EXPECT_TRUE(uiFailed(*u));
    ::close(p[1]);
}

// The dispatcher run against a pipe; lines come back through th::lineIn.
struct dispatch : ::testing::Test {
    int p[2];
    uiRef u;
    std::unique_ptr<th::lineIn> out;
    void SetUp() override {
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        u = *makeStdioUI(p[1]);
        out = std::make_unique<th::lineIn>(p[0]);
    }
    void TearDown() override {
        ::close(p[0]);
        ::close(p[1]);
    }
};

TEST_F(dispatch, FailingCommandAnswersInternalErrorAndGoesOn) {
    commands()["explode"] = [](auto&, auto, auto&) { throw std::runtime_error("boom"); };
    handle("explode\tx", u);
    handle("init\t9", u);
    commands().erase("explode");
    EXPECT_EQ(out->line(), "error\t-\t" + b64encode("internal error"));
    EXPECT_EQ(out->line(), "reply\t9\t" + b64encode("ok"));
}

TEST_F(dispatch, MessagesSentBeforeAFailureStaySent) {
    commands()["half"] = [](auto&, auto, const uiRef& ui) {
        uiSendRaw(*ui, "first");
        throw 7;
    };
    handle("half", u);
    commands().erase("half");
    EXPECT_EQ(out->line(), "first");
    EXPECT_EQ(out->line(), "error\t-\t" + b64encode("internal error"));
}

TEST_F(dispatch, SimpleRowsAndUnknownNames) {
    for (const char* l : {"INIT\t1", "Init\t1", "init \t1", "", "\t\t", "wset\ta", "flash", "nope"})
        handle(l, u);
    handle("wstate\t3", u);
    handle("init", u);
    EXPECT_EQ(out->line(), "reply\t3\t");
    EXPECT_EQ(out->line(), "reply\t\t" + b64encode("ok"));
    EXPECT_TRUE(out->quiet(std::chrono::milliseconds(50)));
}

}  // namespace
