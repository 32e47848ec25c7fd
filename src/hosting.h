// Sessions: the process-wide table, the life of one hosted command, and the
// environment its child receives.
//
// Lock order: a task holding a session's lock may take sessionsMu; no task
// takes a session's lock while holding sessionsMu (work that needs both walks a
// snapshot). A ui's mu is always taken last.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd.h"
#include "protocol.h"
#include "pty.h"
#include "ring.h"

struct session {
    // Set by start, never changed: read without lock.
    std::string id;
    std::string gen;
    pid_t pid = -1;
    std::shared_ptr<ptyHandle> pty;

    std::mutex lock;              // guards owner, exitCode, out
    uiRef owner;                  // receives "data" and "exit"; none when empty
    std::optional<int> exitCode;  // kept when the child ended while unowned
    ring out;

    // The waiter sees the child end without reaping it: while the zombie
    // exists its process id, and so its group id, cannot be given to anyone
    // else, so the signals of kill never reach a stranger. The session goes
    // away only when nothing can kill it any more (kill holds a reference until
    // its hard kill is sent), and its destructor reaps the child then.
    bool running = false;  // set by run: the waiter owns the child's end
    bool waited = false;   // set by the waiter once the child has ended

    ~session();
};
using sessionRef = std::shared_ptr<session>;

// The table.
sessionRef get(std::string_view id);
sessionRef remove(std::string_view id);
// Stores s under its id; gives the session it displaced, if any.
sessionRef store(const sessionRef& s);
// Drops the entry for s->id if it is s itself; tells whether it was.
bool dropIfCurrent(const session& s);
void killAll();
size_t sessionCount();
// Clears the owner of every session that u owns.
void orphan(const uiRef& u);
// The pairs of the table, copied under sessionsMu.
std::vector<std::pair<std::string, sessionRef>> snapshot();
// Each session's id and its child's process id, copied under sessionsMu.
std::vector<std::pair<std::string, pid_t>> sessionPids();

// Starts args on a new pseudo-terminal; the session is not yet in the table.
result<sessionRef> start(const std::string& id, const std::vector<std::string>& args,
                         const std::string& folder, std::string_view envText, int64_t cols,
                         int64_t rows);
// Starts the reader and the waiter of a stored session.
void run(const sessionRef& s);
// Hangs up the child's process group, closes the controller, and sends the
// hard kill 1.5 s later. Callers remove the session from the table first.
void kill(const sessionRef& s);
void closePty(session& s);

// The child's environment: host entries (first of each name), TERM, the LANG
// default, then the override lines of text.
std::vector<std::string> buildEnv(std::string_view text);
// The same over an explicit host environment.
std::vector<std::string> buildEnvFrom(const std::vector<std::string>& host, std::string_view text);
