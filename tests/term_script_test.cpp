// The client's commands for scripts, run with no terminal: new -d, send,
// show and wait, on the local service and through a relay command.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "dump.h"
#include "screen.h"
#include "script.h"
#include "term_tmux.h"

namespace {

using namespace std::chrono_literals;
using th::slack;

// ---- the words send types ----

TEST(TermScriptKeys, KeyNamesGiveTheirBytes) {
    struct keyCase {
        const char* name;
        std::optional<std::string> bytes;
    };
    const keyCase cases[] = {
        {"Enter", "\r"},
        {"Tab", "\t"},
        {"Escape", "\x1b"},
        {"Esc", "\x1b"},
        {"Space", " "},
        {"BSpace", "\x7f"},
        {"Up", "\x1b[A"},
        {"Down", "\x1b[B"},
        {"Right", "\x1b[C"},
        {"Left", "\x1b[D"},
        {"Home", "\x1b[H"},
        {"End", "\x1b[F"},
        {"PageUp", "\x1b[5~"},
        {"PgDn", "\x1b[6~"},
        {"IC", "\x1b[2~"},
        {"Delete", "\x1b[3~"},
        {"F1", "\x1bOP"},
        {"F4", "\x1bOS"},
        {"F5", "\x1b[15~"},
        {"F11", "\x1b[23~"},
        {"F12", "\x1b[24~"},
        {"C-a", "\x01"},
        {"C-c", "\x03"},
        {"C-z", "\x1a"},
        {"C-Z", "\x1a"},
        {"C-@", std::string(1, '\0')},
        {"C-Space", std::string(1, '\0')},
        {"C-[", "\x1b"},
        {"C-\\", "\x1c"},
        {"C-]", "\x1d"},
        {"C-^", "\x1e"},
        {"C-_", "\x1f"},
        {"M-x", "\x1bx"},
        {"M-Enter", "\x1b\r"},
        {"M-Left", "\x1b\x1b[D"},
        {"M-C-a", "\x1b\x01"},
        {"M-\xc3\xa9", "\x1b\xc3\xa9"},
        // Words that are text.
        {"enter", std::nullopt},
        {"F13", std::nullopt},
        {"C-", std::nullopt},
        {"C-ab", std::nullopt},
        {"C-1", std::nullopt},
        {"M-", std::nullopt},
        {"M-ab", std::nullopt},
        {"ls", std::nullopt},
    };
    for (auto& c : cases)
        EXPECT_EQ(keyBytes(c.name), c.bytes) << c.name;
}

TEST(TermScriptKeys, WordsAreJoinedWithNothingBetween) {
    EXPECT_EQ(typedBytes({"ls -l", "Enter"}, false), "ls -l\r");
    EXPECT_EQ(typedBytes({"a", "b", "Tab", "C-c"}, false), "ab\t\x03");
    EXPECT_EQ(typedBytes({"ls -l", "Enter", "C-c"}, true), "ls -lEnterC-c");
}

// ---- the screen as text ----

TEST(TermScriptText, ScreensAsText) {
    struct textCase {
        const char* what;
        int cols, rows;
        std::string bytes;
        size_t history;
        bool escapes;
        std::string text;
    };
    const textCase cases[] = {
        {"blanks at the end of a line go", 10, 4, "ab   \r\ncd", 0, false, "ab\ncd\n"},
        {"empty rows above the cursor stay", 10, 5, "a\r\n\r\n\r\nb", 0, false, "a\n\n\nb\n"},
        {"the cursor's empty row stays", 10, 4, "a\r\n", 0, false, "a\n\n"},
        {"text below the cursor stays", 10, 4, "\x1b[4;1Hz\x1b[1;1Hx", 0, false, "x\n\n\nz\n"},
        {"wide and combined characters", 10, 2, "\xe4\xb8\xadx e\xcc\x81", 0, false,
         "\xe4\xb8\xadx e\xcc\x81\n"},
        {"a line filled to the last column", 4, 2, "abcdef", 0, false, "abcd\nef\n"},
        {"styles without escapes are dropped", 20, 2,
         "\x1b[1mB\x1b[0m \x1b[31mR\x1b[0m \x1b[44m  \x1b[0m  ", 0, false, "B R\n"},
        {"styles as SGR, reset at the end", 20, 2,
         "\x1b[1mB\x1b[0m \x1b[31mR\x1b[0m \x1b[44m  \x1b[0m  ", 0, true,
         "\x1b[0;1mB\x1b[0m \x1b[0;31mR\x1b[0m \x1b[0;44m  \x1b[0m\n"},
        {"each line is reset", 20, 3, "\x1b[4mu\r\nv", 0, true,
         "\x1b[0;4mu\x1b[0m\n\x1b[0;4mv\x1b[0m\n"},
        {"the alternate screen", 10, 3, "main\r\n\x1b[?1049h\x1b[Halt", 0, false, "alt\n"},
        {"no history", 10, 2, "1\r\n2\r\n3\r\n4", 0, false, "3\n4\n"},
        {"some history", 10, 2, "1\r\n2\r\n3\r\n4", 1, false, "2\n3\n4\n"},
        {"more history than kept", 10, 2, "1\r\n2\r\n3\r\n4", 9, false, "1\n2\n3\n4\n"},
    };
    for (auto& c : cases) {
        screenModel m(c.cols, c.rows, 100);
        m.feed(c.bytes);
        EXPECT_EQ(screenText(m.state(), c.history, c.escapes), c.text) << c.what;
    }
}

// ---- end to end ----

// The client's way to its host in a test: the local service, or a relay
// command running the built host on the same data folder.
struct way {
    const char* what;
    bool relay;
};
const way ways[] = {{"local", false}, {"relay", true}};

class script {
  public:
    script(const tt::dataDir& d, bool relay) : d_(d) {
        if (relay) via_ = {"--relay", std::string(OSTREL_HOST_BIN) + " --data " + d.path()};
    }
    // The client run with these arguments, standard error with the output
    // when withErr.
    tt::ran operator()(std::vector<std::string> args, bool withErr = true) const {
        std::vector<std::string> argv{tt::ostrelBin(), "-d", d_.path()};
        argv.insert(argv.end(), via_.begin(), via_.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return tt::run(argv, withErr, slack(20000ms));
    }
    // What show prints once it holds text (empty when it never does).
    std::string showWhen(const std::string& name, const std::string& text,
                         std::vector<std::string> more = {}) const {
        std::vector<std::string> args{"show", name};
        args.insert(args.end(), more.begin(), more.end());
        std::string last;
        bool seen = th::eventually(
            [&] {
                last = (*this)(args, false).out;
                return last.find(text) != std::string::npos;
            },
            slack(10000ms));
        return seen ? last : "";
    }
    // The session's process id as ls gives it; 0 when it is not listed.
    pid_t pidOf(const std::string& name) const {
        std::smatch m;
        std::string ls = (*this)({"ls"}).out;
        if (!std::regex_search(ls, m, std::regex("\n" + name + " +([0-9]+) "))) return 0;
        return pid_t(std::stol(m[1]));
    }
    bool listed(const std::string& name) const { return pidOf(name) != 0; }

  private:
    const tt::dataDir& d_;
    std::vector<std::string> via_;
};

std::string commOf(pid_t pid) {
    return th::readFileText("/proc/" + std::to_string(pid) + "/comm");
}

TEST(TermScript, AScriptCreatesTypesShowsAndWaits) {
    for (auto& w : ways) {
        SCOPED_TRACE(w.what);
        tt::dataDir d;
        script os(d, w.relay);
        auto made = os({"new", "-d", "job", "--", "sh"});
        ASSERT_EQ(made.code(), 0) << made.out;
        EXPECT_EQ(made.out, "");
        // Nobody is attached: it is left unowned, at the size of no terminal.
        EXPECT_TRUE(
            std::regex_search(os({"ls"}).out, std::regex("\njob +[0-9]+ +running +no +80x24 ")));

        auto sent = os({"send", "job", "echo $((6*7))x", "Enter"});
        EXPECT_EQ(sent.code(), 0) << sent.out;
        EXPECT_NE(os.showWhen("job", "42x"), "");

        // Ctrl-C ends the program in front, as typed.
        pid_t shell = os.pidOf("job");
        ASSERT_GT(shell, 0);
        os({"send", "job", "sleep 100", "Enter"});
        ASSERT_TRUE(th::eventually(
            [&] {
                for (pid_t c : th::childrenOf(shell))
                    if (commOf(c) == "sleep\n") return true;
                return false;
            },
            slack(10000ms)));
        os({"send", "job", "C-c"});
        os({"send", "job", "echo back$((1+1))", "Enter"});
        EXPECT_NE(os.showWhen("job", "back2"), "");

        // -l types key names as text.
        os({"send", "job", "-l", "echo", " Enter", "Enter"});
        os({"send", "job", "Enter"});
        EXPECT_NE(os.showWhen("job", "\nEnterEnter\n"), "");

        os({"send", "job", "exit 3", "Enter"});
        auto waited = os({"wait", "job"});
        EXPECT_EQ(waited.code(), 3) << waited.out;
        EXPECT_EQ(waited.out, "");
        // The ended session is gone, and the name can be used again.
        EXPECT_FALSE(os.listed("job"));
        EXPECT_EQ(os({"new", "-d", "job", "--", "sh", "-c", "exit 4"}).code(), 0);
        auto again = os({"wait", "job"});
        EXPECT_EQ(again.code(), 4) << again.out;
    }
}

// show prints the screen as a capture does, with history and styles when
// asked, whether the session's screen came from the host's model or not.
TEST(TermScript, ShowPrintsTheScreenAsText) {
    for (auto& w : ways) {
        SCOPED_TRACE(w.what);
        tt::dataDir d;
        script os(d, w.relay);
        ASSERT_EQ(os({"new", "-d", "rows", "--", "sh", "-c",
                      "i=1; while [ $i -le 40 ]; do echo row$i; i=$((i+1)); done; "
                      "printf 'end \\033[1mB\\033[0m \\033[31mR\\033[0m \\033[44m  \\033[0m'; "
                      "exec sleep 100"})
                      .code(),
                  0);
        std::string screen;
        for (int i = 18; i <= 40; i++)
            screen += "row" + std::to_string(i) + "\n";
        std::string plain = os.showWhen("rows", "end");
        EXPECT_EQ(plain, screen + "end B R\n");
        EXPECT_EQ(os({"show", "rows", "--history", "5"}, false).out,
                  "row13\nrow14\nrow15\nrow16\nrow17\n" + screen + "end B R\n");
        EXPECT_EQ(os({"show", "rows", "--escapes"}, false).out,
                  screen + "end \x1b[0;1mB\x1b[0m \x1b[0;31mR\x1b[0m \x1b[0;44m  \x1b[0m\n");

        // A full-screen program's screen is the one shown.
        ASSERT_EQ(os({"new", "-d", "alt", "--", "sh", "-c",
                      "printf 'main\\n\\033[?1049h\\033[Hfull screen'; exec sleep 100"})
                      .code(),
                  0);
        EXPECT_EQ(os.showWhen("alt", "full"), "full screen\n");
    }
}

// A host that sends no screen, as one without models does, and one that
// turns on no feature either (no end of the replay told, no size listed):
// relay commands that take those requests out of the lines on their way.
TEST(TermScript, ShowReplaysIntoAModelOfItsOwnWithoutTheHostsScreen) {
    tt::dataDir d;
    script os(d, false);
    ASSERT_EQ(os({"new", "-d", "rows", "--", "sh", "-c",
                  "i=1; while [ $i -le 40 ]; do echo row$i; i=$((i+1)); done; "
                  "printf 'end \\033[1mB\\033[0m'; exec sleep 100"})
                  .code(),
              0);
    std::string screen;
    for (int i = 18; i <= 40; i++)
        screen += "row" + std::to_string(i) + "\n";
    ASSERT_EQ(os.showWhen("rows", "end"), screen + "end B\n");
    struct hostCase {
        const char* what;
        std::string filter;  // sed expressions applied to the lines to the host
    };
    const hostCase hosts[] = {
        {"no screens", R"(s/\tscreen\t[0-9]*$//)"},
        {"no features", R"(s/\tscreen\t[0-9]*$//; s/^features\t\([^\t]*\)\t.*/features\t\1\t/)"},
    };
    for (auto& h : hosts) {
        SCOPED_TRACE(h.what);
        std::string relay =
            "sed -u -e '" + h.filter + "' | " + OSTREL_HOST_BIN + " --data " + d.path();
        auto show = [&](std::vector<std::string> more) {
            std::vector<std::string> argv{tt::ostrelBin(), "--relay", relay, "show", "rows"};
            argv.insert(argv.end(), more.begin(), more.end());
            return tt::run(argv, false, slack(20000ms));
        };
        auto plain = show({});
        EXPECT_EQ(plain.code(), 0);
        EXPECT_EQ(plain.out, screen + "end B\n");
        EXPECT_EQ(show({"--history", "5"}).out,
                  "row13\nrow14\nrow15\nrow16\nrow17\n" + screen + "end B\n");
        EXPECT_EQ(show({"--escapes"}).out, screen + "end \x1b[0;1mB\x1b[0m\n");
    }
}

// The session's end as an exit status, for a command running as wait
// starts and for one that ended before.
TEST(TermScript, WaitGivesTheExitStatus) {
    struct endCase {
        const char* command;
        int status;
    };
    const endCase cases[] = {
        {"exit 7", 7},
        {"exit 0", 0},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (auto& w : ways) {
        SCOPED_TRACE(w.what);
        tt::dataDir d;
        script os(d, w.relay);
        for (auto& c : cases) {
            SCOPED_TRACE(c.command);
            // Ended unowned before wait asks.
            ASSERT_EQ(os({"new", "-d", "done", "--", "sh", "-c", c.command}).code(), 0);
            std::string ls;
            ASSERT_TRUE(th::eventually(
                [&] {
                    ls = os({"ls"}).out;
                    return std::regex_search(ls, std::regex("\ndone +[0-9]+ +(exited|signal) "));
                },
                slack(10000ms)))
                << ls;
            auto typed = os({"send", "done", "x"});
            EXPECT_EQ(typed.code(), 1);
            EXPECT_EQ(typed.out,
                      "ostrel: session done has ended (ostrel wait done gives its exit status)\n");
            EXPECT_EQ(os({"wait", "done"}).code(), c.status);
            EXPECT_FALSE(os.listed("done"));

            // Still running as wait starts: it ends on a line typed to it.
            ASSERT_EQ(
                os({"new", "-d", "live", "--", "sh", "-c", std::string("read x; ") + c.command})
                    .code(),
                0);
            auto waiting = std::async(std::launch::async, [&] { return os({"wait", "live"}); });
            EXPECT_EQ(os({"send", "live", "go", "Enter"}).code(), 0);
            auto waited = waiting.get();
            EXPECT_EQ(waited.code(), c.status) << waited.out;
            EXPECT_FALSE(os.listed("live"));
        }
    }
}

// Names: a unique prefix will do; unknown and ambiguous ones, and a name
// new -d finds taken, are refused in one line with exit status 1.
TEST(TermScript, NamesAreFoundOrRefusedInOneLine) {
    tt::dataDir d;
    script os(d, false);
    // Before any service runs: none is started to find nothing.
    auto early = os({"show", "none"});
    EXPECT_EQ(early.code(), 1);
    EXPECT_EQ(early.out, "ostrel: no session none (see ostrel ls)\n");
    EXPECT_NE(::access((d.path() + "/host.json").c_str(), F_OK), 0);

    ASSERT_EQ(os({"new", "-d", "alpha", "--", "sh"}).code(), 0);
    ASSERT_EQ(os({"new", "-d", "alpine", "--", "sh"}).code(), 0);
    ASSERT_EQ(os({"new", "-d", "beta", "--", "sh"}).code(), 0);
    struct refusal {
        std::vector<std::string> args;
        std::string line;
    };
    const refusal refused[] = {
        {{"send", "nope", "x"}, "ostrel: no session nope (see ostrel ls)\n"},
        {{"show", "nope"}, "ostrel: no session nope (see ostrel ls)\n"},
        {{"wait", "nope"}, "ostrel: no session nope (see ostrel ls)\n"},
        {{"wait", "\x1b[2J"}, "ostrel: no session \\x1b[2J (see ostrel ls)\n"},
        {{"show", "al"},
         "ostrel: more than one session starts with al: alpha, alpine (see ostrel ls)\n"},
        {{"new", "-d", "beta"},
         "ostrel: session beta exists already (attach to it with: ostrel attach beta)\n"},
    };
    for (auto& r : refused) {
        auto got = os(r.args);
        EXPECT_EQ(got.code(), 1) << r.args[1];
        EXPECT_EQ(got.out, r.line);
    }
    // Waiting for the session it runs in would never end.
    os({"send", "alpha", tt::ostrelBin() + " -d " + d.path() + " wait alpha; echo st=$?", "Enter"});
    std::string inside = os.showWhen("alpha", "st=1");
    EXPECT_NE(inside.find("ostrel: already inside session alpha"), std::string::npos) << inside;
    // A unique prefix names the session.
    EXPECT_EQ(os({"send", "be", "echo pre$((1+1))fix", "Enter"}).code(), 0);
    EXPECT_NE(os.showWhen("b", "pre2fix"), "");
}

// A relay that serves the command alone reaches no service: a session made
// there would end with the command, so none is made. Nor is one whose command
// cannot start.
TEST(TermScript, NoSessionIsMadeWhereItWouldEndWithTheCommand) {
    tt::dataDir d;
    auto r = tt::ostrel(d.path(), {"--relay", OSTREL_HOST_BIN, "new", "-d", "x"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(tt::occurrences(r.out, "\n"), 1) << r.out;
    EXPECT_NE(r.out.find("could not start a service"), std::string::npos) << r.out;
    // A command that cannot start is told as the host says it.
    auto bad = tt::ostrel(d.path(), {"new", "-d", "y", "--", "/no/such/program"});
    EXPECT_EQ(bad.code(), 1);
    EXPECT_EQ(tt::occurrences(bad.out, "\n"), 1) << bad.out;
    EXPECT_NE(bad.out.find("cannot start y: exec /no/such/program"), std::string::npos) << bad.out;
}

// The client started by this process whose command line ends with these words.
pid_t clientWith(const std::string& tail) {
    for (pid_t c : th::childrenOf(::getpid())) {
        std::string cmd = th::readFileText("/proc/" + std::to_string(c) + "/cmdline");
        for (auto& ch : cmd)
            if (ch == '\0') ch = ' ';
        if (cmd.size() >= tail.size() + 1 &&
            cmd.compare(cmd.size() - tail.size() - 1, tail.size(), tail) == 0)
            return c;
    }
    return 0;
}

// Whether a wait client follows its session: it writes four lines to its
// host, each with one write (init, features, list, then follow; the
// handshake of a connection goes with send, which is not counted), and
// sleeps once the last is out.
bool following(pid_t pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = th::readFileText(proc + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')
        return false;
    std::smatch m;
    std::string io = th::readFileText(proc + "/io");
    return std::regex_search(io, m, std::regex("syscw: ([0-9]+)")) && std::stol(m[1]) >= 4;
}

// wait ends with one line and status 1 when the session is killed, and
// follows it again across a relay that died.
TEST(TermScript, WaitIsToldOfAKillAndSurvivesALostRelay) {
    for (auto& w : ways) {
        SCOPED_TRACE(w.what);
        tt::dataDir d;
        script os(d, w.relay);
        ASSERT_EQ(os({"new", "-d", "victim", "--", "sleep", "100"}).code(), 0);
        auto waiting = std::async(std::launch::async, [&] { return os({"wait", "victim"}); });
        pid_t client = 0;
        ASSERT_TRUE(th::eventually(
            [&] {
                client = clientWith("wait victim");
                return client > 0 && following(client);
            },
            slack(10000ms)));
        EXPECT_EQ(os({"kill", "victim"}).code(), 0);
        auto killed = waiting.get();
        EXPECT_EQ(killed.code(), 1);
        EXPECT_EQ(killed.out, "ostrel: session victim was killed\n");
    }

    tt::dataDir d;
    // "; true" keeps sh from running the host in its own place.
    std::string relay = std::string(OSTREL_HOST_BIN) + " --data " + d.path() + "; true";
    auto os = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{tt::ostrelBin(), "--relay", relay};
        argv.insert(argv.end(), args.begin(), args.end());
        return tt::run(argv, true, slack(60000ms));
    };
    ASSERT_EQ(os({"new", "-d", "long", "--", "sh", "-c", "read x; exit 5"}).code(), 0);
    auto waiting = std::async(std::launch::async, [&] { return os({"wait", "long"}); });
    pid_t client = 0, host = 0;
    ASSERT_TRUE(th::eventually(
        [&] {
            client = clientWith("wait long");
            if (client <= 0 || !following(client)) return false;
            auto sh = th::childrenOf(client);
            auto hosts = sh.empty() ? std::vector<pid_t>{} : th::childrenOf(sh.front());
            host = hosts.empty() ? 0 : hosts.front();
            return host > 0;
        },
        slack(10000ms)));
    ::kill(host, SIGKILL);
    // Whether the command ends before or after wait is back with a new
    // relay, wait gets its end.
    EXPECT_EQ(os({"send", "long", "go", "Enter"}).code(), 0);
    auto waited = waiting.get();
    EXPECT_EQ(waited.code(), 5) << waited.out;
}

}  // namespace
