// The client's command line: commands, options, the detach key and the data
// directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the user asked for.
enum class verb {
    start,
    create,
    attach,
    list,
    kill,
    quit,
    upgrade,
    send,
    show,
    wait,
    help,
    version
};

// The command line, read.
struct options {
    verb what = verb::start;
    std::string name;               // session name for every verb that acts on one
    std::vector<std::string> argv;  // the command for create (empty: the user's shell);
                                    // the words to type for send
    std::string folder;             // -c: where create starts the command
    std::string dataDir;            // from -d; empty: from the environment
    std::string relay;              // --relay: a shell command speaking the protocol
    int detachKey = 0x1c;           // Ctrl-\ by default; -1: none
    bool yes = false;               // quit without asking
    bool detached = false;          // new -d: create without attaching
    bool force = false;             // -f: attach from inside another session
    bool literal = false;           // send -l: every word is text, none a key name
    bool escapes = false;           // show --escapes: with colours and attributes
    bool namesOnly = false;         // ls -q: one name per line, shown safely
    // --history N: lines of history to bring along (attach: into the
    // terminal's scrollback; show: before the screen); none: all kept.
    std::optional<size_t> history;
    std::string topic;  // help VERB: the verb to tell about
    // attach -r: watch a session another client owns; -s: watch and type
    // along. Either way the owner keeps the session and its size.
    enum class watching { no, readOnly, shared } watch = watching::no;
};

// The word that names a verb on the command line ("new" for create).
const char* verbWord(verb v);

// The command line read, or the one-line reason it cannot be.
struct parsed {
    options opts;
    std::string error;
};

// Reads the arguments after the program name.
parsed parseArgs(const std::vector<std::string>& args);

// The byte a written detach key stands for: "^X" (any of @, A-Z, a-z, [, \, ],
// ^, _ and ?) or a single character; -1 for "none"; none when unreadable.
std::optional<int> parseDetachKey(std::string_view text);
// The key as the user would write it: "^\", "^A", "x".
std::string detachKeyName(int key);

// The data directory: the -d value, else $OSTREL_DIR, else
// $XDG_RUNTIME_DIR/ostrel, else $HOME/.local/state/ostrel; empty when none
// of them is set. env returns an empty string for an unset variable.
std::string dataDirFor(const std::string& flag, std::string (*env)(const char*));
// getenv as a string, empty when unset.
std::string envOr(const char* name);

// Whether a session name can go on the wire: not empty, no tab, no line end.
bool validName(std::string_view name);

// The usage text for -h and help: every verb with a one-line synopsis, in
// at most 23 lines of at most 80 columns.
std::string usageText();
// The text of help TOPIC: usageText for an empty topic, the details of a verb
// (or of an alias: a, list), or of one of the other topics (helpTopics); none
// when there is no such topic.
std::optional<std::string> helpText(std::string_view topic);
// Every topic help knows, verbs first, in the order usageText names them.
std::vector<std::string> helpTopics();
