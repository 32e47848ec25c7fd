// The real binary in local mode, over pipes: framing, simple commands and the
// end of local mode.

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <random>

#include "harness.h"

using namespace th;

namespace {

TEST(LocalMode, InitIsAnsweredWithExactBytes) {
    host h;
    h.send("init\t7");
    h.send("init");
    EXPECT_EQ(h.out.line(), "reply\t7\tb2s=");
    EXPECT_EQ(h.out.line(), "reply\t\tb2s=");
    h.closeIn();
    EXPECT_TRUE(h.out.ended());
    EXPECT_EQ(h.wait(), 0);
}

TEST(LocalMode, CarriageReturnsAndIgnoredLines) {
    host h;
    h.sendRaw("init\t1\r\n");
    h.sendRaw("init\t2\r\r\r\n");
    h.sendRaw("INIT\t3\nInit\t3\ninit \t3\n\n\t\t\nwset\tx\nflash\nbogus\tline\n");
    h.sendRaw("wstate\t4\n");
    EXPECT_EQ(h.out.line(), "reply\t1\tb2s=");
    EXPECT_EQ(h.out.line(), "reply\t2\tb2s=");
    EXPECT_EQ(h.out.line(), "reply\t4\t");
}

TEST(LocalMode, LastLineWithoutLineFeedIsHandled) {
    host h;
    h.sendRaw("init\t1\ninit\t2");
    h.closeIn();
    EXPECT_EQ(h.out.line(), "reply\t1\tb2s=");
    EXPECT_EQ(h.out.line(), "reply\t2\tb2s=");
    EXPECT_EQ(h.wait(), 0);
}

TEST(LocalMode, LineOfExactlyTheLimitIsReadOneMoreEndsWithZero) {
    const size_t limit = 64u << 20;
    {
        host h;
        // "wset" ignores its fields, so a maximal line is read and dropped.
        std::string line = "wset\t" + std::string(limit - 6, 'x');
        h.send(line);  // limit bytes with the line feed
        h.send("init\t1");
        EXPECT_EQ(h.out.line(std::chrono::seconds(20)), "reply\t1\tb2s=");
    }
    {
        host h;
        h.send("wset\t" + std::string(limit - 5, 'x'));
        h.send("init\t1");
        EXPECT_TRUE(h.out.ended(std::chrono::seconds(20)));
        EXPECT_EQ(h.wait(), 0);
    }
}

TEST(LocalMode, OptionsWithoutUsableValueMeanLocalMode) {
    for (auto args :
         std::vector<std::vector<std::string>>{{"--daemon"},
                                               {"--data"},
                                               {"--daemon", "", "--daemon", "/nonexistent/x"},
                                               {"x", "y"}}) {
        host h(args);
        h.send("list\t1");
        auto l = h.out.msg("reply", "1");
        ASSERT_TRUE(l);
        EXPECT_EQ(unb64(split(*l)[2]), R"({"mode":"local","sessions":{}})");
    }
}

TEST(LocalMode, DataDirectoryWhereNoServiceCanStartFallsBackToLocal) {
    tempDir d;
    writeFileText(d / "file", "x");
    // A data directory below a plain file can never be created.
    host h({"--data", d / "file/sub"});
    h.send("init\t5");
    EXPECT_EQ(h.out.line(std::chrono::seconds(15)), "reply\t5\tb2s=");
    h.send("list\t6");
    auto l = h.out.msg("reply", "6");
    ASSERT_TRUE(l);
    EXPECT_EQ(unb64(split(*l)[2]), R"({"mode":"local","sessions":{}})");
}

}  // namespace

namespace {

// A session "a" running cat, for the random lines to act on.
std::string spawnLineForFuzz() {
    return "spawn\ta\t0\t0\t" + b64(R"(["cat"])") + "\t\t";
}

// Random lines built from real command names and malformed fields: the host
// answers every well-formed "init" after them and never crashes or hangs.
TEST(LocalMode, MalformedInputNeverCrashesOrHangs) {
    const char* names[] = {"init",  "wstate", "wset",   "flash",  "bus",     "findfile",
                           "spawn", "write",  "resize", "attach", "release", "kill",
                           "list",  "quit",   "SPAWN",  "",       "x"};
    const char* fieldsPool[] = {"",     "-1",   "0",     "1",        "99999999999999999999",
                                "abc",  "====", "AAAA=", "W10=",     "bnVsbA==",
                                "e30=", "\r",   "a\rb",  "\xff\xfe", "WyJcdTAwMDAiXQ=="};
    std::mt19937 rng(12345);
    host h;
    h.send(spawnLineForFuzz());
    for (int i = 0; i < 3000; i++) {
        std::string line = names[rng() % std::size(names)];
        int n = int(rng() % 8);
        for (int k = 0; k < n; k++) {
            line += '\t';
            if (rng() % 5 == 0)
                line += "a";  // the id most lines name
            else
                line += fieldsPool[rng() % std::size(fieldsPool)];
        }
        h.send(line);
        if (i % 500 == 0) {
            h.send("init\tcheck" + std::to_string(i));
            ASSERT_TRUE(h.out.msg("reply", "check" + std::to_string(i), 10000ms)) << line;
        }
    }
    h.send("init\tend");
    EXPECT_TRUE(h.out.msg("reply", "end", 10000ms));
    h.closeIn();
    EXPECT_EQ(h.wait(3000ms), 0);
}

}  // namespace
