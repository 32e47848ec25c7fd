// Readings of processes from /proc: state, parent and group, descriptors,
// threads, children, arguments, memory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// The state letter, parent and process group from /proc/PID/stat.
struct procStat {
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
};
std::optional<procStat> statOf(pid_t pid);
// The parent of a process, -1 when it is gone.
pid_t parentOf(pid_t pid);
// Whether a process exists and is no zombie.
bool alive(pid_t pid);
// Whether a process exists as a zombie.
bool zombie(pid_t pid);
// The number of open descriptors of a process; -1 when it is gone.
int fdCount(pid_t pid);
// The number of threads of a process; -1 when it is gone.
int threadCount(pid_t pid);
// The children of a process (zombies included).
std::vector<pid_t> childrenOf(pid_t pid);
// Every process of the system.
std::vector<pid_t> allPids();
// Every process below pid: its children, theirs, and so on.
std::vector<pid_t> descendantsOf(pid_t pid);
// Processes, no zombies, whose process group is one of groups.
std::vector<pid_t> inGroups(const std::vector<pid_t>& groups);
// The arguments a process was started with.
std::vector<std::string> argsOf(pid_t pid);
// Processes (not this one) with an argument that contains needle, or that
// equals it when whole is set.
std::vector<pid_t> processesWithArg(std::string_view needle, bool whole = false);

// What a process holds: descriptors, threads, children (zombies among them)
// and resident memory; ok is false when the process is gone.
struct procStats {
    bool ok = false;
    int fds = 0, threads = 0, children = 0, zombies = 0;
    long rssKb = 0;
};
procStats statsOf(pid_t pid);
// The proportional set size of a process (each shared page divided among its sharers), in KiB.
long pssKbOf(pid_t pid);

}  // namespace kit
