// The commands for scripts, which need no terminal: new -d creates a session
// and leaves it running, send types into one, show prints its screen as
// text, wait waits for its command to end and gives back its exit status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"

// new -d NAME: creates the session without attaching; the exit status.
int runCreateDetached(const options& o, const std::string& dataDir);
// send NAME WORD...: types the words into the session; the exit status.
int runSend(const options& o, const std::string& dataDir);
// show NAME: prints the session's screen; the exit status.
int runShow(const options& o, const std::string& dataDir);
// wait NAME: the session's exit status once its command has ended (128+N
// after signal N), or 1 when it went another way.
int runWait(const options& o, const std::string& dataDir);

// The bytes a key name stands for (Enter, C-c, M-Left, F5, ...); none when
// the word names no key.
std::optional<std::string> keyBytes(std::string_view name);
// What send types for its words: each key name as its key, every other word
// (each word with literal) as its text, nothing between them.
std::string typedBytes(const std::vector<std::string>& words, bool literal);
