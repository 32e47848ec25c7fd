// Child processes of a test or run: the built host binary, children with their
// standard input and output on pipes, collecting and ending them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testkit/io.h"

namespace kit {

// The ostrel-host binary of this build.
std::string hostBin();
// This program's own executable.
std::string selfPath();

// How a child starts.
struct childSetup {
    // Its whole environment; empty: ours.
    std::vector<std::string> env;
    // A process group of its own, default signal handling and no signal blocked,
    // so it can be ended with its group and behaves as if started from a shell.
    bool ownGroup = false;
    // Standard error on /dev/null instead of ours.
    bool quietErrors = false;
    // Killed (SIGKILL) when this process ends, however it ends, also by a
    // signal no handler sees (Linux; strictly: when the thread that started
    // it ends, so start it from the thread that lives longest).
    bool diesWithUs = false;
};

// A child whose standard input and output are pipes to us.
struct pipedChild {
    pid_t pid = -1;
    ownedFd in;   // the child's standard input, our end
    ownedFd out;  // the child's standard output, our end
};
// Starts argv[0] (a path) with argv; throws std::runtime_error when it cannot.
pipedChild startPiped(const std::vector<std::string>& argv, const childSetup& how = {});
// The program name found in a folder of PATH, or empty.
std::string inPath(const std::string& name);
// Our environment without the variables named in names.
std::vector<std::string> environmentWithout(const std::vector<std::string>& names);

// Collects the child once it has ended, waiting up to the deadline; false while
// it still runs. status receives the wait status (0 when already collected).
bool reapBy(pid_t pid, timePoint deadline, int* status = nullptr);
// SIGKILL to the child and its process group, then collects it.
void endChild(pid_t pid);

}  // namespace kit
