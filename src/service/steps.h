// The points of an upgrade at which a test-only build of the host makes a new
// program fail in each of the ways the service must survive. That build links
// its own upgradeStepReached in place of the one here, which does nothing.
#pragma once

#include <string_view>

enum class upgradeStep {
    checking,  // answering a service's check of this program
    starting,  // started to take over, before the state is read
    reading,   // the state's bytes are about to be decoded
    taken,     // this program has taken over
};

// state: the state's bytes, at reading.
void upgradeStepReached(upgradeStep step, std::string_view* state = nullptr);
