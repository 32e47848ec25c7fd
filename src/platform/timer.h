// One task that runs short jobs at their time: hard kills and the idle
// watchdog, instead of a sleeping thread per delay.
#pragma once

#include <chrono>
#include <functional>

// Runs job on the timer task once delay has passed. Jobs run one at a time in
// the order of their times and must not block. False when the timer task
// cannot be started; job is then not run.
bool timerAfter(std::chrono::milliseconds delay, std::function<void()> job);
