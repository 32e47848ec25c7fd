// The relay: a front end's lines to the service and the service's lines back,
// each side read only while the other takes what it is given.
#pragma once

#include "fd.h"
#include "host.h"
#include "output.h"

// Relays standard input to the service on conn and the service's lines to
// stdio, on h's loop (h answers the lines the relay answers itself); ends the process: 0 when
// standard input ends, 3 when the service closes the connection.
[[noreturn]] void relay(host& h, fd conn, const frontRef& stdio);
