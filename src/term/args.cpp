#include "args.h"

#include <cstdlib>

#include "lines.h"
#include "names.h"
#include "protocol.h"

namespace {

// The session used when none is named.
constexpr const char* defaultName = "main";

// The verb a command word names, or none.
std::optional<verb> verbOf(std::string_view word) {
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
    return "";
}

namespace {

parsed fail(std::string why) {
    return {{}, std::move(why)};
}

}  // namespace

parsed parseArgs(const std::vector<std::string>& args) {
    options o;
    bool haveVerb = false;
    bool help = false, version = false, dashDash = false;
    std::vector<std::string> words;  // positional arguments after the command word
    size_t i = 0;
    for (; i < args.size(); i++) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string* {
            return i + 1 < args.size() ? &args[++i] : nullptr;
        };
        // After send NAME every word is text to type, but for -l first.
        if (haveVerb && o.what == verb::send && !words.empty() && a != "--") {
            if (a == "-l" && words.size() == 1 && !o.literal)
                o.literal = true;
            else
                words.push_back(a);
            continue;
        }
        if (a == "--") {
            if (haveVerb && o.what == verb::send) {
                for (i++; i < args.size(); i++)
                    words.push_back(args[i]);
                break;
            }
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
            o.watch = options::watching::readOnly;
        } else if (a == "-s") {
            o.watch = options::watching::shared;
        } else if (a == "-d" && haveVerb && o.what == verb::create) {
            // After "new" it means detached; the data directory goes before
            // the command word.
            o.detached = true;
        } else if (a == "-f") {
            o.force = true;
        } else if (a == "--escapes") {
            o.escapes = true;
        } else if (a == "--history") {
            auto v = value();
            size_t n = 0;
            if (!v || v->empty() || v->size() > 9 ||
                v->find_first_not_of("0123456789") != std::string::npos)
                return fail("--history needs a number of lines");
            n = std::stoul(*v);
            o.history = n;
        } else if (a == "-c") {
            auto v = value();
            if (!v || v->empty()) return fail("-c needs a folder");
            o.folder = *v;
        } else if (a == "-d") {
            auto v = value();
            if (!v || v->empty()) return fail("-d needs a directory");
            o.dataDir = *v;
        } else if (a == "-e") {
            auto v = value();
            if (!v) return fail("-e needs a key, for example ^A");
            auto key = parseDetachKey(*v);
            if (!key) return fail("-e: cannot read key '" + *v + "' (write it as ^A, ^\\ or x)");
            o.detachKey = *key;
        } else if (a == "--relay") {
            auto v = value();
            if (!v || v->empty()) return fail("--relay needs a command");
            o.relay = *v;
        } else if (a.size() > 1 && a[0] == '-') {
            return fail("unknown option " + a);
        } else if (!haveVerb) {
            auto v = verbOf(a);
            if (!v) return fail("unknown command '" + a + "'");
            o.what = *v;
            haveVerb = true;
        } else {
            words.push_back(a);
        }
    }
    for (; i < args.size(); i++)
        o.argv.push_back(args[i]);

    if (help || o.what == verb::help) {
        if (o.what == verb::help && !words.empty()) o.topic = words[0];
        o.what = verb::help;
        return {o, ""};
    }
    if (version) {
        o.what = verb::version;
        return {o, ""};
    }

    size_t maxWords = 0;
    switch (o.what) {
        case verb::start:
            o.name = defaultName;
            break;
        case verb::create:
            if (words.empty()) return fail("new needs a session name");
            if (dashDash && o.argv.empty())
                return fail("new " + words[0] + ": no command after --");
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
            if (words.size() < 2) return fail("send " + words[0] + ": nothing to type");
            o.name = words[0];
            o.argv.assign(words.begin() + 1, words.end());
            words.resize(1);
            maxWords = 1;
            break;
        default:
            break;
    }
    if (words.size() > maxWords) {
        if (o.what == verb::create)
            return fail("unexpected '" + words[1] + "': put the command after --");
        return fail("unexpected argument '" + words[maxWords] + "'");
    }
    if (!words.empty() && o.name.empty()) o.name = words[0];
    if (o.watch != options::watching::no && o.what != verb::attach)
        return fail("-r and -s go with attach");
    if (o.escapes && o.what != verb::show) return fail("--escapes goes with show");
    if (o.history && o.what != verb::show && o.what != verb::attach && o.what != verb::start)
        return fail("--history goes with attach and show");
    if (!o.folder.empty() && o.what != verb::create && o.what != verb::start)
        return fail("-c goes with new");
    if (o.detached && o.watch != options::watching::no) return fail("-d and -r or -s do not mix");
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

std::optional<int> parseDetachKey(std::string_view text) {
    if (text == "none") return -1;
    if (text.size() == 1) return static_cast<unsigned char>(text[0]);
    if (text.size() != 2 || text[0] != '^') return std::nullopt;
    char c = text[1];
    if (c == '?') return 0x7f;
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c >= '@' && c <= '_') return c & 0x1f;
    return std::nullopt;
}

std::string detachKeyName(int key) {
    if (key < 0) return "none";
    if (key == 0x7f) return "^?";
    if (key < 0x20) return std::string{'^', char(key + '@')};
    return std::string(1, char(key));
}

std::string dataDirFor(const std::string& flag, std::string (*env)(const char*)) {
    if (!flag.empty()) return flag;
    if (auto d = env("OSTREL_DIR"); !d.empty()) return d;
    if (auto d = env("XDG_RUNTIME_DIR"); !d.empty()) return d + "/ostrel";
    if (auto d = env("HOME"); !d.empty()) return d + "/.local/state/ostrel";
    return "";
}

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool validName(std::string_view name) {
    return !name.empty() && name.find_first_of("\t\r\n") == std::string_view::npos;
}

std::string usageText() {
    return R"(usage: ostrel [options] [command]

Runs shells and other programs in sessions that outlive the terminal, on the
ostrel-host service. Detach with Ctrl-\; the session goes on running.

commands:
  (none)                      attach to the session "main", creating it with $SHELL
  new NAME [-- COMMAND ...]   create session NAME running COMMAND (default $SHELL)
                              and attach; refused if NAME exists (see ls)
  attach [NAME], a [NAME]     attach to session NAME (default "main")
  a -r NAME                   watch NAME while its owner stays attached; keys
                              go nowhere, the window size stays the owner's
  a -s NAME                   the same, typing along with the owner
  ls                          list sessions: pid, state, attached elsewhere,
                              folder and the program in front
  kill NAME                   end session NAME
  quit                        end the service and every session (asks first)
  upgrade                     run this version's host in the service, keeping
                              every session and every attached client
  help                        this text

options:
  -d DIR          data directory (default $OSTREL_DIR, else $XDG_RUNTIME_DIR/ostrel,
                  else ~/.local/state/ostrel)
  -e KEY          detach key, written ^X (default ^\); "none" disables it
  --relay CMD     run CMD with sh -c to reach the host instead of the local
                  ostrel-host --data DIR, e.g. 'ssh box ostrel-host --data .ostrel'
                  (default $OSTREL_RELAY: set it once for a remote machine)
  -y              quit without asking
  -h, --help      this text
  --version       the version

stop and continue: a stopped client (kill -TSTP, or Ctrl-Z in the shell
before attaching) gives the terminal back to the shell; fg takes raw mode
again and repaints the screen at the current window size.

lost connection: when the relay or its ssh dies, the client starts it again
after 0.25 s, then doubling pauses up to 4 s, for 30 s, with one status line
at the bottom; keys typed meanwhile are dropped, the detach key detaches. It
resumes from the last byte shown. What the relay writes on standard error is
shown once the client has left the screen.

remote machine: OSTREL_RELAY='ssh box ostrel-host --data .ostrel' ostrel

exit status: 0 after a detach, the session's exit code when it ended,
1 on errors.
)";
}

std::string versionText() {
    return std::string("ostrel 1.0 (protocol ") + protocolVersion + ")";
}
