// Pseudo-terminals: starting a child on a new pair.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fd.h"

// Everything the child needs, prepared before fork.
struct childLaunch {
    std::string path;               // program path to execute
    std::vector<std::string> argv;  // argument zero first
    std::vector<std::string> env;   // complete environment, "NAME=value"
    std::string dir;                // working folder
    uint16_t cols = 100, rows = 30;
};

struct ptyChild {
    pid_t pid = -1;
    fd controller;
};

// Opens a pair with the given size and starts the child in a new process
// session whose controlling terminal is the replica. Failures of chdir and exec
// in the child come back as the error.
result<ptyChild> startPty(const childLaunch& launch);

// Sets the window size of a controller: TIOCSWINSZ with rows, cols, 0, 0.
void setWindowSize(int controller, uint16_t rows, uint16_t cols);
// The process group in the foreground of the terminal, or -1.
pid_t foregroundGroup(int controller);
