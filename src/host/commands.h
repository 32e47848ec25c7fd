// The command dispatcher and its rows: every command a front end can send.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"

// "local" from the start; "service" once the service process holds its lock.
extern const char* mode;

// What the service process adds to two commands; empty in local and relay
// mode. Set once by the service before it accepts front ends.
struct serviceHooks {
    // "bus": the line to every other connected front end.
    void (*broadcast)(const uiRef& sender, std::string_view line) = nullptr;
    // "quit": ends the service and every session.
    void (*quit)() = nullptr;
    // "upgrade": replaces the service's program, keeping every session; the
    // answer goes to u as a reply with request id.
    void (*upgrade)(const uiRef& u, std::string_view id, std::string program) = nullptr;
};
void setServiceHooks(serviceHooks h);

// Runs one command line from the front end behind u. Failures inside a command
// are answered with "error", "-", base64("internal error").
void handle(std::string_view line, const uiRef& u);

// The command rows by name. Fields are the split line (field 0 is the name).
using commandRow = std::function<void(const std::vector<std::string_view>& f, std::string_view line,
                                      const uiRef& u)>;
std::map<std::string, commandRow, std::less<>>& commands();
