// The shared service: the lock on its data directory, the discovery file,
// accepting and serving front ends, the idle watchdog, broadcast and quit.
#pragma once

#include <string>
#include <string_view>

#include "loop.h"
#include "output.h"

// The whole life of the service for dir on loop; returns only when it cannot start.
void runService(eventLoop& loop, const std::string& dir);
// Begins the end of the service: removes the discovery file if it names us,
// ends every session (see sessionsShutdown) and exits 0 1.5 s later.
void quitService();
// Sends line to every connected front end except sender.
void broadcast(const uiRef& sender, std::string_view line);
