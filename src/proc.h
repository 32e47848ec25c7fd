// Child processes that are not sessions: tools run to their end, the detached
// service, program lookup and the program's own path.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "fd.h"

// The path of the first executable file named name in the folders of path
// (a PATH-style list), or none.
std::optional<std::string> lookPath(const std::string& name, const std::string& path);

// What a tool printed on its standard output and whether it exited with status 0.
struct toolOutput {
    std::string out;
    bool ok = false;
    bool started = false;
};
// Runs program with args (no shell), inheriting the environment and folder,
// standard input and error on the null device; reads its output to the end
// and reaps it. A program without a slash is found through PATH.
toolOutput runTool(const std::string& program, const std::vector<std::string>& args);

// Starts program detached: new process session, standard streams on the null
// device, working folder dir, this process's environment. Nobody waits for it;
// it is reparented to init without ever becoming our zombie.
bool spawnDetached(const std::string& program, const std::vector<std::string>& args,
                   const std::string& dir);

// The path by which the system started this program, made absolute with the
// folder current at start (links not resolved); none when it cannot be known.
std::optional<std::string> exePath();
// The NUL-terminated pointer array that execve takes; v must outlive it.
std::vector<char*> cstrings(std::vector<std::string>& v);

// Puts every signal back to its default disposition; async-signal-safe, for
// children between fork and exec.
void resetSignals();

// Records the folder current at start; main calls it first thing.
void noteStartDir();
