// The shared service: the lock on its data directory, the discovery file,
// accepting and serving front ends, the idle watchdog, broadcast and quit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "host.h"

// The whole life of the service for dir, serving h's sessions on h's loop;
// returns only when it cannot start. keeperFd is the socket to the keeper
// that started it (see keeper.h), or -1: the service serves what the keeper
// hands it, when it hands it anything, and tells it of every session.
void runService(host& h, const std::string& dir, int keeperFd = -1);
// The service for the state an earlier program of it wrote to stateFd before
// it replaced itself with this one; never returns. failed is empty, or the
// reason the program it handed itself to went back to it (the askers are
// told). A state it cannot read goes back to the previous program when the
// way back is armed (see fallback.h), and otherwise ends the process with the
// reason on standard error.
[[noreturn]] void resumeService(host& h, int stateFd, const std::string& failed);
// The longest a program started by an upgrade takes to take over before it
// goes back to the previous one.
inline constexpr std::chrono::seconds takeoverLimit{5};
