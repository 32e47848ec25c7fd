#include "hold.h"

#include <utility>

producerHold::producerHold(std::function<void(bool held)> onChange)
    : state_(std::make_shared<state>()) {
    state_->onChange = std::move(onChange);
}

producerHold::~producerHold() {
    // Releases still handed out find nothing to tell.
    state_->onChange = nullptr;
}

void producerHold::hold() {
    if (state_->count++ == 0 && state_->onChange) state_->onChange(true);
}

void producerHold::releaseOf(state& s) {
    if (s.count > 0 && --s.count == 0 && s.onChange) s.onChange(false);
}

void producerHold::release() {
    releaseOf(*state_);
}

std::function<void()> producerHold::holdUntilCalled() {
    hold();
    std::weak_ptr<state> w = state_;
    auto done = std::make_shared<bool>(false);
    return [w, done] {
        if (std::exchange(*done, true)) return;
        // The state may go while its own onChange runs: keep it until then.
        if (auto s = w.lock()) releaseOf(*s);
    };
}
