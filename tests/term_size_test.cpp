// The client end to end, inside tmux as the outer terminal, when windows
// change size: the program hears of a size change once and of no change
// never, a new session's screen starts where the host's model has it, and
// after any mix of growing and shrinking, attached or re-attached, the outer
// terminal shows what the host's model holds.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "term_tmux.h"

namespace {

using namespace std::chrono_literals;
using th::slack;
using tt::clientRun;

// The lines of a screen as text, each without trailing blanks, and without
// the blank lines at the end.
std::string trimmed(const std::string& screen) {
    std::string out;
    std::istringstream in(screen);
    for (std::string l; std::getline(in, l);) {
        l.erase(l.find_last_not_of(' ') + 1);
        out += l + "\n";
    }
    while (out.size() >= 2 && out.substr(out.size() - 2) == "\n\n")
        out.pop_back();
    return out == "\n" ? "" : out;
}

// How many lines a file holds (0 when it does not exist).
int linesOf(const std::string& path) {
    std::string text = th::readFileText(path);
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// A re-attach at the size the session has sends its program no SIGWINCH,
// one at another size exactly one, from the terminal that showed the
// session before (its screen is continued) or from another one (the host's
// screen is painted).
TEST(TermSize, OneSizeChangeIsOneSigwinchAndNoChangeNone) {
    tt::dataDir d;
    tt::outer t(d, 100, 30);
    std::string count = d.file("winch.txt");
    std::string script = d.file("winch.sh");
    th::writeFileText(script, "trap 'echo W >> " + count +
                                  "' WINCH\n"
                                  "printf 'ready-%s\\n' $((3*3))\n"
                                  "while :; do sleep 0.05; done\n");
    clientRun first(t, d, "new w -- sh " + script);
    ASSERT_TRUE(t.waitFor("ready-9", slack(15000ms))) << t.screen();
    t.detachKey();
    ASSERT_TRUE(t.waitFor(first.status(0))) << t.screen();

    struct plan {
        const char* what;
        bool otherTerminal;
        int cols, rows;
        int winches;  // more than before
    };
    const plan plans[] = {
        {"same terminal, same size", false, 100, 30, 0},
        {"same terminal, fewer rows", false, 100, 24, 1},
        {"same terminal, back to the size", false, 100, 30, 1},
        {"other terminal, same size", true, 100, 30, 0},
        {"other terminal, narrower", true, 80, 30, 1},
        {"same terminal, after the other one's size", false, 100, 30, 1},
    };
    for (auto& p : plans) {
        SCOPED_TRACE(p.what);
        std::string target = p.otherTerminal ? t.newWindow() : "";
        t.tmux({"resize-window", "-t", target.empty() ? ":0" : target, "-x", std::to_string(p.cols),
                "-y", std::to_string(p.rows)});
        int before = linesOf(count);
        tt::clearOuter(t, target);
        clientRun again(t, d, "a w", target);
        ASSERT_TRUE(t.waitFor("ready-9", slack(10000ms), target)) << t.screen(target);
        // Longer than the client ever waits before it gives a size back.
        std::this_thread::sleep_for(slack(600ms));
        EXPECT_EQ(linesOf(count) - before, p.winches);
        t.detachKey(target);
        ASSERT_TRUE(t.waitFor(again.status(0), slack(10000ms), target)) << t.screen(target);
    }
}

// A new session started below text the terminal already showed: the text
// goes up, the program's first output is at the top, where the host's model
// has it, and a cursor-position report agrees with the model.
TEST(TermSize, ANewSessionStartsAtTheTopWhereTheModelHasIt) {
    tt::dataDir d;
    tt::outer t(d, 100, 30);
    for (int i = 0; i < 12; i++)
        t.line("echo outer-text-" + std::to_string(i));
    ASSERT_TRUE(t.waitFor("outer-text-11")) << t.screen();
    std::string script = d.file("where.sh");
    // The terminal's answer to a cursor-position query, read raw.
    th::writeFileText(script,
                      "printf 'first-%s\\n' $((2+2))\n"
                      "stty raw -echo\n"
                      "printf '\\033[6n'\n"
                      "r=$(dd bs=1 count=6 2>/dev/null)\n"
                      "stty sane\n"
                      "printf 'answer:%s\\n' \"$(printf '%s' \"$r\" | tr -d '\\033')\"\n"
                      "while :; do sleep 0.1; done\n");
    clientRun run(t, d, "new q -- sh " + script);
    ASSERT_TRUE(t.waitFor("answer:", slack(15000ms))) << t.screen();
    auto rows = tt::rows(t.screen());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "first-4") << t.screen();
    // Row 2, column 1: right below the first line.
    EXPECT_NE(t.screen().find("answer:[2;1R"), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("outer-text"), std::string::npos) << t.screen();
    EXPECT_NE(t.history().find("outer-text-11"), std::string::npos) << t.history();
    auto shown = tt::ostrel(d.path(), {"show", "q"}, false).out;
    EXPECT_EQ(trimmed(t.screen()), trimmed(shown));
    t.detachKey();
    EXPECT_TRUE(t.waitFor(run.status(0))) << t.screen();
}

}  // namespace
