// Attaching the user's terminal to a session: creating or finding it, the
// replay that brings the screen back, the live exchange, and every way out.
#pragma once

#include <string>

#include "args.h"
#include "link.h"

// Runs start, new or attach (o.what) on the host of dataDir; the exit status.
int runAttach(const options& o, const std::string& dataDir);

// The bytes of input that precede the detach key, and whether it was there.
struct keySplit {
    std::string_view before;
    bool detach = false;
};
keySplit splitAtKey(std::string_view input, int key);

// The name by which a session knows itself: its sessions get it as
// OSTREL_SESSION, so that a client run inside one does not attach to it (its
// own output would come back to it as input without end).
std::string sessionTag(const options& o, const std::string& dataDir);

// Sends "spawn" for session o.name at the given size: o.argv (else the
// user's shell) in o.folder, else this folder (none over a relay command:
// the session starts in its home there), with this environment
// (only the terminal's entries over a relay command) and OSTREL_SESSION.
bool sendSpawn(hostLink& l, const options& o, const std::string& dataDir, int cols, int rows);

// The command line for a new session: argv if given, else $SHELL, else /bin/sh.
std::vector<std::string> sessionCommand(const std::vector<std::string>& argv,
                                        const std::string& shell);
// This process's environment as the override lines of "spawn": every
// NAME=value entry that holds no line feed; with onlyTerminal, only the
// entries that describe the terminal and the language (TERM, COLORTERM,
// TERM_PROGRAM, LANG, LC_*), which is all that makes sense on a host that a
// relay command may reach on another machine.
std::string environmentLines(char** env, bool onlyTerminal);
