// The command dispatcher and its rows: every command a front end can send.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frontend.h"
#include "host.h"

// Runs one command line from the front end behind u. Failures inside a command
// are answered with "error", "-", base64("internal error").
void handle(host& h, std::string_view line, const frontRef& u);

// The command rows by name. Fields are the split line (field 0 is the name).
using commandRow = std::function<void(host& h, const std::vector<std::string_view>& f,
                                      std::string_view line, const frontRef& u)>;
std::map<std::string, commandRow, std::less<>>& commands();
