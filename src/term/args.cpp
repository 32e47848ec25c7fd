/*
 * Turns the client's arguments into options, or into one line saying why they cannot be read.
 * parseArgs goes over the words once, collecting options, the command word and the positional
 * words, and only then checks what fits together, because options may stand before the command
 * word. Help and version requests leave before those checks. The detach key functions translate
 * between its written form and its byte, and the help functions search one table of topics that is
 * kept apart from the parser.
 */
#include "args.h"

#include <cstdlib>

#include "lines.h"
#include "names.h"

namespace {

// The session used when none is named.
constexpr const char* defaultName = "main";

// The verb a command word names, or none.
std::optional<verb> verbOf(std::string_view word) {
    // Aliases map to the same verb here. No word gives start, which is what options holds when no
    // command is named, nor version, which comes only from --version.
    if (word == "new") return verb::create;
    if (word == "attach" || word == "a") return verb::attach;
    if (word == "ls" || word == "list") return verb::list;
    if (word == "kill") return verb::kill;
    if (word == "quit") return verb::quit;
    if (word == "upgrade") return verb::upgrade;
    if (word == "send") return verb::send;
    if (word == "show") return verb::show;
    if (word == "wait") return verb::wait;
    if (word == "help") return verb::help;
    return std::nullopt;
}

}  // namespace

// Gives the main word, never an alias: attach for a, ls for list. parseArgs uses it for help
// topics and in messages, so each word must also be a topic in topics() where help can be asked
// for it.
const char* verbWord(verb v) {
    switch (v) {
        case verb::start:
            return "";
        case verb::create:
            return "new";
        case verb::attach:
            return "attach";
        case verb::list:
            return "ls";
        case verb::kill:
            return "kill";
        case verb::quit:
            return "quit";
        case verb::upgrade:
            return "upgrade";
        case verb::send:
            return "send";
        case verb::show:
            return "show";
        case verb::wait:
            return "wait";
        case verb::help:
            return "help";
        case verb::version:
            return "version";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new verb is left out.
    return "";
}

namespace {

// The options beside an error are the defaults, not what was read so far; callers have to look at
// error first.
parsed fail(std::string why) {
    return {{}, std::move(why)};
}

}  // namespace

// Works in three stages: the loop sorts the words, the switch settles the name and how many words
// the verb takes, and the tests after it refuse options that do not go with the verb. The first
// problem met is the one reported.
parsed parseArgs(const std::vector<std::string>& args) {
    options o;
    bool haveVerb = false;
    bool help = false, version = false, dashDash = false;
    std::vector<std::string> words;  // positional arguments after the command word
    size_t i = 0;
    for (; i < args.size(); i++) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value and moves i onto it, so the loop does not
        // read it again. Null when the option is last. The value may itself begin with a dash: -c
        // -y makes "-y" the folder.
        auto value = [&]() -> const std::string* {
            return i + 1 < args.size() ? &args[++i] : nullptr;
        };
        // After send NAME every word is text to type, but for -l first.
        if (haveVerb && o.what == verb::send && !words.empty() && a != "--") {
            // Only the first -l right after the name is the option. In send build -l -l x, the
            // second -l is typed as text, and so is a word like --help.
            if (a == "-l" && words.size() == 1 && !o.literal)
                o.literal = true;
            else
                words.push_back(a);
            continue;
        }
        if (a == "--") {
            // For send, the rest is taken word by word without looking for options, so in send
            // NAME -- -l the -l is text. The inner loop leaves i at the end, and nothing is left
            // for the copy into argv below.
            if (haveVerb && o.what == verb::send) {
                for (i++; i < args.size(); i++)
                    words.push_back(args[i]);
                break;
            }
            // For new, i is left at the first word of the command. The loop stops there, so the
            // command's own options, such as -h, are not taken for ours.
            if (!haveVerb || o.what != verb::create) return fail("-- only goes with new NAME");
            dashDash = true;
            i++;
            break;
        }
        if (a == "-h" || a == "--help") {
            help = true;
        } else if (a == "--version") {
            version = true;
        } else if (a == "-y") {
            o.yes = true;
        } else if (a == "-r") {
            // The last of -r and -s wins, as both set the same field.
            o.watch = options::watching::readOnly;
        } else if (a == "-s") {
            o.watch = options::watching::shared;
        } else if (a == "-d" && haveVerb && o.what == verb::create) {
            // After "new" it means detached; the data directory goes before
            // the command word.
            o.detached = true;
        } else if (a == "-q") {
            o.namesOnly = true;
        } else if (a == "-f") {
            o.force = true;
        } else if (a == "--escapes") {
            o.escapes = true;
        } else if (a == "--history") {
            auto v = value();
            size_t n = 0;
            // At most nine digits, so the largest value, 999999999, fits an unsigned long even of
            // 32 bits. With digits only, std::stoul cannot throw, and the signs and leading blanks
            // it would accept are refused.
            if (!v || v->empty() || v->size() > 9 ||
                v->find_first_not_of("0123456789") != std::string::npos)
                return fail("--history needs a number of lines");
            n = std::stoul(*v);
            o.history = n;
        } else if (a == "-c") {
            auto v = value();
            // An empty value is refused because an empty folder in options means that none was
            // given. The data directory and the relay follow the same rule.
            if (!v || v->empty()) return fail("-c needs a folder");
            o.folder = *v;
        } else if (a == "-d") {
            auto v = value();
            if (!v || v->empty()) return fail("-d needs a directory");
            o.dataDir = *v;
        } else if (a == "-e") {
            auto v = value();
            // Only a missing value is caught here; parseDetachKey refuses an empty one itself.
            if (!v) return fail("-e needs a key, for example ^A");
            auto key = parseDetachKey(*v);
            if (!key)
                return fail("-e: cannot read key '" + shownName(*v) +
                            "' (write it as ^A, ^\\ or x)");
            o.detachKey = *key;
        } else if (a == "--relay") {
            auto v = value();
            if (!v || v->empty()) return fail("--relay needs a command");
            o.relay = *v;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is not an option: it goes on to the branches below as an ordinary word.
            return fail("unknown option " + shownName(a));
        } else if (!haveVerb) {
            // The first word that is neither an option nor an option's value has to be the
            // command; later ones are its arguments.
            auto v = verbOf(a);
            if (!v) return fail("unknown command '" + shownName(a) + "'");
            o.what = *v;
            haveVerb = true;
        } else {
            words.push_back(a);
        }
    }
    // Copies something only after new NAME --. In the other cases i has reached the end.
    for (; i < args.size(); i++)
        o.argv.push_back(args[i]);

    // Help comes before the checks below, so an incomplete command such as kill --help still gets
    // its text. Errors found in the loop have already been returned.
    if (help || o.what == verb::help) {
        // help VERB, or VERB --help: that verb's details.
        if (o.what == verb::help && !words.empty())
            o.topic = words[0];
        else if (haveVerb && o.what != verb::help)
            o.topic = verbWord(o.what);
        // Set last, because the topic above is taken from the verb it replaces.
        o.what = verb::help;
        return {o, ""};
    }
    // Wins over a command word, but not over help.
    if (version) {
        o.what = verb::version;
        return {o, ""};
    }

    // How many positional words the verb takes; it stays 0 for those the switch leaves alone, such
    // as ls and quit.
    size_t maxWords = 0;
    switch (o.what) {
        case verb::start:
            o.name = defaultName;
            break;
        case verb::create:
            if (words.empty()) return fail("new needs a session name");
            // Refused rather than passed on, since an empty argv stands for the user's shell.
            if (dashDash && o.argv.empty())
                return fail("new " + shownName(words[0]) + ": no command after --");
            maxWords = 1;
            break;
        case verb::attach:
            o.name = words.empty() ? defaultName : words[0];
            maxWords = 1;
            break;
        case verb::kill:
        case verb::show:
        case verb::wait:
            if (words.empty()) return fail(std::string(verbWord(o.what)) + " needs a session name");
            maxWords = 1;
            break;
        case verb::send:
            if (words.empty()) return fail("send needs a session name");
            // The name is the first word, so one word means no text. send build -l ends here too,
            // because -l is not kept as a word.
            if (words.size() < 2) return fail("send " + shownName(words[0]) + ": nothing to type");
            o.name = words[0];
            o.argv.assign(words.begin() + 1, words.end());
            // The text has moved to argv; with only the name left, the count check below holds for
            // send as well.
            words.resize(1);
            maxWords = 1;
            break;
        default:
            break;
    }
    if (words.size() > maxWords) {
        if (o.what == verb::create)
            return fail("unexpected '" + shownName(words[1]) + "': put the command after --");
        // Names the first word too many: kill a b reports b, and ls x reports x.
        return fail("unexpected argument '" + shownName(words[maxWords]) + "'");
    }
    // Gives new, kill, show and wait their name; attach and send have set theirs already.
    if (!words.empty() && o.name.empty()) o.name = words[0];
    // These tests wait until the verb is known, so -r attach NAME reads the same as attach -r
    // NAME.
    if (o.watch != options::watching::no && o.what != verb::attach)
        return fail("-r and -s go with attach");
    if (o.escapes && o.what != verb::show) return fail("--escapes goes with show");
    if (o.namesOnly && o.what != verb::list) return fail("-q goes with ls");
    // start is allowed here and for -c below, because a command line without a command word
    // attaches to the default session and creates it if needed.
    if (o.history && o.what != verb::show && o.what != verb::attach && o.what != verb::start)
        return fail("--history goes with attach and show");
    if (!o.folder.empty() && o.what != verb::create && o.what != verb::start)
        return fail("-c goes with new");
    if (o.detached && o.watch != options::watching::no) return fail("-d and -r or -s do not mix");
    // The verbs listed act on no single session, so their empty name must not be refused.
    if (o.what != verb::list && o.what != verb::quit && o.what != verb::upgrade &&
        o.what != verb::version) {
        if (!validName(o.name))
            return fail("a session name must not be empty or hold a tab or line end");
        // Names the user makes are printed by every client: no byte in them
        // may act on a terminal.
        if ((o.what == verb::create || o.what == verb::start) && hasControls(o.name))
            return fail("a session name must not hold control characters such as ESC: " +
                        shownName(o.name));
    }
    return {o, ""};
}

// A lone ^ is one character and stands for itself; two characters must be ^ and a key. Anything
// else, the empty text included, cannot be read.
std::optional<int> parseDetachKey(std::string_view text) {
    if (text == "none") return -1;
    // Through unsigned char, so a byte from 0x80 up gives 128 to 255 and not a negative number,
    // which would mean no key.
    if (text.size() == 1) return static_cast<unsigned char>(text[0]);
    if (text.size() != 2 || text[0] != '^') return std::nullopt;
    char c = text[1];
    // Handled apart, as ? (0x3f) lies below the range @ to _ and DEL is not what the mask would
    // give.
    if (c == '?') return 0x7f;
    // Control keys have no case: ^a and ^A are the same byte.
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    // Keeping the low five bits gives the control byte: A is 0x41 and becomes 0x01, and the
    // backslash is 0x5c and becomes 0x1c, the default key.
    if (c >= '@' && c <= '_') return c & 0x1f;
    return std::nullopt;
}

// Turns parseDetachKey around. Adding @ (0x40) undoes the mask, so 0x1c becomes 0x5c, shown as ^
// and a backslash. A key written ^a comes back as ^A.
std::string detachKeyName(int key) {
    if (key < 0) return "none";
    if (key == 0x7f) return "^?";
    if (key < 0x20) return std::string{'^', char(key + '@')};
    return std::string(1, char(key));
}

// A variable that is set but empty counts as unset, and the next one is tried. The flag and
// OSTREL_DIR are used as they stand, while the other two get a folder of our own below them:
// HOME=/home/u gives /home/u/.local/state/ostrel.
std::string dataDirFor(const std::string& flag, std::string (*env)(const char*)) {
    if (!flag.empty()) return flag;
    if (auto d = env("OSTREL_DIR"); !d.empty()) return d;
    if (auto d = env("XDG_RUNTIME_DIR"); !d.empty()) return d + "/ostrel";
    if (auto d = env("HOME"); !d.empty()) return d + "/.local/state/ostrel";
    return "";
}

// Returns a copy, as the pointer from getenv may stop being valid when the environment changes.
// The null check is needed because a std::string cannot be made from a null pointer.
std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Blanks and other control characters, ESC among them, pass here; parseArgs refuses control
// characters separately, and only for a session that may be created.
bool validName(std::string_view name) {
    return !name.empty() && name.find_first_of("\t\r\n") == std::string_view::npos;
}

namespace {

// One topic of help: the words that name it and its text.
struct helpTopic {
    // The main word comes first, then any aliases; all of them lead to the same text.
    std::vector<const char*> words;
    const char* text;
};

// Built at the first call and kept until the program ends, so the reference stays valid. The order
// of the entries is the order in which helpTopics lists them.
const std::vector<helpTopic>& topics() {
    static const std::vector<helpTopic> all = {
        {{"new"}, R"(usage: ostrel new [-d] NAME [-c DIR] [-- COMMAND ARG...]

Creates the session NAME running COMMAND (default $SHELL) at this terminal's
size and attaches to it. NAME must not exist yet (see ostrel ls) and must not
hold control characters.

  -d      create the session and leave it running without attaching (needs
          no terminal; 80x24 without one)
  -c DIR  start COMMAND in DIR (default: the current folder; over --relay,
          the home folder on the other machine)

After new, -d means detached: give the data directory before the command
word (ostrel -d DIR new NAME).
)"},
        {{"attach", "a"}, R"(usage: ostrel attach [-r|-s] [-f] [--history N] [NAME]
       ostrel a ...

Attaches this terminal to the session NAME (default "main"); NAME may be a
unique prefix of a session's name. Attaching paints the session's screen as
it is; the detach key (Ctrl-\, see -e in ostrel help options) leaves it
running. A client attached elsewhere is detached.

  -r            watch NAME while its owner stays attached; keys go nowhere
                and the window size stays the owner's
  -s            watch and type along with the owner
  -f            attach even from inside another session (the outer client
                takes Ctrl-\, so this one detaches with ^] unless -e says)
  --history N   lines of the session's history put into this terminal's
                own scrollback: 0 none; default all the host keeps (at most
                1000); a client back in the same terminal adds only what
                came since it left

A client run inside a session refuses to attach to that same session.
See also ostrel help stop, ostrel help connection, ostrel help status.
)"},
        {{"ls", "list"}, R"(usage: ostrel ls [-q]

Lists the sessions, one row each: name, process id, state (running, exited
CODE or signal N for a command that ended while nobody was attached), whether
a client is attached, window size, age, working folder, and the program in
front of the session's shell (else the command it was started with).
Control characters in names, folders and commands are shown as \xHH, and a
backslash as \\.

  -q   names only, one a line, shown the same way (for scripts and completion)
)"},
        {{"kill"}, R"(usage: ostrel kill NAME

Ends the session NAME (a unique prefix of its name will do) and its command.
A client attached to it says [NAME was killed].
)"},
        {{"send"}, R"(usage: ostrel send NAME [-l] WORD...

Types the words into the session NAME. These key names are sent as keys:
  Enter Tab Escape Space BSpace Up Down Left Right Home End PageUp PageDown
  Insert Delete F1..F12, C-x (Ctrl and x), M-x (Meta and x)
Every other word is typed as text, with nothing put between words. It
returns once the host has taken the bytes.

  -l   every word is text, key names included (right after NAME)

Example: ostrel send build 'make -j8' Enter
)"},
        {{"show"}, R"(usage: ostrel show NAME [--history N] [--escapes]

Prints the screen of the session NAME as text, one line per row, trailing
blanks trimmed and the empty rows below the cursor left out (the alternate
screen when it shows). It never takes the session over.

  --history N   print N lines of the session's history before the screen
  --escapes     with colours and attributes, as escape sequences
)"},
        {{"wait"}, R"(usage: ostrel wait NAME

Waits until the command of the session NAME ends and exits with its exit
code: 128+N when signal N ended it. The ended session is then removed, so
its name can be used again. A kill, the service quitting, or a connection
lost for 30 s end it with one line and status 1.
)"},
        {{"quit"}, R"(usage: ostrel quit [-y]

Ends the service and every session, after asking (-y: without asking; needed
when standard input is not a terminal).
)"},
        {{"upgrade"}, R"(usage: ostrel upgrade

Has the service run the ostrel-host installed with this ostrel, in its own
process: every session, every attached client and every byte of their output
stay. ostrel --version shows the build it upgrades to. A later ostrel does
this on its own the first time it reaches an earlier service.
)"},
        {{"help"}, R"(usage: ostrel help [TOPIC]

Without a topic: every command in one screen. Topics: each command, and
options, stop, connection, remote, status.
)"},
        {{"options"}, R"(options (before the command word; -d after new means detached):
  -d DIR       data directory (default $OSTREL_DIR, else
               $XDG_RUNTIME_DIR/ostrel, else ~/.local/state/ostrel)
  -e KEY       detach key, written ^X (default ^\); "none" disables it
  --relay CMD  reach the host through CMD run with sh -c instead of the
               local ostrel-host, e.g. 'ssh box ostrel-host --data .ostrel'
               (default $OSTREL_RELAY; see ostrel help remote)
  -y           quit without asking
  -h, --help   the list of commands; ostrel help TOPIC for one of them
  --version    this version and build, and the ostrel-host it upgrades to
)"},
        {{"stop"}, R"(stop and continue: a stopped client (kill -TSTP, or Ctrl-Z in the shell
before attaching) gives the terminal back to the shell; fg takes raw mode
again and repaints the screen at the current window size.
)"},
        {{"connection"},
         R"(lost connection: when the relay or its ssh dies, the client starts it again
after 0.25 s, then doubling pauses up to 4 s, for 30 s, with one status line
at the bottom; keys typed meanwhile are dropped, the detach key detaches. It
resumes from the last byte shown. What the relay writes on standard error is
shown once the client has left the screen.
)"},
        {{"remote"}, R"(remote machine, with ostrel and ostrel-host installed on both:

  OSTREL_RELAY='ssh box ostrel-host --data .ostrel' ostrel

OSTREL_RELAY is the default for --relay, so it can be set once per machine.
)"},
        {{"status"}, R"(exit status: 0 after a detach, the session's exit code when its command
ended (255 after a signal), 1 when the session was killed or ended with the
service, and on errors.
)"},
    };
    return all;
}

}  // namespace

// Written by hand, apart from verbOf and topics(): a new verb or option has to be added here as
// well.
std::string usageText() {
    return R"(usage: ostrel [-d DIR] [options] [command]
Sessions that outlive the terminal, kept by the ostrel-host service.

  (none)                   attach to "main", creating it
  new NAME [-c DIR] [-- CMD...]      create NAME and attach
  new -d NAME [-c DIR] [-- CMD...]   create NAME without attaching
  attach|a [-r|-s] [-f] [--history N] [NAME]
                           attach (-r watch, -s watch and type; NAME a prefix)
  ls [-q]                  list sessions (-q: names only)
  kill NAME                end NAME
  send NAME [-l] WORD...   type words and keys (Enter, C-c, ...) into NAME
  show NAME [--history N] [--escapes]   print NAME's screen as text
  wait NAME                wait for NAME's command to end; exit with its code
  quit [-y]                end the service and every session
  upgrade                  run this version's host, keeping every session
  help [TOPIC]             this, or a command's details, or: options, stop,
                           connection, remote, status

options (-d before the command word; after new, -d means detached):
  -d DIR  data directory    -e KEY  detach key (^X, none; default ^\)
  --relay CMD  reach the host through sh -c CMD    -y  quit without asking
  -h, --help   this text    --version  the build, and the host it upgrades to
Ctrl-\ detaches; the session goes on running.
)";
}

// Only a whole word matches: a and attach give the same text, att gives none. The empty topic is
// answered first, as no entry in the table stands for it.
std::optional<std::string> helpText(std::string_view topic) {
    if (topic.empty()) return usageText();
    for (auto& t : topics())
        for (auto* w : t.words)
            if (topic == w) return std::string(t.text);
    return std::nullopt;
}

// Aliases are listed as topics of their own, right after the main word: new, attach, a, ls, list
// and so on.
std::vector<std::string> helpTopics() {
    std::vector<std::string> out;
    for (auto& t : topics())
        for (auto* w : t.words)
            out.push_back(w);
    return out;
}
