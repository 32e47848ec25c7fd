#include "testkit/procfs.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "testkit/files.h"

namespace kit {

namespace {

std::string procPath(pid_t pid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// The entries of a folder; -1 when it cannot be read.
int entriesIn(const std::string& dir) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    // A folder that fails part way also gives -1, never a partial count.
    return ec ? -1 : n;
}

// The number after key (such as "Threads:") at the start of a line of a
// /proc status-style text; -1 when there is no such line.
long valueAfter(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    // atol skips the blanks after the key and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
    return -1;
}

}  // namespace

std::optional<procStat> statOf(pid_t pid) {
    std::string s = readFileText(procPath(pid, "stat"));
    // The command name stands in parentheses and may itself hold blanks and ')', so only the last
    // ')' ends it. For "7 (a) b) S 1 7" the scan starts at " S 1 7" and reads state S, parent 1,
    // group 7.
    auto p = s.rfind(')');
    if (p == std::string::npos) return std::nullopt;
    procStat st;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(s.c_str() + p + 1, " %c %d %d", &st.state, &ppid, &pgrp) != 3)
        return std::nullopt;
    st.ppid = pid_t(ppid);
    st.pgrp = pid_t(pgrp);
    return st;
}

pid_t parentOf(pid_t pid) {
    auto st = statOf(pid);
    return st ? st->ppid : -1;
}

bool alive(pid_t pid) {
    auto s = statOf(pid);
    return s && s->state != 'Z' && s->state != 'X';
}

bool zombie(pid_t pid) {
    auto s = statOf(pid);
    return s && s->state == 'Z';
}

int fdCount(pid_t pid) {
    return entriesIn(procPath(pid, "fd"));
}

int threadCount(pid_t pid) {
    return int(valueAfter(readFileText(procPath(pid, "status")), "Threads:"));
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    // The kernel lists children per thread, under task/TID/children, so the lists of all threads
    // are joined.
    for (auto it = std::filesystem::directory_iterator(procPath(pid, "task"), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::istringstream f(readFileText(it->path() / "children"));
        pid_t c;
        while (f >> c)
            out.push_back(c);
    }
    return out;
}

std::vector<pid_t> allPids() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        // /proc also holds entries such as "self" and "meminfo"; only names made of digits are
        // processes.
        if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
            out.push_back(pid_t(std::stol(name)));
    }
    return out;
}

std::vector<pid_t> descendantsOf(pid_t pid) {
    // One pass over the system maps each parent to its children, and the walk below then needs no
    // more reads. With 10 the parent of 11 and 11 of 12, asking for 10 gives 11 and 12, not 10
    // itself.
    std::map<pid_t, std::vector<pid_t>> kids;
    for (pid_t p : allPids())
        if (auto s = statOf(p)) kids[s->ppid].push_back(p);
    std::vector<pid_t> out, stack{pid};
    while (!stack.empty()) {
        pid_t p = stack.back();
        stack.pop_back();
        for (pid_t c : kids[p]) {
            out.push_back(c);
            stack.push_back(c);
        }
    }
    return out;
}

std::vector<pid_t> inGroups(const std::vector<pid_t>& groups) {
    std::set<pid_t> g(groups.begin(), groups.end());
    std::vector<pid_t> out;
    for (pid_t p : allPids()) {
        auto s = statOf(p);
        if (s && s->state != 'Z' && g.count(s->pgrp)) out.push_back(p);
    }
    return out;
}

std::vector<std::string> argsOf(pid_t pid) {
    std::string text = readFileText(procPath(pid, "cmdline"));
    std::vector<std::string> out;
    // A NUL ends each argument, so "a\0\0b\0" gives "a", "" and "b": the empty one is kept and the
    // last NUL adds none. Text without a final NUL runs to its end.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::vector<pid_t> processesWithArg(std::string_view needle, bool whole) {
    std::vector<pid_t> out;
    for (pid_t p : allPids()) {
        if (p == ::getpid()) continue;
        for (auto& arg : argsOf(p)) {
            if (whole ? arg == needle : arg.find(needle) != std::string::npos) {
                out.push_back(p);
                // One match is enough; going on could list the process twice.
                break;
            }
        }
    }
    return out;
}

procStats statsOf(pid_t pid) {
    procStats s;
    s.fds = fdCount(pid);
    // The descriptor count doubles as the test for a readable process: on failure ok stays false
    // and the counts stay 0.
    if (s.fds < 0) {
        s.fds = 0;
        return s;
    }
    std::string status = readFileText(procPath(pid, "status"));
    // A missing line reads as -1 and is stored as 0; a zombie, for one, has no VmRSS line.
    s.threads = int(std::max(0l, valueAfter(status, "Threads:")));
    s.rssKb = std::max(0l, valueAfter(status, "VmRSS:"));
    for (pid_t c : childrenOf(pid)) {
        s.children++;
        auto cs = statOf(c);
        // A child that vanished since it was listed still counts as a child, but not as a zombie.
        if (cs && cs->state == 'Z') s.zombies++;
    }
    s.ok = true;
    return s;
}

long pssKbOf(pid_t pid) {
    return std::max(0l, valueAfter(readFileText(procPath(pid, "smaps_rollup")), "Pss:"));
}

}  // namespace kit
