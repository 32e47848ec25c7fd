// The command dispatcher: every command a front end can send, by name, each
// declaring what it acts on.
#pragma once

#include <string_view>

#include "frontend.h"
#include "host.h"

// Runs one command line from the front end behind u. Failures inside a command
// are answered with "error", "-", base64("internal error").
void handle(host& h, std::string_view line, const frontRef& u);
