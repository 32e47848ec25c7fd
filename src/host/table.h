// A host's table of sessions (host.h): finding, storing and taking them out,
// the events front ends hear about them, the end of all of them, and their
// hand-over to the next program of an upgrade.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend.h"
#include "host.h"
#include "session.h"
#include "state.h"

struct host;

// The table, ordered by id.
sessionRef sessionFind(host& h, std::string_view id);
sessionRef sessionTake(host& h, std::string_view id);
// Puts s into its host's table.
void sessionStore(const sessionRef& s);
// Each session's id and its child's process id; with foreground, the leader
// of its terminal's foreground group instead where there is one.
std::vector<std::pair<std::string, pid_t>> sessionPids(host& h, bool foreground = false);

// Tells the keeper of the service, where there is one (the hook kept), of a
// change of s: what must outlive the process. Front ends hear of changes
// through sessionEvent.
void tellKeeper(session& s, sessionChange c);

// Sends fields as one "event" line to every front end of h that asked for events.
void sessionEvent(host& h, std::initializer_list<std::string_view> fields);
// Counts u among the front ends that receive events while it asks for them.
void sessionListen(host& h, const frontRef& u);

// sessionKill for every session in the table.
void killAll(host& h);
// The end of the host: every session is hung up; once every child has ended
// or 1.5 s have passed, every session's group, and every group whose hard
// kill is still due, is killed, and then done runs. No session starts after.
void sessionsShutdown(host& h, std::function<void()> done);
// Kills every session of h and every group whose hard kill is due, at once,
// and collects their children: for a host that ends with nothing left to run.
void sessionsEndNow(host& h);

// The one hand-over of a host's sessions, to the next program of an upgrade
// or to a service that takes over after one died: saveHost writes the table
// and the hard kills due into st; restoreHost puts them back, with the front
// ends carried (uis, by index) and, once every session is in the table and
// before any is read, queuesBack (the front ends' queued output and unread
// commands go back then). After a take-over (the sessions' children are the
// keeper's, the rings as the dead service published them) a record the dead
// service may have cut is not given out, a session it had killed is killed,
// every kept screen comes back and a session whose owner may be owed bytes
// waits for a front end.
enum class handOver { upgrade, takeOver };
void saveHost(host& h, hostState& st, const std::function<int32_t(const frontEnd*)>& indexOf);
void restoreHost(host& h, const hostState& st, const std::vector<frontRef>& uis, handOver how,
                 const std::function<void()>& queuesBack = {});

// The table and the pending hard kills for a hand-over to the next program;
// indexOf gives a front end's index among the carried connections, -1 when
// it is not carried.
std::vector<savedSession> saveSessions(host& h,
                                       const std::function<int32_t(const frontEnd*)>& indexOf);
std::vector<savedKill> saveKills(host& h);
// Puts saved sessions back into the table with the given front ends (by
// index) as owners, followers and senders of waiting input; none is read yet.
void restoreSessions(host& h, const std::vector<savedSession>& saved,
                     const std::vector<frontRef>& uis);
// Gives every session of h that has no screen model yet and whose ring keeps
// a screen its model back, from that screen and the ring since: after a
// service that died is taken over, as a model crosses an upgrade.
void restoreKeptScreens(host& h);
// Starts reading and watching every restored session, once the front ends'
// queues are back.
void runRestored(host& h);
void restoreKills(host& h, const std::vector<savedKill>& saved);
// After a take-over from a service that died: a session that service had
// killed (its ring says so, whatever the keeper was told) leaves the table
// and its group is killed at once.
void endKilledSessions(host& h);
