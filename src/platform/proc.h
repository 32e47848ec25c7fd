// Child processes that are not sessions: tools run to their end, the detached
// service, program lookup and the program's own path.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"

// The path of the first executable file named name in the folders of path
// (a PATH-style list), or none.
std::optional<std::string> lookPath(const std::string& name, const std::string& path);
// name itself when it holds a slash, else its path found through this
// process's PATH; none when it is not found.
std::optional<std::string> findProgram(const std::string& name);

// Spawn attributes for a child that starts clean: empty signal mask, every
// signal at its default disposition, plus extraFlags. The caller destroys them.
void spawnAttrClean(posix_spawnattr_t& at, short extraFlags);

// What a child reports through its error pipe when it cannot reach its
// program: the step that failed (the caller's numbering) and its errno.
struct childFailure {
    int step = 0;
    int code = 0;
};
// The child's side of forkChild: async-signal-safe calls only. It may move the
// error pipe (errFd) and returns only on failure.
using childBody = childFailure (*)(const void* ctx, int& errFd);
// Forks with every signal blocked in the calling thread. The child puts every
// signal back to its default disposition, empties its mask and runs body; if
// body returns, its failure goes through a close-on-exec pipe and the child
// ends with _exit(127). The parent gets the pid and the pipe's read end:
// readFailure on it tells whether the child reached exec.
result<std::pair<pid_t, fd>> forkChild(childBody body, const void* ctx);
// The failure a forked child reported, or none when its program started.
std::optional<childFailure> readFailure(const fd& report);

// What a tool printed on its standard output and whether it exited with status 0.
struct toolOutput {
    std::string out;
    bool ok = false;
    bool started = false;
};
// Runs program with args (no shell), inheriting the environment and folder,
// standard input and error on the null device; reads its output to the end
// and reaps it. A program without a slash is found through PATH. With a limit,
// a tool still running after it is killed and counts as failed.
toolOutput runTool(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(0));

// Starts program detached: new process session, standard streams on the null
// device, working folder dir, the environment env (NAME=VALUE entries). Nobody
// waits for it; it is reparented to init without ever becoming our zombie.
bool spawnDetached(const std::string& program, const std::vector<std::string>& args,
                   const std::string& dir, std::vector<std::string> env);
// This process's environment without the variables named in names.
std::vector<std::string> environmentWithout(const std::vector<std::string>& names);

// The path by which the system started this program, made absolute with the
// folder current at start (links not resolved); none when it cannot be known.
std::optional<std::string> exePath();
// The NUL-terminated pointer array that execve takes; v must outlive it.
std::vector<char*> cstrings(std::vector<std::string>& v);

// A descriptor that becomes readable once pid has ended; the child is not
// reaped by it, so its process id stays reserved.
result<fd> exitNotice(pid_t pid);
// A descriptor that becomes readable once pid, which need not be a child of
// this process, has ended.
result<fd> exitNoticeAny(pid_t pid);
// Whether pid has ended, leaving it unreaped.
bool hasEnded(pid_t pid);
// The exit code of an ended child, leaving it unreaped: its status when it
// exited, -1 when a signal ended it or it cannot be known.
int exitCodeOf(pid_t pid);
// The signal that ended an ended child, leaving it unreaped; 0 when it
// exited or it cannot be known.
int exitSignalOf(pid_t pid);
// Collects pid if it has ended; never waits.
void reapEnded(pid_t pid);

// A descriptor naming the process pid itself, whatever later holds its
// number (a process descriptor); none where the system has none. Only a
// process that cannot have been collected yet (an unreaped child's, say) is
// sure to be the one meant.
std::optional<fd> processHandle(pid_t pid);
// What a process is to this one, leaving it unreaped: a child that runs, a
// child that ended (with its wait status), or none of its children (one
// collected by another process, or never this one's).
struct childNow {
    enum { running, ended, notMine } state = notMine;
    int status = 0;
};
// By a process descriptor (processHandle), which no reuse of the number can
// mislead; by a number where the system has no process descriptors.
childNow childByHandle(const fd& handle, pid_t pid);
// This process's children, where the system tells them; none otherwise.
std::optional<std::vector<pid_t>> ownChildren();

// The short name of a running process's program ("vim"); empty when it
// cannot be told.
std::string processName(pid_t pid);

// Records the folder current at start; main calls it first thing.
void noteStartDir();
// Lets the allocator keep freed memory for reuse rather than returning it to
// the system at once; main calls it before any thread starts.
void keepFreedMemory();
// Hands the free memory kept for reuse back to the system, after a large
// amount of it was freed at once.
void returnFreedMemory();

// Starts program with args, standard input and output on the null device,
// standard error shared, and the descriptor pass given to it as descriptor
// at; nothing else crosses. The caller reaps it.
result<pid_t> spawnWithDescriptor(const std::string& program, const std::vector<std::string>& args,
                                  int pass, int at);
// The path that starts this very program again, whatever has since become of
// the name it was started by, where the system has one (Linux); else the
// name it was started by.
std::string ownProgram();
