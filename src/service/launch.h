// The front end's side of the shared service: reading the discovery file,
// the handshake, starting the service, and the relay.
#pragma once

#include <optional>
#include <string>

#include "fd.h"
#include "lines.h"

// A handshaken connection to the service that the discovery file of dir
// names, or none; never starts anything.
std::optional<fd> tryConnect(const std::string& dir);
// Starts a service for dir from the refreshed copy host/ostrel-p2, detached.
bool startService(const std::string& dir);
// A handshaken connection to the service of dir, starting one if needed.
std::optional<fd> connectService(const std::string& dir);
