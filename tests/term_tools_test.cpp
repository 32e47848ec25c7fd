// The client as a tool in scripts and shells: names made by other front ends
// printed safely, kill by a unique prefix, the version upgrade goes by, a
// service that leaves make's variables behind, shell completion of session
// names, and what make install puts in place.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "term_tmux.h"
#include "testkit/discovery.h"

namespace {

using namespace std::chrono_literals;

// A front end of the data directory's service (a relay of the host, which
// starts the service), making sessions as any front end may name them.
struct frontEnd {
    explicit frontEnd(const tt::dataDir& d, std::vector<std::string> env = {})
        : h({"--data", d.path()}, std::move(env)) {
        h.send("init\t1");
        EXPECT_TRUE(h.out.msg("reply", "1", th::slack(10000ms)));
    }
    pid_t spawn(const std::string& name) {
        pid_t pid = h.spawn(name, {"sleep", "120"}, 80, 24);
        EXPECT_GT(pid, 0) << "spawn " << name;
        return pid;
    }
    th::host h;
};

// The lines of text, sorted.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

// The entries of a process's environment.
std::vector<std::string> environmentOf(pid_t pid) {
    std::string text = th::readFileText("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

bool hasVariable(const std::vector<std::string>& env, const std::string& name) {
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

// A name with a control sequence that clears the screen, made by another
// front end: ls, ls -q and every message of kill show it escaped, and kill
// finds a session by a unique prefix.
TEST(TermNamesShown, ControlsInNamesNeverReachTheTerminal) {
    tt::dataDir d;
    frontEnd f(d);
    const std::string evil = "e\x1b[2J\x1b]2;t\x07";
    const std::string shown = "e\\x1b[2J\\x1b]2;t\\x07";
    f.spawn(evil);
    f.spawn("plain");
    f.spawn("plainer");

    auto ls = tt::ostrel(d.path(), {"ls"}, false);
    EXPECT_EQ(ls.code(), 0) << ls.out;
    EXPECT_EQ(ls.out.find('\x1b'), std::string::npos) << ls.out;
    EXPECT_EQ(ls.out.find('\x07'), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("\n" + shown + "  "), std::string::npos) << ls.out;
    auto names = tt::ostrel(d.path(), {"ls", "-q"}, false);
    EXPECT_EQ(names.code(), 0);
    EXPECT_EQ(names.out, shown + "\nplain\nplainer\n");

    struct killCase {
        std::string asked;
        int code;
        std::string out;
        std::string left;  // ls -q afterwards
    };
    const std::vector<killCase> cases = {
        {"e\x1b[9", 1, "ostrel: no session e\\x1b[9 (see ostrel ls)\n",
         shown + "\nplain\nplainer\n"},
        {"plai", 1,
         "ostrel: more than one session starts with plai: plain, plainer (see ostrel ls)\n",
         shown + "\nplain\nplainer\n"},
        {"e", 0, "", "plain\nplainer\n"},
        {"plain", 0, "", "plainer\n"},
        {"plain", 0, "", ""},  // now the only one that starts so
        {"plain", 1, "ostrel: no session plain (see ostrel ls)\n", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(shown + " / " + c.asked);
        auto k = tt::ostrel(d.path(), {"kill", c.asked});
        EXPECT_EQ(k.code(), c.code);
        EXPECT_EQ(k.out, c.out);
        EXPECT_EQ(tt::ostrel(d.path(), {"ls", "-q"}, false).out, c.left);
    }
    // With no service at all, -q prints nothing, and starts none.
    tt::dataDir empty;
    auto none = tt::ostrel(empty.path(), {"ls", "-q"});
    EXPECT_EQ(none.code(), 0);
    EXPECT_EQ(none.out, "");
    EXPECT_FALSE(kit::readDiscovery(empty.path()));
}

// --version names this build and the ostrel-host beside it with the build
// that upgrade hands the service: the one the service says it runs.
TEST(TermVersion, TheVersionNamesTheBuildThatUpgradeComparesWith) {
    auto v = tt::run({tt::ostrelBin(), "--version"});
    EXPECT_EQ(v.code(), 0);
    auto lines = tt::rows(v.out);
    ASSERT_EQ(lines.size(), 2u) << v.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        lines[0], m, std::regex(R"(ostrel 1\.0 \(protocol [0-9]+, build ([0-9]+)-[0-9a-f]{16}\))")))
        << lines[0];
    struct stat st {};
    ASSERT_EQ(::stat(OSTREL_BIN, &st), 0);
    EXPECT_EQ(m[1].str(), std::to_string(st.st_mtime));
    std::string hostBuild = th::buildOf(OSTREL_HOST_BIN);
    ASSERT_FALSE(hostBuild.empty());
    EXPECT_EQ(lines[1],
              std::string("ostrel-host ") + OSTREL_HOST_BIN + " (build " + hostBuild + ")");

    tt::dataDir d;
    frontEnd f(d);
    auto up = tt::ostrel(d.path(), {"upgrade"});
    EXPECT_EQ(up.code(), 0) << up.out;
    EXPECT_NE(up.out.find("already runs build " + hostBuild), std::string::npos) << up.out;
}

// A front end started under make (a job server's variables in its
// environment) starts a service without them, and the service's sessions
// do not get them either; the rest of the environment goes along.
TEST(TermService, AServiceStartedUnderMakeLeavesMakesVariablesBehind) {
    const std::vector<std::string> makeVariables = {
        "MAKELEVEL", "MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES", "MAKE_TERMOUT", "MAKE_TERMERR"};
    auto env = kit::environmentWithout(makeVariables);
    for (auto& v : makeVariables)
        env.push_back(v + "=" + (v == "MAKEFLAGS" ? " -j2 --jobserver-auth=3,4" : "1"));
    env.push_back("OSTREL_TEST_MARK=kept");
    tt::dataDir d;
    frontEnd f(d, env);
    pid_t session = f.spawn("s");
    auto service = kit::readDiscovery(d.path());
    ASSERT_TRUE(service && service->pid > 0);
    for (pid_t pid : {pid_t(service->pid), session}) {
        SCOPED_TRACE(pid);
        auto e = environmentOf(pid);
        ASSERT_FALSE(e.empty());
        EXPECT_TRUE(hasVariable(e, "OSTREL_TEST_MARK"));
        for (auto& v : makeVariables)
            EXPECT_FALSE(hasVariable(e, v)) << v;
    }
}

// The bash completion, sourced into a real bash, completes with the session
// names that the real client lists, and with commands, options and keys.
TEST(TermCompletion, BashCompletesSessionNamesFromTheService) {
    tt::dataDir d;
    frontEnd f(d);
    f.spawn("alpha");
    f.spawn("beta");
    const std::string script = std::string(OSTREL_SOURCE_DIR) + "/completion/ostrel.bash";
    // Completes the words given (the last one the one under the cursor).
    auto complete = [&](const std::vector<std::string>& words, const std::string& dirEnv) {
        std::vector<std::string> argv{"env",
                                      "OSTREL_DIR=" + dirEnv,
                                      "PATH=" + tt::buildDir() + ":/usr/bin:/bin",
                                      "bash",
                                      "--norc",
                                      "--noprofile",
                                      "-c",
                                      "source \"$0\" && COMP_WORDS=(\"$@\") && "
                                      "COMP_CWORD=$(($# - 1)) && _ostrel && "
                                      "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                      script};
        argv.insert(argv.end(), words.begin(), words.end());
        auto r = tt::run(argv, false, th::slack(20000ms));
        EXPECT_EQ(r.code(), 0);
        auto lines = sortedLines(r.out);
        lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
        return lines;
    };
    using L = std::vector<std::string>;
    struct completionCase {
        std::vector<std::string> words;
        L want;
        bool dirInEnv = true;
    };
    const std::vector<completionCase> cases = {
        {{"ostrel", "a", ""}, {"alpha", "beta"}},
        {{"ostrel", "a", "al"}, {"alpha"}},
        {{"ostrel", "attach", "-r", "b"}, {"beta"}},
        {{"ostrel", "kill", "x"}, {}},
        {{"ostrel", "-d", d.path(), "wait", ""}, {"alpha", "beta"}, false},
        {{"ostrel", "show", "alpha", ""}, {}},
        {{"ostrel", "send", "alpha", "Ent"}, {"Enter"}},
        {{"ostrel", "ku"}, {}},
        {{"ostrel", "q"}, {"quit"}},
        {{"ostrel", "-"}, {"--help", "--relay", "--version", "-d", "-e", "-h", "-y"}},
        {{"ostrel", "a", "-"}, {"--history", "-f", "-r", "-s"}},
        {{"ostrel", "help", "st"}, {"status", "stop"}},
    };
    for (auto& c : cases) {
        std::string shown;
        for (auto& w : c.words)
            shown += "[" + w + "]";
        SCOPED_TRACE(shown);
        EXPECT_EQ(complete(c.words, c.dirInEnv ? d.path() : ""), c.want);
    }
}

// cmake --install puts both programs, both completions and both manual
// pages under the prefix; the manual of ostrel has an entry for every verb.
TEST(TermInstall, InstallPutsProgramsCompletionAndManualPagesInPlace) {
    th::tempDir prefix;
    auto r = tt::run({"cmake", "--install", tt::buildDir(), "--prefix", prefix.path()}, true,
                     th::slack(30000ms));
    ASSERT_EQ(r.code(), 0) << r.out;
    for (std::string file :
         {"bin/ostrel", "bin/ostrel-host", "share/bash-completion/completions/ostrel",
          "share/zsh/site-functions/_ostrel", "share/man/man1/ostrel.1",
          "share/man/man1/ostrel-host.1"}) {
        struct stat st {};
        EXPECT_EQ(::stat((prefix.path() + "/" + file).c_str(), &st), 0) << file;
        EXPECT_GT(st.st_size, 0) << file;
    }
    std::string man = th::readFileText(prefix.path() + "/share/man/man1/ostrel.1");
    for (std::string verb :
         {"new", "attach", "ls", "kill", "send", "show", "wait", "quit", "upgrade", "help"})
        EXPECT_TRUE(std::regex_search(man, std::regex("\n\\.B[IR]? " + verb + "( |\n)")))
            << "no entry for " << verb;
    // Both pages are well-formed roff: groff, where installed, warns of nothing.
    if (::access("/usr/bin/groff", X_OK) == 0)
        for (std::string page : {"ostrel.1", "ostrel-host.1"}) {
            auto g = tt::run(
                {"groff", "-man", "-Tutf8", "-ww", "-z", prefix.path() + "/share/man/man1/" + page},
                true);
            EXPECT_EQ(g.code(), 0) << page;
            EXPECT_EQ(g.out, "") << page;
        }
}

}  // namespace
