// A front end's side of the shared service: reading the discovery file, the
// handshake, starting the service and asking an earlier one to upgrade. Both
// the host's relay and the terminal client connect through it; it needs only
// the platform and text layers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "fd.h"
#include "lines.h"

// How long a service stays after quit while its sessions end (their hard
// kills come this late), turning new connections away.
inline constexpr std::chrono::milliseconds quitWait{1500};

// This program's build identity, STAMP-HASH: the modification time of the
// running executable in seconds and a 64-bit hash of its bytes in 16
// lower-case hexadecimal digits.
const std::string& buildIdentity();
// Whether text has the form of a build identity.
bool validBuild(std::string_view text);
// Whether build a is later than build b (by stamp).
bool laterBuild(std::string_view a, std::string_view b);

// The ostrel-host program a front end speaks for: the file services are
// started from and upgraded to, and the build it announces in "hello".
struct hostBuild {
    std::string program;  // empty when it cannot be known: nothing is started
    std::string build;
};
// The running program (the relay, or ostrel-host --upgrade).
const hostBuild& thisProgram();
// The ostrel-host at program, as its file is now (the client, which runs a
// program of its own).
hostBuild buildOfProgram(const std::string& program);

// A handshaken connection to the service that the discovery file of dir
// names, when it speaks our protocol, or none; never starts anything.
std::optional<fd> tryConnect(const std::string& dir);
// Starts a service for dir from the refreshed copy host/ostrel-pN of
// as.program, detached.
bool startService(const std::string& dir, const hostBuild& as = thisProgram());
// A handshaken connection to the service of dir, starting one from
// as.program if needed. A service of an earlier build or protocol is asked to
// upgrade to as.program in place; one of a later protocol is left alone, and
// refusal says why no connection is made.
std::optional<fd> connectService(const std::string& dir, std::string& refusal,
                                 const hostBuild& as = thisProgram());
// Asks the service of dir to run this program in place, keeping its
// sessions; prints what happened and returns the exit status.
int upgradeService(const std::string& dir);
