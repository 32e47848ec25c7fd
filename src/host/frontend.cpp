#include "frontend.h"

#include <algorithm>
#include <utility>

frontRef frontEndOn(uiRef out) {
    auto f = std::make_shared<frontEnd>();
    f->out = std::move(out);
    return f;
}

std::function<void()> holdCommands(frontEnd& f) {
    auto reading = f.commands.lock();
    if (!reading) return [] {};
    return reading->holdUntilCalled();
}

void inputWaits(frontEnd& f, size_t n) {
    f.inputWaiting += n;
    if (!f.inputRelease && f.inputWaiting > inputBound) f.inputRelease = holdCommands(f);
}

void inputTaken(frontEnd& f, size_t n) {
    f.inputWaiting -= std::min(n, f.inputWaiting);
    if (f.inputRelease && f.inputWaiting <= inputBound / 2)
        std::exchange(f.inputRelease, nullptr)();
}
