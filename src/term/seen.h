// What a terminal has already been shown of a session: written when a client
// leaves the session, read when a client in the same terminal comes back, so
// that only the history made in between goes into the terminal's scrollback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The session's state as the terminal last showed it: its generation, the
// stream offset reached, and the screen there (a snapshot of the client's
// model, of that size).
struct seenState {
    std::string gen;
    int64_t offset = 0;
    int cols = 0, rows = 0;
    std::string screen;
};

// The record's file for session tag in the terminal on standard output
// (known by its device and the terminal's session leader, so a new terminal
// that gets the same device starts afresh); empty when standard output is
// not a terminal.
std::string seenPath(const std::string& dataDir, const std::string& tag);
// Only a folder of this user that nobody else may write is used, and in it
// only regular files of this user that nobody else may write are read, so
// that nobody else can choose what a client shows or make it write through a
// link; otherwise the client does without records.
//
// Reads a record; none when there is none, it is unreadable, or it asks for
// more than a client could have written (a size beyond the screen model's
// largest, a negative offset, a screen beyond a bound).
std::optional<seenState> loadSeen(const std::string& path);
// Writes a record (mode 0600, in a 0700 folder) by a temporary file renamed
// over the one before, and removes records left by terminals a week ago.
void saveSeen(const std::string& path, const seenState& s);
void forgetSeen(const std::string& path);
