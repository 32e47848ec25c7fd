#include "host.h"

#include "table.h"

host::host(eventLoop& l, std::string screensProgram)
    : loop(l), screens(modelLinkMake(l, std::move(screensProgram))) {}

host::~host() {
    sessionsEndNow(*this);
    listeners.clear();
    restored.clear();
    screens.reset();
}
