// The relay: a front end's lines to the service and the service's lines back.
#pragma once

#include "fd.h"
#include "lines.h"
#include "output.h"

// Relays standard input to the service and the service's lines to stdio; ends the process.
[[noreturn]] void relay(lineReader& in, fd conn, const uiRef& stdio);
