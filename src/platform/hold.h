// Holding a producer back until there is room: the reasons it waits are
// counted, each taken back once; it is told to stop at the first and to go
// on after the last. A release handed to whoever makes the room runs at most
// once, and does nothing once the producer is gone.
#pragma once

#include <functional>
#include <memory>

class producerHold {
  public:
    // onChange(true) when the first reason comes, onChange(false) when the
    // last one goes.
    explicit producerHold(std::function<void(bool held)> onChange = nullptr);
    producerHold(const producerHold&) = delete;
    producerHold& operator=(const producerHold&) = delete;
    ~producerHold();

    void hold();
    // Takes one reason back (none left: nothing happens).
    void release();
    bool held() const { return state_->count > 0; }
    // One more reason, taken back by calling what is returned.
    std::function<void()> holdUntilCalled();

  private:
    struct state {
        int count = 0;
        std::function<void(bool)> onChange;
    };
    static void releaseOf(state& s);
    std::shared_ptr<state> state_;
};
