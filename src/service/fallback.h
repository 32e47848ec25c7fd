// The way back from an upgrade that fails halfway. The program that ran
// before an upgrade hands this one a descriptor of itself along with the
// state; until this program has taken everything over, any failure of it (a
// state it rejects, an error, an exit, a crash, not taking over within a
// bound) runs the previous program again from that descriptor with the same
// state and the reason, and the previous program serves on as it was.
#pragma once

#include <chrono>
#include <string>

// From now until confirmTakeover: on failure, run the program open as
// previous as "--daemon dir --restore stateFd --upgrade-failed REASON". The
// state is read again from its start. Crashes (SIGSEGV, SIGBUS, SIGABRT,
// SIGILL, SIGFPE), exit(), an uncaught exception and bound passing without a
// confirmation all go back.
void armFallback(int previous, int stateFd, const std::string& dir, std::chrono::seconds bound);
// Whether a failure now goes back to the previous program.
bool fallbackArmed();
// Goes back to the previous program with reason when armed; returns otherwise.
void fallBack(const std::string& reason);
// This program has taken everything over: the way back is closed, its
// descriptors (the previous program and the state) with it.
void confirmTakeover();
