// The shared service: the lock on its data directory, the discovery file,
// accepting and serving front ends, the idle watchdog, broadcast and quit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "loop.h"
#include "output.h"

// The whole life of the service for dir on loop; returns only when it cannot start.
void runService(eventLoop& loop, const std::string& dir);
// The service for the state an earlier program of it wrote to stateFd before
// it replaced itself with this one; never returns. failed is empty, or the
// reason the program it handed itself to went back to it (the askers are
// told). A state it cannot read goes back to the previous program when the
// way back is armed (see fallback.h), and otherwise ends the process with the
// reason on standard error.
[[noreturn]] void resumeService(eventLoop& loop, int stateFd, const std::string& failed);
// The longest a program started by an upgrade takes to take over before it
// goes back to the previous one.
inline constexpr std::chrono::seconds takeoverLimit{5};
// Begins the end of the service: removes the discovery file if it names us,
// ends every session (see sessionsShutdown) and exits 0 1.5 s later.
void quitService();
// Sends line to every connected front end except sender.
void broadcast(const uiRef& sender, std::string_view line);
