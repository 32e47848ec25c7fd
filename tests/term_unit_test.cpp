// The client's command line, detach keys, data directory choice and the
// pieces of its attach loop that need no terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "args.h"
#include "attach.h"
#include "link.h"
#include "manage.h"
#include "names.h"
#include "screen.h"

namespace {

// Feeds literal inputs to the client's parsing, naming and formatting functions and compares what
// they return, so no service, session or terminal takes part. Most tests keep their inputs and
// expected results in a local table and loop over it, with a trace that names the failing row. The
// tests do not depend on each other's order; the one static object, the fake environment of the
// data directory test, is refilled for every row. Some results meet across tests: a help topic
// that the parser accepts is looked up by the help text test, and escaped names return in parse
// errors, tables and prefix lookups.
struct argCase {
    std::vector<std::string> args;
    verb what;
    std::string name;
    // The fields from here on have defaults, so a row can stop at the last one it cares about. For
    // rows that are not help or version, the omitted ones are still compared: {"ls"} also claims
    // no command, no directory, no relay, the default key and no -y.
    std::vector<std::string> argv = {};
    std::string dataDir = "";
    std::string relay = "";
    int key = 0x1c;
    bool yes = false;
};

// Options are taken before or after the verb, and the last -d wins. Only the first -- is consumed,
// so "new w -- --" runs the command "--". Position matters elsewhere too: after new, -d takes no
// value, so "new -d w -- make" still names w and leaves the directory empty. For send, -l right
// after the name is an option and is dropped, while in "send w ls -l Enter" it follows the first
// word to type and stays text.
TEST(TermArgs, CommandsAndOptionsAreRead) {
    const std::vector<argCase> cases = {
        {{}, verb::start, "main"},
        {{"new", "w"}, verb::create, "w"},
        {{"new", "w", "--", "vi", "-R", "f"}, verb::create, "w", {"vi", "-R", "f"}},
        {{"new", "w", "--", "sh", "-c", "echo -d x"}, verb::create, "w", {"sh", "-c", "echo -d x"}},
        {{"new", "w", "--", "--"}, verb::create, "w", {"--"}},
        {{"attach", "w"}, verb::attach, "w"},
        {{"a", "w"}, verb::attach, "w"},
        {{"a"}, verb::attach, "main"},
        {{"ls"}, verb::list, ""},
        {{"list"}, verb::list, ""},
        {{"kill", "w"}, verb::kill, "w"},
        {{"quit"}, verb::quit, ""},
        {{"quit", "-y"}, verb::quit, "", {}, "", "", 0x1c, true},
        {{"-y", "quit"}, verb::quit, "", {}, "", "", 0x1c, true},
        {{"-d", "/tmp/x", "ls"}, verb::list, "", {}, "/tmp/x"},
        {{"ls", "-d", "/tmp/x"}, verb::list, "", {}, "/tmp/x"},
        {{"-d", "a", "-d", "b"}, verb::start, "main", {}, "b"},
        {{"-e", "^A", "a", "w"}, verb::attach, "w", {}, "", "", 0x01},
        {{"-e", "none"}, verb::start, "main", {}, "", "", -1},
        {{"--relay", "ssh box ostrel-host --data .o", "ls"},
         verb::list,
         "",
         {},
         "",
         "ssh box ostrel-host --data .o"},
        {{"-d", "/d", "new", "w", "--", "top"}, verb::create, "w", {"top"}, "/d"},
        {{"a", "name with blanks"}, verb::attach, "name with blanks"},
        {{"-h"}, verb::help, ""},
        {{"help"}, verb::help, ""},
        {{"kill", "--help"}, verb::help, ""},
        {{"--version"}, verb::version, ""},
        {{"new", "-d", "w", "--", "make"}, verb::create, "w", {"make"}},
        {{"send", "w", "ls", "-l", "Enter"}, verb::send, "w", {"ls", "-l", "Enter"}},
        {{"send", "w", "-l", "C-c"}, verb::send, "w", {"C-c"}},
        {{"send", "w", "--", "-d", "x"}, verb::send, "w", {"-d", "x"}},
        {{"show", "w", "--history", "20"}, verb::show, "w"},
        {{"wait", "w"}, verb::wait, "w"},
        {{"a", "-f", "w"}, verb::attach, "w"},
        {{"ls", "-q"}, verb::list, ""},
        {{"-q", "ls"}, verb::list, ""},
    };
    for (auto& c : cases) {
        // Each word gets its own brackets so that empty words and words with blanks can be told
        // apart in a failure.
        std::string shown;
        for (auto& a : c.args)
            shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        auto p = parseArgs(c.args);
        // A failed parse ends the whole test here, since the options compared below would mean
        // nothing.
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.opts.what, c.what);
        // Help and version rows claim only the verb. Which topic help was asked for has its own
        // test.
        if (c.what == verb::help || c.what == verb::version) continue;
        EXPECT_EQ(p.opts.name, c.name);
        EXPECT_EQ(p.opts.argv, c.argv);
        EXPECT_EQ(p.opts.dataDir, c.dataDir);
        EXPECT_EQ(p.opts.relay, c.relay);
        EXPECT_EQ(p.opts.detachKey, c.key);
        EXPECT_EQ(p.opts.yes, c.yes);
    }
}

// Each expected text is a fragment to be found in the message, so the wording around it may change
// without touching the table.
TEST(TermArgs, MistakesGetOneLineThatNamesThem) {
    // The row with \xc2\x9b holds U+009B in UTF-8, a single character that terminals may read as
    // ESC [. Its literal is cut before "2J" because a hex escape takes in every hex digit that
    // follows, and the 2 would become part of it.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"frob"}, "unknown command 'frob'"},
        {{"-x"}, "unknown option -x"},
        {{"--data=x"}, "unknown option --data=x"},
        {{"new"}, "new needs a session name"},
        {{"new", "w", "vi"}, "put the command after --"},
        {{"new", "w", "--"}, "no command after --"},
        {{"kill"}, "kill needs a session name"},
        {{"kill", "a", "b"}, "unexpected argument 'b'"},
        {{"a", "x", "y"}, "unexpected argument 'y'"},
        {{"ls", "x"}, "unexpected argument 'x'"},
        {{"--", "x"}, "-- only goes with new NAME"},
        {{"a", "--", "x"}, "-- only goes with new NAME"},
        {{"-d"}, "-d needs a directory"},
        {{"-d", ""}, "-d needs a directory"},
        {{"-e"}, "-e needs a key"},
        {{"-e", "ab"}, "cannot read key 'ab'"},
        {{"-e", "^1"}, "cannot read key '^1'"},
        {{"--relay"}, "--relay needs a command"},
        {{"a", ""}, "session name"},
        {{"new", "a\tb"}, "session name"},
        {{"kill", "a\nb"}, "session name"},
        {{"new", "a\x1b[2Jb"}, "control characters such as ESC: a\\x1b[2Jb"},
        {{"new",
          "a\xc2\x9b"
          "2J"},
         "control characters"},
        {{"show"}, "show needs a session name"},
        {{"send", "w"}, "nothing to type"},
        {{"a", "w", "--escapes"}, "--escapes goes with show"},
        {{"show", "w", "--history", "x"}, "--history needs a number"},
        {{"ls", "-c", "/tmp"}, "-c goes with new"},
        {{"kill", "w", "-q"}, "-q goes with ls"},
        // What the user typed is named in the error, shown safely.
        {{"fr\x1b[2Job"}, "unknown command 'fr\\x1b[2Job'"},
        {{"-\x1b]2;t\x07"}, "unknown option -\\x1b]2;t\\x07"},
        {{"send", "w\x1b[H"}, "send w\\x1b[H: nothing to type"},
    };
    for (auto& [args, want] : cases) {
        std::string shown;
        for (auto& a : args)
            shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        auto p = parseArgs(args);
        // No expected fragment is empty, so a command line that parses without an error fails here
        // as well.
        EXPECT_NE(p.error.find(want), std::string::npos) << p.error;
        // The name "a\nb" puts a line feed into the input, so a message that quoted it raw would
        // break the one-line rule.
        EXPECT_EQ(p.error.find('\n'), std::string::npos);
    }
}

// Only one word becomes the topic: "-h attach w" gives attach and ignores w. The word is kept as
// typed, so a stays a, and the parser takes unknown topics such as frob without an error; it is
// helpText that has no text for them.
TEST(TermArgs, HelpTopicsAreTheVerbOrTheWordAfterHelp) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"help"}, ""},
        {{"-h"}, ""},
        {{"help", "kill"}, "kill"},
        {{"help", "a"}, "a"},
        {{"kill", "--help"}, "kill"},
        {{"-h", "attach", "w"}, "attach"},
        {{"help", "frob"}, "frob"},
    };
    for (auto& [args, topic] : cases) {
        SCOPED_TRACE(args.back());
        auto p = parseArgs(args);
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.opts.what, verb::help);
        EXPECT_EQ(p.opts.topic, topic);
        EXPECT_EQ(p.opts.namesOnly, false);
    }
    // The -q flag is checked here because argCase has no field for it.
    EXPECT_TRUE(parseArgs({"ls", "-q"}).opts.namesOnly);
}

// Lines of text, each without its line feed.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    // A line feed ends a line and does not start another: "a\nb\n" gives a and b, while "a\n\nb"
    // keeps the empty line between them. Without a final line feed, nl becomes the text's size and
    // at goes one past it, which ends the loop. Empty text gives no lines.
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The usage text fits a 24-row, 80-column terminal with the prompt after it,
// and names every command word; every topic it offers has a text that fits
// 80 columns too, and a topic that does not exist has none.
TEST(TermHelp, UsageFitsOneScreenAndEveryVerbHasItsOwnText) {
    auto usage = linesOf(usageText());
    EXPECT_LE(usage.size(), 23u);
    // The size is in bytes, which equals columns as long as the text is plain ASCII without tabs.
    for (auto& l : usage)
        EXPECT_LE(l.size(), 80u) << l;
    // This list is kept by hand, so a new verb is checked only once it is added here. verb::start
    // is absent because it is what an empty command line parses to, with no word of its own.
    const std::vector<verb> verbs = {verb::create, verb::attach,  verb::list, verb::kill,
                                     verb::quit,   verb::upgrade, verb::send, verb::show,
                                     verb::wait,   verb::help};
    // The short form a is added by hand, since verbWord gives one word for each verb.
    std::vector<std::string> words = {"a"};
    for (verb v : verbs)
        words.push_back(verbWord(v));
    for (auto& w : words) {
        SCOPED_TRACE(w);
        bool named = false;
        // A word counts as named when it opens a synopsis line, alone or before a |, or when it is
        // the last of the alternatives. A line starting "  attach|a " would name both. The blank
        // or | required after the word keeps a from matching attach.
        for (auto& l : usage)
            named = named || l.rfind("  " + w + " ", 0) == 0 || l.rfind("  " + w + "|", 0) == 0 ||
                    l.find("|" + w + " ") != std::string::npos;
        EXPECT_TRUE(named) << "no synopsis line starts with " << w;
        auto text = helpText(w);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("ostrel " + w), std::string::npos) << *text;
    }
    // The empty topic is what a bare "help" or "-h" parses to, so both end up showing the usage
    // text.
    EXPECT_EQ(helpText(""), usageText());
    // The topic list and the texts are checked in both directions: every command word must be
    // offered as a topic, and every topic offered must have a text.
    auto topics = helpTopics();
    for (auto& w : words)
        EXPECT_NE(std::find(topics.begin(), topics.end(), w), topics.end()) << w;
    for (auto& t : topics) {
        SCOPED_TRACE(t);
        auto text = helpText(t);
        ASSERT_TRUE(text);
        EXPECT_FALSE(text->empty());
        EXPECT_EQ(text->back(), '\n');
        for (auto& l : linesOf(*text))
            EXPECT_LE(l.size(), 80u) << l;
    }
    // The texts that once made the whole usage are still there.
    for (auto [topic, words] : std::vector<std::pair<std::string, std::string>>{
             {"stop", "fg takes raw mode"},
             {"connection", "doubling pauses up to 4 s"},
             {"remote", "OSTREL_RELAY='ssh box"},
             {"status", "0 after a detach"},
             {"options", "$XDG_RUNTIME_DIR/ostrel"}})
        EXPECT_NE(helpText(topic).value_or("").find(words), std::string::npos) << topic;
    // Topics must match exactly. "ne" and "newx" sit on either side of the real topic new and find
    // nothing, unlike session names, where a unique prefix is enough.
    for (auto bad : {"frob", "ne", "-h", "newx"})
        EXPECT_FALSE(helpText(bad)) << bad;
}

TEST(TermArgs, DetachKeysReadAsDtachWritesThem) {
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"^\\", 0x1c},        {"^A", 0x01},          {"^a", 0x01},
        {"^Z", 0x1a},         {"^z", 0x1a},          {"^@", 0x00},
        {"^[", 0x1b},         {"^]", 0x1d},          {"^^", 0x1e},
        {"^_", 0x1f},         {"^?", 0x7f},          {"x", 'x'},
        {"^", '^'},           {"none", -1},          {"", std::nullopt},
        {"^1", std::nullopt}, {"^ab", std::nullopt}, {"ab", std::nullopt},
        {"^ ", std::nullopt}, {"^`", std::nullopt},
    };
    for (auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseDetachKey(text), want);
        if (want) {
            // The round trip compares values and not spellings, because ^a and ^A read as the same
            // byte and only one name can come back. It covers -1 too, so "no key" must have a name
            // that can be read again.
            auto back = parseDetachKey(detachKeyName(*want));
            EXPECT_EQ(back, want) << detachKeyName(*want);
        }
    }
}

TEST(TermArgs, DataDirectoryComesFromTheFirstSourceThatIsSet) {
    // Being static, the map can be read by the lambda without a capture, which keeps the lambda
    // convertible to a plain function pointer.
    static std::map<std::string, std::string> env;
    auto look = [](const char* n) {
        auto it = env.find(n);
        // A variable that is not set looks the same as one set to nothing. The row with empty
        // OSTREL_DIR and XDG_RUNTIME_DIR therefore falls through to HOME.
        return it == env.end() ? std::string() : it->second;
    };
    struct dirCase {
        std::string flag;
        std::map<std::string, std::string> env;
        std::string want;
    };
    // The flag and OSTREL_DIR are used as given, while the other two are base directories that get
    // a path appended: /run/u becomes /run/u/ostrel and /h becomes /h/.local/state/ostrel. With
    // nothing set the result is empty, not a guessed directory.
    const std::vector<dirCase> cases = {
        {"/f", {{"OSTREL_DIR", "/o"}, {"XDG_RUNTIME_DIR", "/run/u"}, {"HOME", "/h"}}, "/f"},
        {"", {{"OSTREL_DIR", "/o"}, {"XDG_RUNTIME_DIR", "/run/u"}, {"HOME", "/h"}}, "/o"},
        {"", {{"XDG_RUNTIME_DIR", "/run/u"}, {"HOME", "/h"}}, "/run/u/ostrel"},
        {"",
         {{"OSTREL_DIR", ""}, {"XDG_RUNTIME_DIR", ""}, {"HOME", "/h"}},
         "/h/.local/state/ostrel"},
        {"", {}, ""},
    };
    for (auto& c : cases) {
        // The whole map is replaced, so no variable of the row before can decide this one.
        env = c.env;
        EXPECT_EQ(dataDirFor(c.flag, look), c.want);
    }
}

// The key byte is not part of what comes before it, and the text after it is not either: "abc",
// 0x1c, "def" gives "abc" and a detach. With key -1 no byte matches, so even 0x1c passes through
// as input.
TEST(TermAttach, InputIsCutAtTheDetachKey) {
    struct cutCase {
        std::string in;
        int key;
        std::string before;
        bool detach;
    };
    // The row for key 0x00 gives its length explicitly, because a string made from the bare
    // literal would end at the NUL and hold no key at all.
    const std::vector<cutCase> cases = {
        {"ls\r", 0x1c, "ls\r", false},
        {"\x1c", 0x1c, "", true},
        {"abc\x1c"
         "def",
         0x1c, "abc", true},
        {"a\x01"
         "b",
         0x01, "a", true},
        {"a\x01"
         "b",
         0x1c,
         "a\x01"
         "b",
         false},
        {std::string("a\0b", 3), 0x00, "a", true},
        {"a\x1c", -1, "a\x1c", false},
        {"", 0x1c, "", false},
    };
    for (auto& c : cases) {
        auto s = splitAtKey(c.in, c.key);
        EXPECT_EQ(s.before, c.before);
        EXPECT_EQ(s.detach, c.detach);
    }
}

// A given command wins over the shell, and /bin/sh is the last resort when the shell is empty, so
// the result here always has a program to run.
TEST(TermAttach, NewSessionsRunTheCommandOrTheShell) {
    EXPECT_EQ(sessionCommand({"vi", "f"}, "/bin/bash"), (std::vector<std::string>{"vi", "f"}));
    EXPECT_EQ(sessionCommand({}, "/bin/bash"), (std::vector<std::string>{"/bin/bash"}));
    EXPECT_EQ(sessionCommand({}, ""), (std::vector<std::string>{"/bin/sh"}));
}

// The result has one variable on each line, so C, whose value holds a line feed, has to be left
// out, as do "=x" without a name and NOEQ without an equals sign. An empty value (B=) and further
// equals signs (D=a=b) are kept. The relay form drops TERMX, which shows that TERM is matched as a
// whole name and not as a prefix.
TEST(TermAttach, EnvironmentGoesAlongExceptWhatTheWireCannotCarry) {
    std::vector<std::string> env = {
        "A=1",   "TERM=screen",  "B=",           "=x",      "NOEQ",    "C=two\nlines",
        "D=a=b", "LANG=C.UTF-8", "LC_ALL=de_DE", "PATH=/x", "TERMX=1", "COLORTERM=truecolor"};
    // These pointers lead into the strings of env, so env must stay unchanged while they are in
    // use.
    std::vector<char*> ptrs;
    for (auto& e : env)
        ptrs.push_back(e.data());
    // The array is passed without a length, as environ is, and the null pointer marks its end.
    ptrs.push_back(nullptr);
    EXPECT_EQ(environmentLines(ptrs.data(), false),
              "A=1\nTERM=screen\nB=\nD=a=b\nLANG=C.UTF-8\nLC_ALL=de_DE\nPATH=/x\nTERMX=1\n"
              "COLORTERM=truecolor\n");
    // Through a relay command, possibly to another machine: the terminal and language only.
    EXPECT_EQ(environmentLines(ptrs.data(), true),
              "TERM=screen\nLANG=C.UTF-8\nLC_ALL=de_DE\nCOLORTERM=truecolor\n");
}

TEST(TermLink, LinesAreSplitAsTheyArriveInAnyPieces) {
    const std::string stream = "reply\t1\tb2s=\r\ndata\tw\taGk=\n\nexit\tw\t0\r\r\npartial";
    const std::vector<std::string> want = {"reply\t1\tb2s=", "data\tw\taGk=", "", "exit\tw\t0"};
    // A piece size of 1 separates every carriage return from its line feed; the last size hands
    // over the whole stream at once, with several lines to take from one feed.
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), stream.size()}) {
        SCOPED_TRACE(piece);
        // There is no descriptor behind this reader; its bytes come from feed alone.
        lineReader s(-1);
        std::vector<std::string> got;
        for (size_t i = 0; i < stream.size(); i += piece) {
            ASSERT_TRUE(s.feed(std::string_view(stream).substr(i, piece)));
            // One feed may complete several lines or none, so lines are taken until there are no
            // more. Every trailing carriage return is trimmed ("0\r\r" becomes "0"), and a blank
            // line still counts as a line. "partial" has no line feed and so must not come out.
            while (auto l = s.next())
                got.emplace_back(trimCR(*l));
            EXPECT_FALSE(s.done());
        }
        EXPECT_EQ(got, want);
    }
}

TEST(TermLink, ListRepliesAreRead) {
    auto l = parseList(
        R"({"mode":"service","sessions":{"a":{"gen":"0a1b2c3d","pid":12,"exited":false,"owned":true},)"
        R"("b":{"gen":"ffffffff","pid":13,"exited":true,"owned":false}}})");
    // Stops the test before the reply is dereferenced if it could not be read.
    ASSERT_TRUE(l);
    EXPECT_EQ(l->mode, "service");
    ASSERT_EQ(l->sessions.size(), 2u);
    EXPECT_EQ(l->sessions["a"].gen, "0a1b2c3d");
    EXPECT_EQ(l->sessions["a"].pid, 12);
    EXPECT_TRUE(l->sessions["a"].owned);
    EXPECT_FALSE(l->sessions["a"].exited);
    EXPECT_TRUE(l->sessions["b"].exited);
    EXPECT_EQ(parseList(R"({"mode":"local","sessions":{}})")->mode, "local");
    // An empty sessions object, as above, is a valid list, but a reply where sessions is missing
    // or not an object is refused. That lets a caller tell "no sessions" from a reply it cannot
    // use.
    for (auto bad : {"", "[]", "{\"mode\":\"local\"}", "{\"sessions\":[]}", "nonsense"})
        EXPECT_FALSE(parseList(bad)) << bad;
}

// Rows come out ordered by name, though edit is added first. RUNNING shows the first process
// listed for the session (edit has two), or else the command it was made with, as for idle, whose
// process list is empty.
TEST(TermList, TableShowsStateFolderAndTheProgramInFront) {
    // A fixed present makes the ages exact: 42000 ms earlier shows as 42s, and 3 * 3600 * 1000 ms
    // earlier as 3h.
    const int64_t now = 1797000000000;
    // Sets only the basic fields. The others keep the defaults of sessionInfo, which the table
    // must show as "-" and not as a zero size or an enormous age.
    auto info = [&](std::string gen, int64_t pid, bool exited, bool owned) {
        sessionInfo i;
        i.gen = std::move(gen);
        i.pid = pid;
        i.exited = exited;
        i.owned = owned;
        return i;
    };
    sessionList list;
    list.mode = "service";
    // A host with the rich list gives size, age, command and how it ended.
    list.sessions["edit"] = info("00000001", 100, false, true);
    list.sessions["edit"].cols = 120;
    list.sessions["edit"].rows = 40;
    list.sessions["edit"].createdMs = now - 42000;
    list.sessions["idle"] = info("00000002", 200, false, false);
    list.sessions["idle"].argv = {"sleep", "300"};
    list.sessions["idle"].createdMs = now - 3 * 3600 * 1000;
    list.sessions["done"] = info("00000003", 300, true, false);
    list.sessions["done"].exitCode = 3;
    // STATE has three forms for an ended session: this one shows its signal and not its exit code
    // of -1, done shows "exited 3", and old, with neither set, shows plain "exited".
    list.sessions["sig"] = info("00000004", 400, true, false);
    list.sessions["sig"].exitCode = -1;
    list.sessions["sig"].signal = 15;
    list.sessions["old"] = info("00000005", 500, true, false);  // a host without it
    // A name another front end made, with a control sequence in it.
    list.sessions["t\x1b]2;x\x07"] = info("00000006", 600, false, false);
    list.sessions["t\x1b]2;x\x07"].argv = {"printf", "\x1b[2J"};
    std::map<std::string, std::vector<std::string>> procs = {
        {"edit", {"vim notes.txt", "sh -c make"}}, {"idle", {}}, {"done", {}}};
    // Both maps are looked up by the raw session name. Escaping happens only when the cells are
    // made, and covers folders and commands as well as names.
    std::map<std::string, std::string> cwds = {
        {"edit", "/home/u/src"}, {"idle", "/tmp"}, {"t\x1b]2;x\x07", "/tmp/\x1b[H"}};
    auto rows = sessionRows(list, procs, cwds, now);
    std::vector<std::vector<std::string>> want = {
        {"NAME", "PID", "STATE", "ATTACHED", "SIZE", "AGE", "FOLDER", "RUNNING"},
        {"done", "300", "exited 3", "no", "-", "-", "-", "-"},
        {"edit", "100", "running", "yes", "120x40", "42s", "/home/u/src", "vim notes.txt"},
        {"idle", "200", "running", "no", "-", "3h", "/tmp", "sleep 300"},
        {"old", "500", "exited", "no", "-", "-", "-", "-"},
        {"sig", "400", "signal 15", "no", "-", "-", "-", "-"},
        {"t\\x1b]2;x\\x07", "600", "running", "no", "-", "-", "/tmp/\\x1b[H", "printf \\x1b[2J"},
    };
    EXPECT_EQ(rows, want);
    // Columns are two blanks apart and as wide as their widest cell: "long" takes 4, so "A" is
    // followed by 5 blanks. The last column is not padded, so lines have no trailing blanks.
    EXPECT_EQ(formatTable({{"A", "BB", "C"}, {"long", "x", "last column"}}),
              "A     BB  C\n"
              "long  x   last column\n");
    // Columns are counted in cells: a wide character takes two, an accent
    // written as a combining mark none.
    EXPECT_EQ(formatTable({{"caf\xc3\xa9", "1"},
                           {"\xe6\x97\xa5\xe6\x9c\xac", "2"},
                           {"e\xcc\x81", "3"},
                           {"abcd", "4"}}),
              "caf\xc3\xa9  1\n"
              "\xe6\x97\xa5\xe6\x9c\xac  2\n"
              "e\xcc\x81     3\n"
              "abcd  4\n");
}

}  // namespace

namespace {

// The screen model paints the same screen whether output comes in one piece
// or one byte at a time.
TEST(TermScreen, OutputInAnyPiecesPaintsTheSameScreen) {
    // Covers from up to but not including to. Each line ends in \r\n because on a terminal a line
    // feed alone moves down without returning to the first column.
    auto lines = [](int from, int to, const std::string& pad) {
        std::string s;
        for (int i = from; i < to; i++)
            s += "line " + std::to_string(i) + pad + "\r\n";
        return s;
    };
    // The sizes are chosen against a screen of 100 columns and 10 rows. With 130 pad characters
    // each line takes two rows, and "ab", 40000 x and "end" fill 400 rows and 5 cells, so one
    // unbroken line scrolls the screen many times over.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain lines", lines(0, 500, "")},
        {"no line end at the end", lines(0, 300, "") + "prompt$ "},
        {"lines that wrap", lines(0, 200, std::string(130, 'w'))},
        {"a scroll region", "\x1b[1;1Htop\x1b[3;8r\x1b[5;1H" + lines(0, 300, "") + "\x1b[r"},
        {"below the scroll region", "\x1b[2;5r\x1b[9;1H" + lines(0, 100, "")},
        {"colours and tabs", "\x1b[31m" + lines(0, 100, "\tred") + "\x1b[0m\x1b[1mbold"},
        {"the alternate screen", lines(0, 50, "") + "\x1b[?1049h\x1b[2;3Hfull" + lines(0, 40, "")},
        {"utf-8", lines(0, 80, " \xc3\xa4\xe2\x82\xac")},
        {"a long line that wraps", lines(0, 3, "") + "ab" + std::string(40000, 'x') + "end"},
        {"wrapped text in a scroll region",
         "\x1b[3;7r\x1b[4;50H" + std::string(30011, 'y') + "\x1b[r"},
        {"wrapping off", "\x1b[?7l" + std::string(30000, 'z') + "\r\nnext"},
    };
    for (auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // The two models are compared with each other, so no row has to spell out the screen it
        // expects. Both need the same size, or lines would wrap at different places.
        screenModel whole(100, 10), bytewise(100, 10);
        whole.feed(bytes);
        // Single bytes cut escape sequences and UTF-8 characters in the middle, so the model has
        // to carry unfinished ones over to the next feed. The view points at the loop variable and
        // is good for that one call only.
        for (char c : bytes)
            bytewise.feed(std::string_view(&c, 1));
        EXPECT_EQ(whole.paint(), bytewise.paint());
        EXPECT_EQ(whole.snapshot(1000), bytewise.snapshot(1000));
    }
}

}  // namespace

namespace {

// Bytes that are not valid UTF-8 count as controls too: a stray \xff, a \xc3 with nothing after
// it, and the overlong \xc0\xaf. A backslash is no control but is still doubled, so a name that
// really contains the text \x1b cannot be confused with an escaped ESC. A shown name can thus
// differ from the real one even when hasControls is false.
TEST(TermNames, ControlsAreFoundAndShownEscaped) {
    struct nameCase {
        std::string name;
        bool controls;
        std::string shown;
    };
    const std::vector<nameCase> cases = {
        {"build", false, "build"},
        {"caf\xc3\xa9 \xe2\x9c\x93", false, "caf\xc3\xa9 \xe2\x9c\x93"},
        {"a\x1b[2Jb", true, "a\\x1b[2Jb"},
        {"t\x1b]2;pwned\x07", true, "t\\x1b]2;pwned\\x07"},
        {"c1\xc2\x9b"
         "2J",
         true, "c1\\xc2\\x9b2J"},
        {"del\x7f", true, "del\\x7f"},
        {"bad\xff\xc3", true, "bad\\xff\\xc3"},
        {"over\xc0\xaf", true, "over\\xc0\\xaf"},
        {"back\\slash", false, "back\\\\slash"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(hasControls(c.name), c.controls);
        EXPECT_EQ(shownName(c.name), c.shown);
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison. The
        // test of the high bit lets the bytes of intact UTF-8 characters through.
        for (char ch : shownName(c.name))
            EXPECT_TRUE((ch >= 0x20 && ch != 0x7f) || (ch & 0x80)) << int(ch);
    }
}

// An exact name wins over longer ones: "build" is found although builder starts with it too, while
// "bui" fits both and is refused with the candidates listed.
TEST(TermNames, APrefixFindsTheOnlySessionStartingWithIt) {
    const std::vector<std::string> names = {"build", "builder", "web", "main"};
    struct resolveCase {
        // In every row exactly one of found and error is filled. Both are compared, so a failed
        // lookup must also leave the name empty.
        std::string asked, found, error;
    };
    const std::vector<resolveCase> cases = {
        {"build", "build", ""},
        {"w", "web", ""},
        {"m", "main", ""},
        {"bui", "", "more than one session starts with bui: build, builder (see ostrel ls)"},
        {"x", "", "no session x (see ostrel ls)"},
        {"\x1b", "", "no session \\x1b (see ostrel ls)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto m = resolveName(names, c.asked);
        EXPECT_EQ(m.name, c.found);
        EXPECT_EQ(m.error, c.error);
    }
}

}  // namespace
