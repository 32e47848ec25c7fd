// The client end to end, inside tmux as the outer terminal, when windows
// change size: the program hears of a size change once and of no change
// never, a new session's screen starts where the host's model has it, and
// after any mix of growing and shrinking, attached or re-attached, the outer
// terminal shows what the host's model holds.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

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
// screen is painted), also once the host no longer keeps the bytes from
// where this terminal left the session.
TEST(TermSize, OneSizeChangeIsOneSigwinchAndNoChangeNone) {
    tt::dataDir d;
    tt::outer t(d, 100, 30);
    std::string count = d.file("winch.txt");
    std::string script = d.file("winch.sh");
    th::writeFileText(script, "trap 'echo W >> " + count +
                                  "' WINCH\n"
                                  "printf 'ready-%s\\n' $((3*3))\n"
                                  "while :; do read -r l && eval \"$l\"; done\n");
    clientRun first(t, d, "new w -- sh " + script);
    ASSERT_TRUE(t.waitFor("ready-9", slack(15000ms))) << t.screen();
    t.detachKey();
    ASSERT_TRUE(t.waitFor(first.status(0))) << t.screen();

    struct plan {
        const char* what;
        bool otherTerminal;
        int cols, rows;
        int winches;  // more than before
        bool flood;   // more output than the host keeps, while detached
    };
    const plan plans[] = {
        {"same terminal, same size", false, 100, 30, 0, false},
        {"same terminal, fewer rows", false, 100, 24, 1, false},
        {"same terminal, back to the size", false, 100, 30, 1, false},
        {"same terminal, same size, after a flood", false, 100, 30, 0, true},
        {"other terminal, same size", true, 100, 30, 0, false},
        {"other terminal, narrower", true, 80, 30, 1, false},
        {"same terminal, after the other one's size", false, 100, 30, 1, false},
    };
    std::string mark = "ready-9";  // the session's last line
    for (auto& p : plans) {
        SCOPED_TRACE(p.what);
        std::string target = p.otherTerminal ? t.newWindow() : "";
        t.tmux({"resize-window", "-t", target.empty() ? ":0" : target, "-x", std::to_string(p.cols),
                "-y", std::to_string(p.rows)});
        if (p.flood) {
            mark = "flood-" + std::to_string(5 * 5);
            tt::ostrel(d.path(), {"send", "w", "seq 1 400000; echo flood-$((5*5))", "Enter"});
            ASSERT_TRUE(th::eventually(
                [&] {
                    return tt::ostrel(d.path(), {"show", "w"}).out.find(mark) != std::string::npos;
                },
                slack(20000ms)));
        }
        int before = linesOf(count);
        tt::clearOuter(t, target);
        clientRun again(t, d, "a w", target);
        ASSERT_TRUE(t.waitFor(mark, slack(10000ms), target)) << t.screen(target);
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
    std::string shown;
    EXPECT_TRUE(th::eventually(
        [&] {
            shown = trimmed(tt::ostrel(d.path(), {"show", "q"}, false).out);
            return shown == trimmed(t.screen());
        },
        slack(5000ms)))
        << "outer:\n"
        << t.screen() << "host:\n"
        << shown;
    t.detachKey();
    EXPECT_TRUE(t.waitFor(run.status(0))) << t.screen();
}

// A session with more history than its model keeps, made in a larger
// window and attached from a smaller one (both dimensions, either way): the
// screen is the host's, the prompt once at the bottom of the text, in the
// terminal that showed it before (resized since) as in another one.
TEST(TermSize, AttachingFromAnotherSizeWithFullHistoryShowsTheHostsScreen) {
    struct plan {
        int fromCols, fromRows, toCols, toRows;
        bool otherTerminal;
    };
    for (auto& p : std::vector<plan>{{120, 40, 100, 30, true},
                                     {100, 30, 120, 40, true},
                                     {120, 40, 100, 30, false},
                                     {100, 30, 120, 40, false}}) {
        SCOPED_TRACE(std::to_string(p.fromCols) + "x" + std::to_string(p.fromRows) + " to " +
                     std::to_string(p.toCols) + "x" + std::to_string(p.toRows) +
                     (p.otherTerminal ? " in another terminal" : " in the same one"));
        tt::dataDir d;
        tt::outer t(d, p.fromCols, p.fromRows);
        clientRun first(t, d, "new s");
        ASSERT_TRUE(t.waitFor("inner$", slack(15000ms))) << t.screen();
        t.line("seq -f L%04g 1 1100");
        ASSERT_TRUE(t.waitFor("L1100")) << t.screen();
        t.detachKey();
        ASSERT_TRUE(t.waitFor(first.status(0), slack(10000ms))) << t.screen();
        std::string other = p.otherTerminal ? t.newWindow() : ":0";
        if (!p.otherTerminal) tt::clearOuter(t);
        t.tmux({"resize-window", "-t", other, "-x", std::to_string(p.toCols), "-y",
                std::to_string(p.toRows)});
        clientRun again(t, d, "a s", other);
        ASSERT_TRUE(t.waitFor("L1100", slack(10000ms), other)) << t.screen(other);
        std::string outer, shown;
        bool same = th::eventually(
            [&] {
                outer = trimmed(t.screen(other));
                shown = trimmed(tt::ostrel(d.path(), {"show", "s"}, false).out);
                return outer == shown;
            },
            slack(5000ms));
        EXPECT_TRUE(same) << "outer:\n" << outer << "host:\n" << shown;
        EXPECT_EQ(tt::occurrences(outer, "inner$"), 1) << outer;
        t.detachKey(other);
        EXPECT_TRUE(t.waitFor(again.status(0), slack(10000ms), other)) << t.screen(other);
    }
}

// Growing and shrinking the window, attached or between a detach and a
// re-attach, on the main screen and with a full-screen program on the
// alternate one, in either order: after each step the outer terminal's rows
// are the host's screen of the session, and nothing of a size before, the
// outer shell or the client's own lines shows.
TEST(TermSize, EverySizePlanLeavesTheOuterRowsAsTheHostsScreen) {
    enum class act { size, reattach, enterFull, leaveFull };
    struct step {
        act what;
        int cols = 0, rows = 0;
    };
    struct plan {
        const char* what;
        std::vector<step> steps;
    };
    const std::vector<plan> plans = {
        {"main screen: shrink, grow, re-attach smaller, grow",
         {{act::size, 80, 20},
          {act::size, 100, 30},
          {act::reattach, 70, 25},
          {act::size, 100, 30}}},
        {"main screen: grow, re-attach larger, shrink",
         {{act::size, 120, 36}, {act::reattach, 130, 40}, {act::size, 90, 22}}},
        {"full screen: shrink, re-attach, leave it, grow",
         {{act::enterFull},
          {act::size, 80, 20},
          {act::reattach, 80, 20},
          {act::leaveFull},
          {act::size, 100, 30}}},
        {"full screen: re-attach larger, shrink, leave it, re-attach",
         {{act::enterFull},
          {act::reattach, 120, 36},
          {act::size, 70, 22},
          {act::leaveFull},
          {act::reattach, 100, 30}}},
    };
    for (auto& p : plans) {
        SCOPED_TRACE(p.what);
        tt::dataDir d;
        tt::outer t(d, 100, 30);
        std::string full = d.file("full.sh");
        // Draws its size on the alternate screen, again at every change.
        th::writeFileText(full,
                          "draw() { printf '\\033[H\\033[2Jfull %s\\n' \"$(stty size)\"; }\n"
                          "trap draw WINCH\n"
                          "printf '\\033[?1049h'\n"
                          "draw\n"
                          "while :; do read x && break; done\n"
                          "printf '\\033[?1049l'\n");
        for (int i = 0; i < 6; i++)
            t.line("echo outer-" + std::to_string(i));
        auto run = std::make_unique<clientRun>(t, d, "new s");
        ASSERT_TRUE(t.waitFor("inner$", slack(15000ms))) << t.screen();
        t.line("seq -f 'line-%03g-with-some-width-to-wrap' 1 45");
        ASSERT_TRUE(t.waitFor("line-045")) << t.screen();
        auto matches = [&](const char* when) {
            std::string outer, shown;
            bool same = th::eventually(
                [&] {
                    outer = trimmed(t.screen());
                    shown = trimmed(tt::ostrel(d.path(), {"show", "s"}, false).out);
                    return outer == shown;
                },
                slack(5000ms));
            EXPECT_TRUE(same) << when << "\nouter:\n" << outer << "host:\n" << shown;
            EXPECT_EQ(outer.find("outer-"), std::string::npos) << when << "\n" << outer;
            EXPECT_EQ(outer.find("[detached"), std::string::npos) << when << "\n" << outer;
        };
        matches("attached");
        for (auto& st : p.steps) {
            std::string when = st.what == act::enterFull   ? "entering the full screen"
                               : st.what == act::leaveFull ? "leaving the full screen"
                                                           : "at " + std::to_string(st.cols) + "x" +
                                                                 std::to_string(st.rows);
            switch (st.what) {
                case act::size:
                    t.resize(st.cols, st.rows);
                    break;
                case act::reattach:
                    t.detachKey();
                    ASSERT_TRUE(t.waitFor(run->status(0), slack(10000ms))) << t.screen();
                    t.resize(st.cols, st.rows);
                    run = std::make_unique<clientRun>(t, d, "a s");
                    break;
                case act::enterFull:
                    t.line("sh " + full);
                    ASSERT_TRUE(t.waitFor("full ")) << t.screen();
                    break;
                case act::leaveFull:
                    t.line("");
                    ASSERT_TRUE(t.waitUntil([](const std::string& s) {
                        return s.find("full ") == std::string::npos;
                    })) << t.screen();
                    break;
            }
            if (st.what == act::size || st.what == act::reattach) {
                std::string size = std::to_string(st.rows) + " " + std::to_string(st.cols);
                if (t.format("#{alternate_on}") == "1") {
                    EXPECT_TRUE(t.waitFor("full " + size)) << when << "\n" << t.screen();
                }
            }
            matches(when.c_str());
        }
        t.detachKey();
        EXPECT_TRUE(t.waitFor(run->status(0), slack(10000ms))) << t.screen();
    }
}

}  // namespace
