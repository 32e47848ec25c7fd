// Programs this process hands itself (or a question) to: opened once through
// folders that nobody else may change, judged through the descriptor, and run
// from that descriptor, never by their name again.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "fd.h"

// A program opened for running, or the reason it may not run as this user.
struct openedProgram {
    fd file;              // valid when refusal is empty
    std::string refusal;  // "PATH is ..." or "FOLDER may be written by others"
};
// Opens the program at path, an absolute path, for running as this user. No
// folder on the way may be changed by another user: each is this user's or
// root's and not writable by group or others, except a sticky folder (such as
// /tmp) whose entry on the path is this user's or root's. The folders are
// walked by descriptor from / down, so a folder swapped mid-walk cannot
// redirect it; a symbolic link among the folders is followed (its target
// walked the same way), a link as the last step is refused. The program must
// be a regular file of this user or root that nobody else may write, that is
// executable and a compiled program for this system (scripts are refused:
// their interpreter would open the name again).
openedProgram openProgram(const std::string& path);

// Replaces this process with the program open as program, argv as given and
// this process's environment; async-signal-safe. Returns only on failure,
// with errno set. Where the system cannot run a descriptor, the program is
// run by the descriptor's name in /dev/fd and the descriptor stays open
// across the exec: it is the new image's only sure way to its own file
// (takeStartDescriptor, runningProgram).
void execProgramFd(int program, char* const* argv);
// Where execProgramFd leaves the program's descriptor open across the exec:
// makes the one this program was started from close-on-exec, so that nothing
// it starts inherits it, and keeps it for runningProgram. main calls it
// first thing.
void takeStartDescriptor();
// The program this process runs, open for reading (close-on-exec): the
// running image itself where the system shows it (/proc/self/exe); else the
// descriptor it was started from (the first call takes it over); else the
// file at the path it was started by.
result<fd> runningProgram();

// What a program run from its descriptor printed, within bounds.
struct boundedRun {
    std::string out;       // at most the bound given
    bool started = false;  // the program was reached
    bool ok = false;       // it exited with status 0, within both bounds
    bool tooMuch = false;  // it printed more than the bound: stopped
    bool tooSlow = false;  // it did not end within the time: stopped
};
// Runs the program open as program, named name in its argv, with args:
// standard input and error on the null device, its standard output read up
// to maxOut bytes within limit. A program over either bound is killed, with
// anything it started in its process group, and always reaped.
boundedRun runProgramFd(const fd& program, const std::string& name,
                        const std::vector<std::string>& args, std::chrono::milliseconds limit,
                        size_t maxOut);
