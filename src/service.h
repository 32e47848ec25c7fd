// The shared service: discovery file and handshake, launch, the service
// process, its client connections, and the relay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fd.h"
#include "protocol.h"

// The whole life of the service for dir; returns only when it cannot start.
void runService(const std::string& dir);
// Removes the discovery file if it names us, waits 1.5 s and exits 0.
[[noreturn]] void quitService();
// A handshaken connection to the service that the discovery file of dir
// names, or none; never starts anything.
std::optional<fd> tryConnect(const std::string& dir);
// Starts a service for dir from the refreshed copy host/ostrel-p2, detached.
bool startService(const std::string& dir);
// A handshaken connection to the service of dir, starting one if needed.
std::optional<fd> connectService(const std::string& dir);
// Relays standard input to the service and the service's lines to stdio; ends the process.
[[noreturn]] void relay(lineReader& in, fd conn, const uiRef& stdio);
// Sends line to every connected front end except sender.
void broadcast(const uiRef& sender, std::string_view line);
