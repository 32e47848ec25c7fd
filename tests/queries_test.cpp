// The host queries: process trees below sessions, working folders, and the
// file finder, first as pure functions over fixed tool output, then through
// the real binary with real children, /bin/ps and lsof.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "json.h"
#include "queries.h"

// The tests work in two layers. The pure functions are called directly on tables of input and
// compared with exact strings, so for the JSON results member order and escaping count as much as
// content. The end-to-end tests start a host, spawn sessions in it, send tab-separated commands
// and compare the decoded replies, then close the host's input and expect exit status 0. findFile
// takes its home folder from HOME, so its direct tests run in a fixture that swaps the variable
// and puts it back. environ is declared here because the end-to-end tests build a changed
// environment for the host from it.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- paths

TEST(QueriesPath, CleanPathIsLexical) {
    // A ".." cancels the name before it, stays when there is none to cancel, and is dropped at the
    // root; a relative path that cancels out becomes ".". In
    // "abc/def/../../../ghi/jkl/../../../mno" the first two ".." remove def and abc and the third
    // stays. The next two remove jkl and ghi, the last one joins the one kept, and the result is
    // "../../mno".
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},
        {".", "."},
        {"..", ".."},
        {"../..", "../.."},
        {"../../abc", "../../abc"},
        {"abc", "abc"},
        {"abc/def", "abc/def"},
        {"/", "/"},
        {"//", "/"},
        {"/abc", "/abc"},
        {"//abc", "/abc"},
        {"///abc", "/abc"},
        {"abc/", "abc"},
        {"/abc/", "/abc"},
        {"abc//", "abc"},
        {"abc//def//ghi", "abc/def/ghi"},
        {"abc/./def", "abc/def"},
        {"/./abc/def", "/abc/def"},
        {"abc/.", "abc"},
        {"./abc", "abc"},
        {"abc/def/ghi/../jkl", "abc/def/jkl"},
        {"abc/def/../ghi/../jkl", "abc/jkl"},
        {"abc/def/..", "abc"},
        {"abc/def/../..", "."},
        {"/abc/def/../..", "/"},
        {"abc/def/../../..", ".."},
        {"/abc/def/../../..", "/"},
        {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
        {"/../abc", "/abc"},
        {"/..", "/"},
        {"abc/./../def", "def"},
        {"abc//./../def", "def"},
        {"abc/../../././../def", "../../def"},
        {"..a/b..", "..a/b.."},
        {".../x", ".../x"},
        // Blanks and carriage returns are part of element names.
        {"a/ b /c", "a/ b /c"},
        {"dir\r/x", "dir\r/x"},
        {" /x", " /x"},
    };
    for (auto& c : cases)
        EXPECT_EQ(cleanPath(c.in), c.want) << "in: " << c.in;
}

// The name is joined below dir even when it starts with a slash, yet its ".." parts may climb out
// of dir. From /home/u/Desktop, "../../../../etc" uses three ".." to reach the root and the fourth
// has no effect, giving /etc. An empty dir must not turn "b" into "/b".
TEST(QueriesPath, JoinPathWritesOneSlashAndCleans) {
    struct {
        const char* dir;
        const char* name;
        const char* want;
    } cases[] = {
        {"a", "b", "a/b"},
        {"a/", "/b", "a/b"},
        {"a", "", "a"},
        {"a/b/", "", "a/b"},
        {"", "b", "b"},
        {"/", "x", "/x"},
        {"/home/u/Desktop", "../Downloads/f", "/home/u/Downloads/f"},
        {"/home/u/Desktop", "../../../../etc", "/etc"},
        {"Desktop", "../..", ".."},
        {"/d", "sub/./f.txt", "/d/sub/f.txt"},
    };
    for (auto& c : cases)
        EXPECT_EQ(joinPath(c.dir, c.name), c.want) << "dir: " << c.dir << " name: " << c.name;
}

// ---------------------------------------------------------------- procs

TEST(QueriesProcs, SplitFieldsAtUnicodeWhiteSpace) {
    using V = std::vector<std::string>;
    // Some literals are broken right after a hex escape because the next letter, such as b or c,
    // is itself a hex digit and would be read as part of the escape. The multi-byte blanks have to
    // be matched as whole sequences: a lone 0xC2 or 0xE2 stays in its field.
    struct {
        std::string in;
        V want;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"  1  2  a   b  ", {"1", "2", "a", "b"}},
        {"1\t2\v3\f4\r5 6", {"1", "2", "3", "4", "5", "6"}},
        {"a\xC2\xA0"
         "b",
         {"a", "b"}},  // U+00A0
        {"a\xC2\x85"
         "b",
         {"a", "b"}},  // U+0085
        {"a\xE1\x9A\x80"
         "b",
         {"a", "b"}},  // U+1680
        {"a\xE2\x80\x80"
         "b\xE2\x80\x8A"
         "c",
         {"a", "b", "c"}},  // U+2000, U+200A
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         {"a", "b", "c"}},  // U+2028, U+2029
        {"a\xE2\x80\xAF"
         "b\xE2\x81\x9F"
         "c\xE3\x80\x80"
         "d",
         {"a", "b", "c", "d"}},  // U+202F, U+205F, U+3000
        {"a\xE2\x80\x8B"
         "b",
         {"a\xE2\x80\x8B"
          "b"}},                           // U+200B is no white space
        {"a\xC2 b", {"a\xC2", "b"}},       // a stray lead byte is no white space
        {"\xE2\xC2\x85x", {"\xE2", "x"}},  // U+0085 after an invalid byte
        {"caf\xC3\xA9 x", {"caf\xC3\xA9", "x"}},
    };
    for (auto& c : cases) {
        // The pieces are copied into strings for the comparison, and c.in stays alive while they
        // are read.
        auto got = splitFields(c.in);
        EXPECT_EQ(V(got.begin(), got.end()), c.want) << "in: " << c.in;
    }
}

// Stands for a ps run that worked. As the failure cases below show, the first flag is false for a
// non-zero exit and the second is false when the tool never started.
toolOutput psOk(std::string out) {
    return toolOutput{std::move(out), true, true};
}

// A listing of a chain below pid first: first -> first+1 -> ... (n processes below first).
std::string chain(int first, int n) {
    // chain(100, 2) gives "101 100 c1" and "102 101 c2". The pid passed as first appears only as a
    // parent and has no line of its own, just like a session whose own line is not needed for the
    // walk.
    std::string s;
    for (int i = 1; i <= n; i++)
        s += std::to_string(first + i) + " " + std::to_string(first + i - 1) + " c" +
             std::to_string(i) + "\n";
    return s;
}

// ["c<from>", ..., "c<to>"] as JSON.
std::string chainLines(int from, int to, std::vector<std::string> more = {}) {
    // chainLines(1, 2, {"f1"}) gives ["c1","c2","f1"]. The text goes through jsonStrings so that
    // it can be compared byte for byte with a reply.
    std::vector<std::string> v;
    for (int i = from; i <= to; i++)
        v.push_back("c" + std::to_string(i));
    v.insert(v.end(), more.begin(), more.end());
    return jsonStrings(v);
}

TEST(QueriesProcs, ParseAndWalkTable) {
    using snap = std::vector<std::pair<std::string, pid_t>>;
    // Pids 1001 to 1100 are children of 1000, and 2001 to 2100 hang one below each of them. The
    // expected names are collected in the loop that writes the children's lines, so both stand in
    // listing order.
    std::string hundred, hundredWant;
    {
        std::vector<std::string> kids;
        for (int i = 1; i <= 100; i++) {
            hundred += std::to_string(1000 + i) + " 1000 kid" + std::to_string(i) + "\n";
            kids.push_back("kid" + std::to_string(i));
        }
        // Grandchildren are never reached: the list is past the bound after
        // the first expansion.
        for (int i = 1; i <= 100; i++)
            hundred += std::to_string(2000 + i) + " " + std::to_string(1000 + i) + " grand\n";
        hundredWant = "{\"s\":" + jsonStrings(kids) + "}";
    }
    // 63 lines in a chain, then the last one has five children: all five are
    // taken, so the list ends with 68 lines.
    std::string fan = chain(100, 63);
    // The parent 163 is the last process of the chain, c63. When its turn comes the list has 63
    // lines, still under 64, so it is expanded and its five children come in together.
    for (int i = 1; i <= 5; i++)
        fan += std::to_string(300 + i) + " 163 f" + std::to_string(i) + "\n";
    // This process is a child of f1, pid 301. By then the list has 68 lines, so f1 must not be
    // expanded and "deeper" must not show up.
    fan += "400 301 deeper\n";

    // In the first case a and b are listed together as children of 10. The walk then takes the
    // last one pushed, b, and lists b1 before going back to a for a1. In the cycle case the
    // session's own process 20 is listed as x because 21 names it as a child, and the walk ends
    // there since 21 was already seen. Sessions are given as pairs in no special order, while the
    // members of the result are sorted by id.
    struct {
        const char* name;
        std::string ps;
        snap sessions;
        std::string want;
    } cases[] = {
        {"children stand together, last pushed expands first",
         "10 1 sh\n11 10 a\n12 10 b\n13 11 a1\n14 12 b1\n",
         {{"s", 10}},
         R"({"s":["a","b","b1","a1"]})"},
        {"listing order, not pid order",
         "14 12 b1\n12 10 b\n13 11 a1\n11 10 a\n",
         {{"s", 10}},
         R"({"s":["b","a","a1","b1"]})"},
        {"chain of 70 ends after 64",
         chain(100, 70),
         {{"s", 100}},
         "{\"s\":" + chainLines(1, 64) + "}"},
        {"bound tested before each expansion",
         fan,
         {{"s", 100}},
         "{\"s\":" + chainLines(1, 63, {"f1", "f2", "f3", "f4", "f5"}) + "}"},
        {"100 direct children all listed", hundred, {{"s", 1000}}, hundredWant},
        {"blanks collapse, edges trimmed",
         "  5   1   sleep    10 \t  x  \n6 5 a\xC2\xA0\xC2\xA0"
         "b\r\n",
         {{"s", 1}},
         R"({"s":["sleep 10 x","a b"]})"},
        {"equal pid and ppid ignored",
         "5 5 self\n6 5 kid\n0 0 zero\n",
         {{"s", 5}, {"z", 0}},
         R"({"s":["kid"],"z":[]})"},
        {"unusable lines ignored",
         "6 5\n6\nx 5 alpha\n6a 5 beta\n7 5x gamma\n- 5 delta\n+ 5 eps\n"
         "99999999999999999999 5 big\n8 5 ok\n",
         {{"s", 5}},
         R"({"s":["ok"]})"},
        {"ids may carry a sign",
         "+7 +5 plus\n-3 5 minus\n",
         {{"s", 5}},
         R"({"s":["plus","minus"]})"},
        {"header-like line ignored", "  PID  PPID ARGS\n6 5 x\n", {{"s", 5}}, R"({"s":["x"]})"},
        {"child missing from listing gets []", "6 5 x\n", {{"s", 77}}, R"({"s":[]})"},
        {"visited set breaks a cycle", "20 21 x\n21 20 y\n", {{"s", 20}}, R"({"s":["y","x"]})"},
        {"a pid listed twice counts once",
         "6 5 x\n7 6 y\n7 6 y\n",
         {{"s", 5}},
         R"({"s":["x","y"]})"},
        {"each session walks on its own, members sorted",
         "6 5 x\n7 6 y\n",
         {{"b", 6}, {"a", 5}, {"c", 7}},
         R"({"a":["x","y"],"b":["y"],"c":[]})"},
        {"ids and lines escaped",
         "6 5 echo <a&b>\n",
         {{"<&>", 5}},
         R"({"\u003c\u0026\u003e":["echo \u003ca\u0026b\u003e"]})"},
        {"no session", "6 5 x\n", {}, "{}"},
        {"no trailing line feed", "6 5 x", {{"s", 5}}, R"({"s":["x"]})"},
    };
    // The whole JSON text is compared, so a changed member order, a lost escape or an extra blank
    // fails the case too.
    for (auto& c : cases)
        EXPECT_EQ(procsFrom(psOk(c.ps), c.sessions), c.want) << c.name;
}

TEST(QueriesProcs, FailedToolGivesEmptyObject) {
    // The first output below holds a usable child of pid 5, so "{}" shows that output of a failed
    // ps is thrown away. It also differs from a ps that worked but found no child, which gives the
    // session an empty list.
    std::vector<std::pair<std::string, pid_t>> s{{"s", 5}};
    EXPECT_EQ(procsFrom(toolOutput{"6 5 x\n", false, true}, s), "{}");  // non-zero exit
    EXPECT_EQ(procsFrom(toolOutput{"", false, false}, s), "{}");        // never started
}

// ---------------------------------------------------------------- cwds

TEST(QueriesCwds, ParseTable) {
    // The key is the pid as text and the value is the session id. Since the lookup compares text,
    // "010" and "+11" name no session, although they would be 10 and 11 as numbers.
    std::map<std::string, std::string> two{{"10", "a"}, {"11", "b"}};
    // A p line chooses the session that the following n lines belong to. For "p10, n/x, p99, n/z"
    // the unknown 99 has to clear that choice, or /z would replace /x as the folder of a. A
    // session without a folder gets no member here, while procsFrom gives a childless session an
    // empty list.
    struct {
        const char* name;
        std::string out;
        std::map<std::string, std::string> pids;
        std::string want;
    } cases[] = {
        {"p then n", "p10\nn/tmp/a\np11\nn/tmp/b\n", two, R"({"a":"/tmp/a","b":"/tmp/b"})"},
        {"other field lines ignored", "p10\nfcwd\ntDIR\nn/x\n\n", two, R"({"a":"/x"})"},
        {"n before the first p ignored", "n/early\np10\nn/x\n", two, R"({"a":"/x"})"},
        {"unknown pid names no session", "p99\nn/z\np10\nn/x\n", two, R"({"a":"/x"})"},
        {"unknown pid ends the current session", "p10\nn/x\np99\nn/z\n", two, R"({"a":"/x"})"},
        {"later n replaces", "p10\nn/first\nn/second\n", two, R"({"a":"/second"})"},
        {"pid compared as text", "p010\nn/x\np+11\nn/y\n", two, "{}"},
        {"folder kept whole, escaped", "p10\nn/a b/<c>&d \n", two,
         R"({"a":"/a b/\u003cc\u003e\u0026d "})"},
        {"empty session id gets its folder", "p10\nn/x\n", {{"10", ""}}, R"({"":"/x"})"},
        {"no trailing line feed", "p11\nn/y", two, R"({"b":"/y"})"},
        {"nothing printed", "", two, "{}"},
    };
    for (auto& c : cases)
        EXPECT_EQ(cwdsFrom(c.out, c.pids), c.want) << c.name;
}

// ---------------------------------------------------------------- findFile

// Runs each test with HOME set to a fresh folder holding Desktop and Downloads.
class QueriesFind : public ::testing::Test {
  protected:
    // HOME is process-wide state, so the earlier value is kept for TearDown. Keeping it in an
    // optional tells a HOME that was unset from one that was set but empty.
    void SetUp() override {
        const char* h = std::getenv("HOME");
        // The value is copied before setenv runs, because the pointer from getenv may no longer be
        // good once the variable changes.
        if (h) oldHome = h;
        ::setenv("HOME", tmp.path().c_str(), 1);
        // Both folders start out empty. Tests rely on that when they remove them to make the
        // search move on to the next candidate.
        std::filesystem::create_directory(tmp / "Desktop");
        std::filesystem::create_directory(tmp / "Downloads");
    }
    // gtest runs this after a failed assertion in the test body as well, so a test that changes or
    // unsets HOME need not repair it.
    void TearDown() override {
        if (oldHome)
            ::setenv("HOME", oldHome->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    // Writes size bytes to path and, when ms is given, sets its modification time.
    static void file(const std::string& path, size_t size, std::optional<timespec> mtime = {}) {
        // Parent folders are made on demand, which lets a test name a file in a folder that does
        // not exist yet, such as "cr\r/g".
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        th::writeFileText(path, std::string(size, 'x'));
        if (mtime) {
            // utimensat takes the access time first and the modification time second; both get the
            // same value.
            timespec t[2] = {*mtime, *mtime};
            // A failed assertion here leaves only this helper, and the calling test goes on.
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
        }
    }
    // gtest builds a new fixture object for each test, so no test sees files that another one
    // made.
    th::tempDir tmp;
    std::optional<std::string> oldHome;
};

TEST_F(QueriesFind, SizeAndTimeTable) {
    // 123.999999 ms past the second: the entry's time is ...123 ms (truncated,
    // not rounded).
    const int64_t t = 1700000000123;
    file(tmp / "Desktop/f.bin", 5, timespec{1700000000, 123999999});
    const std::string hit = tmp / "Desktop/f.bin";
    // A time of zero or below switches the time check off, while the size must match in either
    // case. A positive time matches when it is less than 2000 ms away on either side: t + 1999 is
    // a hit and t + 2000 is not. The INT64_MIN row also covers a value whose plain difference from
    // the file's time would overflow.
    struct {
        int64_t size;
        int64_t mtime;
        bool match;
    } cases[] = {
        // t + 2000 would match if the 123.999999 ms were rounded up.
        {5, t, true},          {5, t - 1999, true}, {5, t + 1999, true}, {5, t - 2000, false},
        {5, t + 2000, false},  {5, 0, true},        {5, -1, true},       {5, INT64_MIN, true},
        {5, INT64_MAX, false}, {5, 1, false},       {4, 0, false},       {6, 0, false},
        {4, t, false},         {6, t, false},
    };
    for (auto& c : cases)
        EXPECT_EQ(findFile("f.bin", c.size, c.mtime, false, ""), c.match ? hit : "")
            << "size " << c.size << " mtime " << c.mtime;
}

TEST_F(QueriesFind, FolderFlagTable) {
    std::filesystem::create_directory(tmp / "Desktop/dir");
    file(tmp / "Desktop/plain", 3);
    struct stat st;
    // The folder's real size is used for the first case, so the refusal can come only from the
    // kind of entry and not from a size that differs.
    ASSERT_EQ(::stat((tmp / "Desktop/dir").c_str(), &st), 0);
    struct {
        const char* name;
        int64_t size;
        bool folder;
        std::string want;
    } cases[] = {
        {"dir", int64_t(st.st_size), false, ""},  // a folder never answers a file request
        {"dir", 0, true, tmp / "Desktop/dir"},
        {"dir", 12345, true, tmp / "Desktop/dir"},  // size is not looked at
        {"plain", 3, true, ""},                     // a file never answers a folder request
        {"plain", 3, false, tmp / "Desktop/plain"},
        {"missing", 0, true, ""},
    };
    // The time is passed as 0 throughout, which keeps it out of the decision.
    for (auto& c : cases)
        EXPECT_EQ(findFile(c.name, c.size, 0, c.folder, ""), c.want)
            << c.name << " folder=" << c.folder;
}

TEST_F(QueriesFind, CandidateOrder) {
    th::tempDir extra;
    file(tmp / "Desktop/all", 1);
    file(tmp / "Downloads/all", 1);
    file(extra / "all", 1);
    file(tmp / "Downloads/two", 1);
    file(extra / "two", 1);
    file(extra / "one", 1);
    // The same extra folder twice, and empty lines, change nothing.
    std::string extras = "\n" + extra.path() + "\n\n" + extra.path() + "\n";
    // The names say how many folders hold a file, and the hit moves on as the earlier folders lack
    // it: Desktop first, then Downloads, then the extra folders. All the files have one byte, so
    // size cannot decide between them.
    EXPECT_EQ(findFile("all", 1, 0, false, extras), tmp / "Desktop/all");
    EXPECT_EQ(findFile("two", 1, 0, false, extras), tmp / "Downloads/two");
    EXPECT_EQ(findFile("one", 1, 0, false, extras), extra / "one");
    // Without extra folders the same name finds nothing, which shows that the hit above came from
    // the extra list.
    EXPECT_EQ(findFile("one", 1, 0, false, ""), "");

    // Later extra folders are searched in order.
    th::tempDir second;
    file(second / "late", 1);
    // The first folder has no "late", so the search has to go past it. The last line has no line
    // feed and still counts.
    EXPECT_EQ(findFile("late", 1, 0, false, extra.path() + "\n" + second.path()), second / "late");
}

TEST_F(QueriesFind, ExtraLinesAreNotTrimmed) {
    th::tempDir extra;
    // These folders have a carriage return and a leading blank in their names. Trimming the lines
    // would make them impossible to find.
    file(extra / "f", 2);
    file(extra / "cr\r/g", 2);
    file(extra / " lead/h", 2);
    // The added character makes the line name another folder, one that does not exist, so the file
    // in extra is not found.
    EXPECT_EQ(findFile("f", 2, 0, false, extra.path() + "\r"), "");
    EXPECT_EQ(findFile("f", 2, 0, false, extra.path() + " "), "");
    EXPECT_EQ(findFile("g", 2, 0, false, extra / "cr\r"), extra / "cr\r/g");
    EXPECT_EQ(findFile("h", 2, 0, false, extra / " lead"), extra / " lead/h");
    // The list has three lines: a lone carriage return, the folder with a carriage return after
    // it, and the plain folder. The first two name nothing that exists, and neither may stop the
    // search before the third.
    EXPECT_EQ(findFile("f", 2, 0, false, "\r\n" + extra.path() + "\r\n" + extra.path()),
              extra / "f");
}

TEST_F(QueriesFind, LinksFollowedButPathKept) {
    th::tempDir other;
    file(other / "real.txt", 4);
    std::filesystem::create_symlink(other / "real.txt", tmp / "Desktop/link.txt");
    std::filesystem::create_symlink(other / "gone.txt", tmp / "Desktop/dangling.txt");
    std::filesystem::create_directory(other / "realdir");
    std::filesystem::create_directory_symlink(other / "realdir", tmp / "Desktop/linkdir");
    // The size asked for is that of real.txt, 4 bytes; a link's own size would be the length of
    // the path it holds. The result is still the path of the link, not of its target.
    EXPECT_EQ(findFile("link.txt", 4, 0, false, ""), tmp / "Desktop/link.txt");
    // Size and time are both 0 here, yet a link whose target is missing is no file at all and must
    // not pass as an empty one.
    EXPECT_EQ(findFile("dangling.txt", 0, 0, false, ""), "");
    EXPECT_EQ(findFile("linkdir", 0, 0, true, ""), tmp / "Desktop/linkdir");
}

TEST_F(QueriesFind, DotDotResolvedLexically) {
    // extra/E is a link to deep/sub: physically E/.. is deep, lexically it is
    // the temp folder itself.
    th::tempDir t;
    std::filesystem::create_directories(t / "deep/sub");
    std::filesystem::create_directory_symlink(t / "deep/sub", t / "E");
    // Both files have the same name and size, so the returned path alone tells which of the two
    // was reached.
    file(t / "target.txt", 7);
    file(t / "deep/target.txt", 7);
    EXPECT_EQ(findFile("../target.txt", 7, 0, false, t / "E"), t / "target.txt");
    // From deep the path goes to deep/sub, back to deep, into deep/sub again, back to deep and
    // then up to the temp folder, where target.txt is found.
    EXPECT_EQ(findFile("sub/./../sub/../../target.txt", 7, 0, false, t / "deep"), t / "target.txt");
    file(tmp / "Downloads/d.txt", 1);
    // Found through the Desktop candidate, returned as the cleaned path.
    EXPECT_EQ(findFile("../Downloads//d.txt", 1, 0, false, ""), tmp / "Downloads/d.txt");
}

TEST_F(QueriesFind, EmptyNameWithFolderFlag) {
    th::tempDir extra;
    // Joining an empty name to a folder gives the folder itself, so the first candidate that
    // exists is returned. Desktop wins as long as it is there.
    EXPECT_EQ(findFile("", 0, 0, true, extra.path() + "/"), tmp / "Desktop");
    std::filesystem::remove(tmp / "Desktop");
    EXPECT_EQ(findFile("", 0, 0, true, extra.path() + "/"), tmp / "Downloads");
    std::filesystem::remove(tmp / "Downloads");
    // With Desktop and Downloads gone the search reaches the extra lines. The missing folder is
    // passed over, and the "/./" at the end is cleaned off the result.
    EXPECT_EQ(findFile("", 0, 0, true, "/nonexistent-x\n" + extra.path() + "/./"), extra.path());
    // The same empty name as a file request finds nothing, since what it leads to is a folder.
    EXPECT_EQ(findFile("", 0, 0, false, extra.path()), "");
}

TEST_F(QueriesFind, NameWithNulMatchesNothing) {
    file(tmp / "Desktop/f", 1);
    // The explicit length of 6 keeps the NUL and the text after it in the string. If the name were
    // cut at the NUL, as a C string is, it would match the one-byte file f.
    EXPECT_EQ(findFile(std::string("f\0junk", 6), 1, 0, false, ""), "");
    // The plain name is found, so the empty result above is due to the NUL.
    EXPECT_EQ(findFile("f", 1, 0, false, ""), tmp / "Desktop/f");
}

TEST_F(QueriesFind, EmptyHomeSearchesRelativeFolders) {
    th::tempDir wd;
    file(wd / "Downloads/r.txt", 9);
    // The working folder belongs to the whole process, so it has to be kept and restored for the
    // tests that follow.
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(wd.path().c_str()), 0);
    // An unset HOME and an empty one must behave the same: the candidates become Desktop and
    // Downloads relative to the working folder.
    for (bool unset : {false, true}) {
        if (unset)
            ::unsetenv("HOME");
        else
            ::setenv("HOME", "", 1);
        EXPECT_EQ(findFile("r.txt", 9, 0, false, ""), "Downloads/r.txt") << "unset=" << unset;
        // wd has no Desktop, so the first folder that exists is Downloads, and it is returned as a
        // relative path.
        EXPECT_EQ(findFile("", 0, 0, true, ""), "Downloads") << "unset=" << unset;
    }
    // The checks in the loop are EXPECT and not ASSERT, so a failure there still gets here and the
    // old working folder is restored.
    ASSERT_EQ(::chdir(old), 0);
}

// ---------------------------------------------------------------- end to end

// The host's environment with name set to value.
std::vector<std::string> envWith(const std::string& name, const std::string& value) {
    // An entry is dropped when it starts with the name and its equal sign. Comparing the sign as
    // well keeps a longer name with the same start, so PATH does not remove PATHS. The new entry
    // goes last and is then the only one with that name.
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        if (std::string_view(*e).substr(0, name.size() + 1) != name + "=") env.push_back(*e);
    env.push_back(name + "=" + value);
    return env;
}

// Sends "cmd TAB id" and returns the decoded payload of the reply with that id.
std::optional<std::string> ask(th::host& h, const std::string& cmd, const std::string& id,
                               th::ms timeout = 10000ms) {
    // A reply has the fields "reply", id and base64 payload. Nothing is returned when no reply
    // comes in time, and an empty string when the payload field is missing, so a caller can tell
    // silence from an empty answer.
    h.send(cmd + "\t" + id);
    auto l = h.out.msg("reply", id, timeout);
    if (!l) return std::nullopt;
    auto f = th::split(*l);
    return f.size() > 2 ? th::unb64(f[2]) : "";
}

// The member of a JSON reply, or null when the reply has none.
nlohmann::json member(const std::string& reply, const std::string& key) {
    // Text that is no JSON, or JSON that is no object, gives null as well. A polling test can
    // therefore compare the result with what it waits for and simply try again.
    auto j = jsonParse(reply);
    if (!j || !j->is_object() || !j->contains(key)) return nullptr;
    return (*j)[key];
}

// Ends the host's sessions (and their process groups) by closing its input.
void finish(th::host& h) {
    h.closeIn();
    // This has to follow closeIn, since the host goes on serving while its input is open.
    EXPECT_EQ(h.wait(5000ms), 0);
}

TEST(QueriesE2E, NoSessionGivesEmptyObjects) {
    th::host h;
    EXPECT_EQ(ask(h, "procs", "1"), "{}");
    EXPECT_EQ(ask(h, "cwds", "2"), "{}");
    finish(h);
}

TEST(QueriesE2E, ProcsWalksTheTreeBelowEachSession) {
    th::host h;
    // The child C starts A then B; A starts A1 and becomes "sleep 302", B
    // starts B1 and becomes "sleep 304".
    pid_t c = h.spawn("t<&>", {"sh", "-c",
                               "sh -c 'sleep 301 & exec sleep 302' & "
                               "sh -c 'sleep 303 & exec sleep 304' & wait"});
    // The "wait" keeps C alive as the parent of A and B; if it ended, they would no longer hang
    // below the session. exec keeps the pid of A and B when they turn into sleep, so A1 and B1
    // remain their children.
    ASSERT_GT(c, 0);
    ASSERT_GT(h.spawn("lone", {"sleep", "305"}), 0);
    // A and B are listed together. B was pushed last and is expanded first, so its child 303
    // stands before 301. The order rests on ps listing A before B.
    nlohmann::json want = {"sleep 302", "sleep 304", "sleep 303", "sleep 301"};
    std::string last;
    int n = 0;
    // The shells need time to fork and exec, so the query is repeated until the tree is complete.
    // Each try has its own id, so a late reply cannot be taken for the answer to a newer question.
    ASSERT_TRUE(th::eventually(
        [&] {
            last = ask(h, "procs", "p" + std::to_string(n++)).value_or("");
            return member(last, "t<&>") == want;
        },
        10000ms))
        << last;
    // The raw text is searched because parsing the JSON would undo the escapes.
    EXPECT_NE(last.find(R"("t\u003c\u0026\u003e":)"), std::string::npos) << last;
    EXPECT_NE(last.find(R"("lone":[])"), std::string::npos) << last;
    EXPECT_EQ(jsonParse(last)->size(), 2u) << last;
    finish(h);
}

TEST(QueriesE2E, CwdsReportsTheFolderAfterCd) {
    th::tempDir root;
    // The name holds blanks, which a split at white space would break, and characters that the
    // JSON must escape.
    const std::string sub = "a b <c>&d";
    std::filesystem::create_directory(root / sub);
    th::host h;
    // The session starts in root, which makes the relative cd work. exec then keeps the session's
    // pid, so the process asked about is the one that changed folder.
    ASSERT_GT(h.spawn("w", {"sh", "-c", "cd '" + sub + "' && exec sleep 306"}, 80, 24, root.path()),
              0);
    std::string last;
    int n = 0;
    // A query sent too early may still see root, so the test polls until the new folder shows.
    ASSERT_TRUE(th::eventually(
        [&] {
            last = ask(h, "cwds", "c" + std::to_string(n++)).value_or("");
            return member(last, "w") == nlohmann::json(root / sub);
        },
        10000ms))
        << last;
    EXPECT_EQ(last, "{\"w\":" + jsonQuote(root / sub) + "}");
    EXPECT_NE(last.find("\\u003cc\\u003e\\u0026d"), std::string::npos) << last;
    finish(h);
}

TEST(QueriesE2E, EndedSessionLeavesTheOtherItsMember) {
    th::tempDir root;
    th::host h;
    ASSERT_GT(h.spawn("live", {"sleep", "307"}, 80, 24, root.path()), 0);
    // The shell waits in read and ends as soon as one line arrives, which lets the test choose the
    // moment.
    pid_t gone = h.spawn("gone", {"sh", "-c", "read x"}, 80, 24, root.path());
    ASSERT_GT(gone, 0);
    // Unowned, the ended session stays in the table with its exit kept.
    h.send("release\tgone");
    // The written data travels as base64, so the line feed inside it does not end the command.
    h.send("write\tgone\t" + th::b64("\n"));
    ASSERT_TRUE(th::eventually([&] { return !th::alive(gone); }));
    auto list = ask(h, "list", "l");
    ASSERT_TRUE(list);
    auto j = jsonParse(*list);
    // This checks the starting point for what follows: the process is gone but its session is
    // still in the table. Otherwise the queries below would say nothing about ended sessions.
    ASSERT_TRUE(j && (*j)["sessions"].contains("gone")) << *list;

    EXPECT_EQ(ask(h, "cwds", "c"), "{\"live\":" + jsonQuote(root.path()) + "}");
    auto p = ask(h, "procs", "p");
    ASSERT_TRUE(p);
    // The ended session keeps its member with an empty list, while the folder query above leaves
    // it out.
    EXPECT_EQ(*p, R"({"gone":[],"live":[]})");
    finish(h);
}

TEST(QueriesE2E, CwdsThenInitBothAnswered) {
    th::host h;
    ASSERT_GT(h.spawn("s", {"sleep", "308"}), 0);
    // Both commands go out together, so the second is waiting while the first still has a tool to
    // run.
    h.sendRaw("cwds\t1\ninit\t2\n");
    std::map<std::string, std::string> got;
    for (int i = 0; i < 2; i++) {
        auto l = h.out.msg("reply", "\x01", 10000ms);
        ASSERT_TRUE(l);
        auto f = th::split(*l);
        ASSERT_EQ(f.size(), 3u) << *l;
        // Replies are stored by their id, so the test accepts them in either order.
        got[f[1]] = th::unb64(f[2]);
    }
    EXPECT_EQ(got["2"], "ok");
    // Only the kind of value is checked, since the session was started without a folder of its own
    // choice.
    EXPECT_TRUE(member(got["1"], "s").is_string()) << got["1"];
    finish(h);
}

TEST(QueriesE2E, LsofFoundThroughPath) {
    struct stat st;
    // The fake tool below would not be used when this path exists, so the test has nothing to
    // check there.
    if (::stat("/usr/sbin/lsof", &st) == 0) GTEST_SKIP() << "/usr/sbin/lsof takes precedence";
    th::tempDir bin;
    const std::string marker = bin / "ran";
    // Prints one process and a folder made of its last argument, then fails:
    // what it printed still counts.
    th::writeFileText(bin / "lsof",
                      "#!/bin/sh\n"
                      "echo \"$@\" > '" +
                          marker +
                          "'\n"
                          "printf 'p%s\\nn/fake/%s\\n' \"$5\" \"$6\"\n"
                          "exit 3\n");
    // Without the execute bit the script could not be started as a tool.
    ASSERT_EQ(::chmod((bin / "lsof").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    // The folder with the fake goes first so that it is found before another lsof. The rest of
    // PATH stays, because the session still needs programs such as sleep.
    th::host h({}, envWith("PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")));

    EXPECT_EQ(ask(h, "cwds", "0"), "{}");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a tool ran with no session";

    pid_t pid = h.spawn("s", {"sleep", "309"});
    ASSERT_GT(pid, 0);
    // The script's fifth argument is the pid and its sixth is -Fpn, so it prints "p<pid>" and
    // "n/fake/-Fpn". The reply holds that folder even though the script exits with 3, unlike the
    // process query, which drops the output of a failed ps.
    EXPECT_EQ(ask(h, "cwds", "1"), R"({"s":"/fake/-Fpn"})");
    EXPECT_EQ(th::readFileText(marker), "-a -d cwd -p " + std::to_string(pid) + " -Fpn\n");
    finish(h);
}

TEST(QueriesE2E, CwdsPassesAllPidsToOneRun) {
    th::tempDir bin;
    const std::string marker = bin / "ran";
    // The script appends its pid argument, so a second run would leave a second line in the file.
    // It prints nothing to its output, which is why the reply below is "{}" although three
    // sessions are live.
    th::writeFileText(bin / "lsof", "#!/bin/sh\necho \"$5\" >> '" + marker + "'\n");
    ASSERT_EQ(::chmod((bin / "lsof").c_str(), 0755), 0);
    struct stat st;
    if (::stat("/usr/sbin/lsof", &st) == 0) GTEST_SKIP() << "/usr/sbin/lsof takes precedence";
    const char* path = std::getenv("PATH");
    th::host h({}, envWith("PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")));
    std::vector<pid_t> pids;
    for (const char* id : {"x", "y", "z"}) {
        pids.push_back(h.spawn(id, {"sleep", "310"}));
        ASSERT_GT(pids.back(), 0);
    }
    EXPECT_EQ(ask(h, "cwds", "1"), "{}");
    auto lines = th::split(th::readFileText(marker), '\n');
    ASSERT_EQ(lines.size(), 2u);  // one run, then the empty piece after its line feed
    auto got = th::split(lines[0], ',');
    // The order of the pids is not part of the check. Both lists are sorted as text, so they agree
    // even where text order differs from number order.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (pid_t p : pids)
        want.push_back(std::to_string(p));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    finish(h);
}

TEST(QueriesE2E, FindFileThroughTheBinary) {
    // home stays empty, without Desktop or Downloads, so a hit can come only from the extra
    // folder.
    th::tempDir home, extra;
    std::filesystem::create_directory(extra / "dir");
    th::writeFileText(extra / "file.bin", "abc");
    th::writeFileText(extra / "empty", "");
    // The file's time is 1700000000500 in milliseconds. 1700000002499 is 1999 ms later and
    // matches; 1700000002500 is 2000 ms later and does not.
    timespec t[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (extra / "file.bin").c_str(), t, 0), 0);
    th::host h({}, envWith("HOME", home.path()));
    // The list contains line feeds, which would end the command if they were sent as they are.
    const std::string extras = th::b64("\n" + extra.path() + "\n");
    // The numbers and the flag are strings so that the table can hold text the host cannot parse.
    // "soon" reads as 0 and switches the time check off, and "zero" reads as 0 and fits the empty
    // file.
    struct {
        std::string name, size, mtime, flag;
        std::string want;
    } cases[] = {
        {"file.bin", "3", "1700000002499", "0", extra / "file.bin"},
        {"file.bin", "3", "1700000002500", "0", ""},
        {"file.bin", "3", "0", "", extra / "file.bin"},
        {"file.bin", "4", "0", "0", ""},
        {"dir", "0", "0", "1", extra / "dir"},
        {"dir", "0", "0", "11", ""},  // only "1" asks for a folder
        {"dir", "0", "0", "y", ""},
        {"empty", "zero", "soon", "0", extra / "empty"},  // unparsable numbers read as 0
    };
    int n = 0;
    for (auto& c : cases) {
        std::string id = "f" + std::to_string(n++);
        h.send("findfile\t" + id + "\t" + th::b64(c.name) + "\t" + c.size + "\t" + c.mtime + "\t" +
               c.flag + "\t" + extras);
        auto l = h.out.msg("reply", id);
        ASSERT_TRUE(l) << id;
        auto f = th::split(*l);
        // A search without a hit also has three fields; its payload is just empty.
        ASSERT_EQ(f.size(), 3u) << *l;
        EXPECT_EQ(th::unb64(f[2]), c.want)
            << c.name << " " << c.size << " " << c.mtime << " " << c.flag;
    }
    finish(h);
}

}  // namespace
