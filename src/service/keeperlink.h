// The service's side of its link to the keeper (keeper.h): what it tells the
// keeper of each session, and the life page it beats on. The service never
// waits for the keeper: a message the keeper has no room for (it reads
// slowly, or not at all: stopped, frozen) puts the link behind, nothing more
// is sent, and once the keeper reads again it gets a whole new copy of every
// session, which replaces its own. Only a keeper that ended ends the link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"
#include "keeper.h"

struct host;
struct session;
enum class sessionChange;

struct keeperLink {
    host* h = nullptr;
    fd sock;  // none: the service has no keeper
    // The service's record and descriptors (lock, listening sockets, its own
    // program), sent first and with every new copy.
    std::string record;
    std::vector<int> fds;
    uint32_t flags = 0;
    bool behind = false;
    std::optional<lifeMap> life;  // the page the keeper watches
    std::optional<fd> process;    // the keeper itself, to end one that fell behind
    pid_t parent = -1;            // its number, where there are no process descriptors
};

// Starts the link on k.sock, once the service has taken everything over:
// sends the service's record and hears the keeper from then on.
void keeperLinkStart(keeperLink& k, host& h, std::string record, std::vector<int> fds,
                     uint32_t flags);
// Tells the keeper what changed of s.
void keeperLinkTell(keeperLink& k, session& s, sessionChange c);
// Sends the whole copy now, as to a keeper that fell behind: for a program
// that took over from an upgrade, which cannot know whether the one before
// left the link behind.
void keeperLinkRelink(keeperLink& k);
// Tells the keeper to forget the session of pid's child.
void keeperLinkForget(keeperLink& k, pid_t pid);
// A beat on the life page: the service's loop still turns.
void keeperLinkBeat(keeperLink& k);
// The goodbye, which the keeper sees on the life page whatever waits on the
// socket; a keeper that fell behind (stopped, frozen) is ended rather than
// left to end once it runs again.
void keeperLinkBye(keeperLink& k);
