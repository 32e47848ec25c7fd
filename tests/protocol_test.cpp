// Unit tests of the line protocol pieces: fields, decimals, options, the line
// reader, output channels and the dispatcher's recovery.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

#include "base64.h"
#include "commands.h"
#include "harness.h"
#include "lines.h"
#include "loop.h"
#include "options.h"
#include "output.h"
#include "ring.h"
#include "session.h"

using namespace std::chrono_literals;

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

// A ui on the write end of a pipe, driven by a loop of its own.
struct output : ::testing::Test {
    int p[2];
    std::unique_ptr<eventLoop> loop;
    uiRef u;
    void SetUp() override {
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        loop = std::move(*eventLoop::make());
        u = makeStdioUI(*loop, p[1]);
    }
    void TearDown() override {
        u.reset();
        ::close(p[0]);
        if (p[1] >= 0) ::close(p[1]);
    }
    // Runs the loop until everything queued has been written.
    void runUntilWritten() {
        uiWhenWritten(*u, [this] { loop->stop(); });
        loop->run();
    }
};

// Lines and ring ranges come out in the order they were queued, ranges as
// "data" lines that hold exactly the ring's bytes, while the queue is written
// as the reader takes it.
TEST_F(output, LinesAndRangesKeepTheirOrder) {
    auto r = std::make_shared<ring>();
    std::string bytes;
    for (int i = 0; i < 300000; i++)
        bytes.push_back(char('a' + i % 26));
    record(*r, bytes);
    uiSend(*u, {"first"});
    uiSendRange(*u, r, "s", 0, 100000);
    uiSend(*u, {"middle"});
    uiSendRange(*u, r, "s", 100000, 100001);
    uiSendRange(*u, r, "s", 100001, 300000);  // joins the range before it
    uiSendRaw(*u, "last");
    std::vector<std::string> lines;
    std::thread reader([&] {
        th::lineIn in(p[0]);
        while (auto l = in.line(10000ms)) {
            lines.push_back(*l);
            if (*l == "last") break;
        }
    });
    runUntilWritten();
    reader.join();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "first");
    EXPECT_EQ(lines.back(), "last");
    std::string before, after;
    bool seenMiddle = false;
    for (size_t i = 1; i + 1 < lines.size(); i++) {
        if (lines[i] == "middle") {
            seenMiddle = true;
            continue;
        }
        auto f = th::split(lines[i]);
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0], "data");
        EXPECT_EQ(f[1], "s");
        (seenMiddle ? after : before) += th::unb64(f[2]);
    }
    EXPECT_TRUE(seenMiddle);
    EXPECT_EQ(before, bytes.substr(0, 100000));
    EXPECT_EQ(after, bytes.substr(100000));
}

// Producers pause above the high-water mark and are called back once the
// reader has taken the queue below the low-water mark.
TEST_F(output, RoomIsReportedOnceTheReaderCatchesUp) {
    auto r = std::make_shared<ring>();
    record(*r, std::string(ring::largestSize, 'x'));
    uiSendRange(*u, r, "s", 0, int64_t(ring::largestSize));
    EXPECT_TRUE(uiFull(*u));
    bool room = false;
    u->onRoom.push_back([&] {
        room = true;
        EXPECT_LT(uiQueued(*u), lowWater);
        loop->stop();
    });
    std::thread reader([&] {
        char buf[65536];
        while (::read(p[0], buf, sizeof buf) > 0) {
        }
    });
    loop->run();
    EXPECT_TRUE(room);
    runUntilWritten();
    u.reset();
    ::close(std::exchange(p[1], -1));  // the reader sees the end
    reader.join();
}

TEST_F(output, WritesToAVanishedFrontEndAreDropped) {
    ::close(p[0]);
    p[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool failed = false;
    u->onFail = [&] { failed = true; };
    uiReply(*u, "1", "ok");  // EPIPE (SIGPIPE is ignored by the harness)
    uiFlushUntil(*u, std::chrono::steady_clock::now());
    uiReply(*u, "2", "ok");
    EXPECT_TRUE(failed);
    EXPECT_TRUE(u->failed);
    EXPECT_EQ(uiQueued(*u), 0u);
}

// The dispatcher run against a pipe; lines come back through th::lineIn.
struct dispatch : ::testing::Test {
    int p[2];
    std::unique_ptr<eventLoop> loop;
    std::unique_ptr<host> h;
    frontRef u;
    std::unique_ptr<th::lineIn> out;
    void SetUp() override {
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        loop = std::move(*eventLoop::make());
        h = std::make_unique<host>(*loop, "");
        u = frontEndOn(makeStdioUI(*loop, p[1]));
        out = std::make_unique<th::lineIn>(p[0]);
    }
    void TearDown() override {
        u.reset();
        h.reset();
        loop.reset();
        ::close(p[0]);
        ::close(p[1]);
    }
    void run(std::string_view line) {
        handle(*h, line, u);
        uiFlushUntil(*u->out, std::chrono::steady_clock::now() + 1s);
    }
};

// A failure inside a command, here the service's part of it failing as a
// lack of memory would, answers "internal error"; whatever the command sent
// before it stays sent, and the next line is read as usual.
TEST_F(dispatch, FailingCommandAnswersInternalErrorAndGoesOn) {
    h->hooks.quit = [] { throw std::runtime_error("boom"); };
    h->hooks.broadcast = [](const frontRef&, std::string_view) { throw std::bad_alloc(); };
    h->hooks.upgrade = [](const frontRef& from, std::string_view id, std::string) {
        uiReply(*from->out, id, "first");
        throw 7;
    };
    struct {
        const char* line;
        std::vector<std::string> before;  // what the command sends before it fails
    } cases[] = {
        {"quit", {}},
        {"bus\thello", {}},
        {"upgrade\t5\tL3g=", {"reply\t5\t" + b64encode("first")}},
    };
    for (auto& c : cases) {
        run(c.line);
        run("init\t9");
        for (auto& want : c.before)
            EXPECT_EQ(out->line(), want) << c.line;
        EXPECT_EQ(out->line(), "error\t-\t" + b64encode("internal error")) << c.line;
        EXPECT_EQ(out->line(), "reply\t9\t" + b64encode("ok")) << c.line;
    }
    EXPECT_TRUE(out->quiet(std::chrono::milliseconds(50)));
}

TEST_F(dispatch, SimpleRowsAndUnknownNames) {
    for (const char* l : {"INIT\t1", "Init\t1", "init \t1", "", "\t\t", "wset\ta", "flash", "nope"})
        run(l);
    run("wstate\t3");
    run("init");
    EXPECT_EQ(out->line(), "reply\t3\t");
    EXPECT_EQ(out->line(), "reply\t\t" + b64encode("ok"));
    EXPECT_TRUE(out->quiet(std::chrono::milliseconds(50)));
}

// Of the commands on a session, only "attach" and "follow" answer an id that
// names none, with the id as sent; the others send nothing.
TEST_F(dispatch, CommandsOnAnUnknownSession) {
    struct {
        const char* line;
        const char* answer;  // nullptr: nothing
    } cases[] = {
        {"write\tnone\taGk=", nullptr},
        {"resize\tnone\t80\t24", nullptr},
        {"release\tnone", nullptr},
        {"unfollow\tnone", nullptr},
        {"kill\tnone", nullptr},
        {"kill", nullptr},
        {"attach\tnone\tg\t0", "noattach\tnone"},
        {"attach\tnone\tg\t0\tscreen\t5", "noattach\tnone"},
        {"follow\tnone\tg\t0", "noattach\tnone"},
        {"follow\t\xff odd\r", "noattach\t\xff odd\r"},
        {"attach", "noattach\t"},
    };
    for (auto& c : cases) {
        run(c.line);
        run("init\t1");
        if (c.answer) {
            EXPECT_EQ(out->line(), c.answer) << c.line;
        }
        EXPECT_EQ(out->line(), "reply\t1\t" + b64encode("ok")) << c.line;
    }
    EXPECT_TRUE(out->quiet(std::chrono::milliseconds(50)));
}

}  // namespace
