// What a session is, as one plain value: the facts that cross an upgrade in
// the state, that the keeper holds in its record for a take-over, and that
// the rich list shows. A new such fact goes in two places: this record, and
// its one codec (writeFacts and readFacts in state.cpp), which both the state
// and the keeper's record use. Sessions, saved sessions and records take the
// value whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct sessionFacts {
    std::string id;
    std::string gen;  // the generation tag
    pid_t pid = -1;   // the child, the leader of its process group
    std::vector<std::string> argv;
    std::string folder;     // the working folder it started in
    int64_t createdMs = 0;  // milliseconds since 1970 UTC
    uint16_t cols = 0, rows = 0;
};
