/*
 * Leaves the state view it is given just as it was.
 */
#include "steps.h"

void upgradeStepReached(upgradeStep, std::string_view*) {}
