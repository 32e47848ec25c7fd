// The front end's side of the shared service: reading the discovery file,
// the handshake, starting the service, and the relay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fd.h"
#include "lines.h"

// This program's build identity, STAMP-HASH: the modification time of the
// running executable in seconds and a 64-bit hash of its bytes in 16
// lower-case hexadecimal digits.
const std::string& buildIdentity();
// Whether text has the form of a build identity.
bool validBuild(std::string_view text);
// Whether build a is later than build b (by stamp).
bool laterBuild(std::string_view a, std::string_view b);

// A handshaken connection to the service that the discovery file of dir
// names, when it speaks our protocol, or none; never starts anything.
std::optional<fd> tryConnect(const std::string& dir);
// Starts a service for dir from the refreshed copy host/ostrel-pN, detached.
bool startService(const std::string& dir);
// A handshaken connection to the service of dir, starting one if needed. A
// service of an earlier build or protocol is asked to upgrade to this
// program in place; one of a later protocol is left alone, and refusal says
// why no connection is made.
std::optional<fd> connectService(const std::string& dir, std::string& refusal);
// Asks the service of dir to run this program in place, keeping its
// sessions; prints what happened and returns the exit status.
int upgradeService(const std::string& dir);
