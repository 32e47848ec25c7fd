// Sessions: the process-wide table, the life of one hosted command, and the
// environment its child receives.
//
// Lock order: a task holding a session's lock may take sessionsMu; no task
// takes a session's lock while holding sessionsMu (work that needs both walks a
// snapshot). A ui's mu is always taken last, and no descriptor is written
// while a session's lock is held: output is queued on the owner's ui under the
// lock and flushed after it is released.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fd.h"
#include "lines.h"
#include "output.h"
#include "pty.h"
#include "ring.h"

struct session {
    // Set by sessionStart, never changed: read without lock.
    std::string id;
    std::string gen;
    pid_t pid = -1;
    std::unique_ptr<ptyHandle> pty;
    fd childEnd;       // readable once the child has ended
    fd childEndWrite;  // written by waiter where the platform has no process descriptor

    std::mutex lock;              // guards owner, exitCode, out, go
    uiRef owner;                  // receives "data" and "exit"; none when empty
    std::optional<int> exitCode;  // kept when the child ended while unowned
    ring out;
    bool go = false;  // the task may start: "spawned" has been queued
    std::condition_variable goSignal;

    // The session's task reads the terminal, writes waiting input and reports
    // the end; waiter exists only where no process descriptor is available.
    // Both are joined by the destructor. Neither holds a reference to the
    // session, so the session is never destroyed on one of them.
    std::thread task;
    std::thread waiter;

    // The child is never reaped while the session exists: the zombie keeps its
    // process id, and so its group id, from being given to anyone else, so the
    // signals of sessionKill never reach a stranger. The session goes away only
    // when nothing can signal it any more (a pending hard kill holds a
    // reference), and its destructor reaps the child then.
    ~session();
};
using sessionRef = std::shared_ptr<session>;

// The table.
sessionRef sessionFind(std::string_view id);
sessionRef sessionTake(std::string_view id);
// Stores s under its id; gives the session it displaced, if any.
sessionRef sessionStore(const sessionRef& s);
// Drops the entry for s->id if it is s itself; tells whether it was.
bool sessionDropIfCurrent(const session& s);
// Whether the table's entry for s->id is s itself.
bool sessionIsCurrent(const session& s);
size_t sessionCount();
// Clears the owner of every session that u owns.
void orphan(const uiRef& u);
// The pairs of the table, copied under sessionsMu.
std::vector<std::pair<std::string, sessionRef>> sessionSnapshot();
// Each session's id and its child's process id, copied under sessionsMu.
std::vector<std::pair<std::string, pid_t>> sessionPids();

// Permission to start a session, held for the whole of a spawn; refused once
// the host is ending, so no session can be stored after the final kill.
class startTicket {
  public:
    startTicket();
    ~startTicket();
    startTicket(const startTicket&) = delete;
    startTicket& operator=(const startTicket&) = delete;
    explicit operator bool() const { return ok_; }

  private:
    bool ok_;
};

// Starts args on a new pseudo-terminal with its task waiting; the session is
// not yet in the table. Every failure after the child exists ends and reaps it.
result<sessionRef> sessionStart(const std::string& id, const std::vector<std::string>& args,
                                const std::string& folder, std::string_view envText, int64_t cols,
                                int64_t rows);
// Lets the task of a stored session start reading; call after "spawned" is queued.
void sessionRun(session& s);
// Hangs up the child's process group, closes the controller, and sends the
// hard kill 1.5 s later. Callers remove the session from the table first.
void sessionKill(const sessionRef& s);
// sessionKill for every session in the table.
void killAll();
// The end of the host: no session starts any more (spawns under way finish
// first), every session is hung up, and once every child has ended or 1.5 s
// have passed, every session's group, and every group whose hard kill is
// still due, is killed. Nothing the host started survives it.
void sessionsShutdown();
void closePty(session& s);
