// The child's environment: host entries, the terminal and locale defaults, and
// the override lines a front end sends with "spawn".
#include "env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It has to stand outside the unnamed namespace, or
// it would name a different variable.
extern char** environ;

namespace {

using entries = std::vector<std::string>;

// One run of buildEnvFrom: the host's entries and the override text go in, and want is the
// complete result.
struct envCase {
    const char* name;
    entries host;
    // Override lines joined by line feeds and applied from first to last; a later line sees what
    // the earlier ones did.
    std::string text;
    // Compared as a whole vector, so a wrong position or an extra entry fails the case as much as
    // a wrong value.
    entries want;
};

// Expected in place of whatever TERM the host has; only an override changes or removes it.
const char* const term = "TERM=xterm-256color";
// Expected only when the host has no LANG, LC_ALL or LC_CTYPE with a value; an empty one counts as
// unset for this choice.
const char* const lang = "LANG=en_US.UTF-8";

// The expected lists follow from a fixed order of steps: host entries are filtered, the TERM and
// LANG defaults are put in, and then the overrides run. This is why an LC_ALL override leaves the
// LANG default standing, while LC_ALL from the host prevents it. A name that exists keeps its
// place when its value changes, and a new name goes to the end.
TEST(Env, BuildsFromHostEntriesDefaultsAndOverrides) {
    // Has neither TERM nor a locale variable, so both defaults show up behind its two entries,
    // TERM first.
    const entries plain = {"PATH=/usr/bin:/bin", "HOME=/Users/u"};
    // An empty value means different things on the two sides: "EMPTY=" from the host is passed on,
    // but "HOME=" as an override removes the name. Removal also gives up the place. With the lines
    // A=1, PATH=, B=2, PATH=/x, C=3 on the plain host, PATH leaves the front, and its second
    // setting lands between B=2 and C=3.
    const envCase cases[] = {
        // Host environment and defaults.
        {"empty text adds the terminal and locale defaults",
         plain,
         "",
         {"PATH=/usr/bin:/bin", "HOME=/Users/u", term, lang}},
        {"empty host", {}, "", {term, lang}},
        {"host TERM keeps its place with the new value",
         {"TERM=dumb", "PATH=/bin"},
         "",
         {term, "PATH=/bin", lang}},
        {"host LANG is kept",
         {"LANG=fr_FR.UTF-8", "PATH=/bin"},
         "",
         {"LANG=fr_FR.UTF-8", "PATH=/bin", term}},
        {"host LC_ALL prevents the LANG default",
         {"LC_ALL=C", "PATH=/bin"},
         "",
         {"LC_ALL=C", "PATH=/bin", term}},
        {"host LC_CTYPE prevents the LANG default",
         {"LC_CTYPE=UTF-8"},
         "",
         {"LC_CTYPE=UTF-8", term}},
        {"empty locale variables get LANG at the host's place",
         {"LC_ALL=", "LANG=", "X=1", "LC_CTYPE="},
         "",
         {"LC_ALL=", lang, "X=1", "LC_CTYPE=", term}},
        {"empty LANG stays empty when LC_ALL is set",
         {"LANG=", "LC_ALL=C"},
         "",
         {"LANG=", "LC_ALL=C", term}},
        {"host entries without = or starting with = are skipped",
         {"JUNK", "=C:=C:\\", "A=1", "=", ""},
         "",
         {"A=1", term, lang}},
        {"the first of several host entries with one name counts, at its place",
         {"A=1", "B=2", "A=3", "TERM=a", "TERM=b"},
         "",
         {"A=1", "B=2", term, lang}},
        {"host values keep further = and empty values",
         {"OPTS=a=b=c", "EMPTY="},
         "",
         {"OPTS=a=b=c", "EMPTY=", term, lang}},
        {"host PWD is passed on unchanged",
         {"PWD=/somewhere/else"},
         "",
         {"PWD=/somewhere/else", term, lang}},
        {"names are compared with case",
         {"term=x", "lang=y"},
         "",
         {"term=x", "lang=y", term, lang}},

        // Overrides.
        {"override adds a name at the end",
         plain,
         "EDITOR=vi",
         {"PATH=/usr/bin:/bin", "HOME=/Users/u", term, lang, "EDITOR=vi"}},
        {"override of TERM keeps its place",
         plain,
         "TERM=vt100",
         {"PATH=/usr/bin:/bin", "HOME=/Users/u", "TERM=vt100", lang}},
        {"override of a host name keeps its place",
         plain,
         "PATH=/opt/bin",
         {"PATH=/opt/bin", "HOME=/Users/u", term, lang}},
        {"empty TERM override removes TERM",
         plain,
         "TERM=",
         {"PATH=/usr/bin:/bin", "HOME=/Users/u", lang}},
        {"empty LANG override removes the locale default",
         plain,
         "LANG=",
         {"PATH=/usr/bin:/bin", "HOME=/Users/u", term}},
        {"empty override removes a host name", plain, "HOME=", {"PATH=/usr/bin:/bin", term, lang}},
        {"removing an absent name is no error",
         plain,
         "NOPE=\nA=1",
         {"PATH=/usr/bin:/bin", "HOME=/Users/u", term, lang, "A=1"}},
        {"LC_ALL override does not stop the LANG default",
         plain,
         "LC_ALL=C",
         {"PATH=/usr/bin:/bin", "HOME=/Users/u", term, lang, "LC_ALL=C"}},
        {"LANG override replaces the default at its place",
         plain,
         "LANG=de_DE.UTF-8\nX=1",
         {"PATH=/usr/bin:/bin", "HOME=/Users/u", term, "LANG=de_DE.UTF-8", "X=1"}},
        {"lines without =, starting with =, and empty lines change nothing",
         plain,
         "JUNK\n=x\n\n=\n\nHOME",
         {"PATH=/usr/bin:/bin", "HOME=/Users/u", term, lang}},
        {"value keeps further =", {}, "A=b=c\nB==", {term, lang, "A=b=c", "B=="}},
        {"leading blank is part of the name", {"X=1"}, " X=2", {"X=1", term, lang, " X=2"}},
        {"blanks around the value are kept", {}, "A= v ", {term, lang, "A= v "}},
        {"CR LF lines keep the carriage return in the value",
         {},
         "A=1\r\nB=2\r\n",
         {term, lang, "A=1\r", "B=2\r"}},
        {"a lone carriage return is a value, not a removal", {"A=1"}, "A=\r", {"A=\r", term, lang}},
        {"a carriage return alone on a line is ignored", {}, "\r\nA=1", {term, lang, "A=1"}},
        {"the same new name twice keeps the first place and the second value",
         {},
         "N=1\nM=2\nN=3",
         {term, lang, "N=3", "M=2"}},
        {"a removed host name set again goes to the end",
         plain,
         "A=1\nPATH=\nB=2\nPATH=/x\nC=3",
         {"HOME=/Users/u", term, lang, "A=1", "B=2", "PATH=/x", "C=3"}},
        {"a removed TERM set again goes to the end",
         plain,
         "TERM=\nX=1\nTERM=screen",
         {"PATH=/usr/bin:/bin", "HOME=/Users/u", lang, "X=1", "TERM=screen"}},
        {"an added name removed again is gone",
         plain,
         "A=1\nA=",
         {"PATH=/usr/bin:/bin", "HOME=/Users/u", term, lang}},
        {"overrides are compared with case",
         {"Path=/a"},
         "PATH=/b",
         {"Path=/a", term, lang, "PATH=/b"}},
    };
    for (const auto& c : cases) {
        // Puts the case's name into a failure message, since the check below is the same line for
        // the whole table.
        SCOPED_TRACE(c.name);
        // The host entries are passed in, so the result does not depend on the environment the
        // test runs in.
        EXPECT_EQ(buildEnvFrom(c.host, c.text), c.want);
    }
}

// Checks only where buildEnv takes its host entries from: it must agree with buildEnvFrom given a
// copy of environ. The rules themselves are covered by the table above, and a mistake shared by
// both functions would not show here.
TEST(Env, BuildEnvReadsTheHostEnvironment) {
    entries host;
    // The array has no length; a null pointer marks its end.
    for (char** e = environ; *e; e++)
        host.emplace_back(*e);
    // One line that adds a name and one that removes a name usually present, so both kinds of
    // override pass through buildEnv.
    const std::string text = "OSTREL_ENV_TEST=1\nHOME=";
    EXPECT_EQ(buildEnv(text), buildEnvFrom(host, text));
}

}  // namespace
