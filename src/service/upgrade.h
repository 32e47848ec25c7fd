// Replacing the service's program in place: the check of a new program, the
// state written for it and the exec, and the state read back by the program
// that takes over (the service gathers what crosses; docs/reliability.md,
// "Sessions survive an upgrade").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"
#include "state.h"

// The answer to an upgrade: the new build, this process's id and the bytes
// of state handed over, or the reason it failed.
std::string upgradeAnswer(bool ok, const std::string& text, size_t stateBytes = 0);
// Why program may not replace this one, or empty when it may; then file is
// the program, opened once (see openProgram), that answered the check for
// this state format from that descriptor and is the one to run.
std::string upgradeCheck(const std::string& program, fd& file);
// Writes st and replaces this program with file (named program), keeping
// open exactly keep and the state; the new program is handed self, this
// one's own program, to go back to. Returns only when the exec failed, with
// the reason; nothing has changed then.
std::string upgradeExec(const std::string& program, const fd& file, const hostState& st,
                        std::vector<int> keep, int self);
// Sets or clears close-on-exec on each descriptor.
void keepAcrossExec(const std::vector<int>& fds, bool keep);
// The state in stateFd, read in place (the rings' bytes are copied once, into
// the rings), and its size; none with why when it cannot be read.
std::optional<hostState> upgradeReadState(int stateFd, std::string& why, size_t& bytes);
