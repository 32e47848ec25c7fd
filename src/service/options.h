// The host program's command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The value of a command-line option: the argument after the first occurrence
// of name that has a follower; empty when there is none (empty counts as absent).
std::string optionValue(const std::vector<std::string>& args, std::string_view name);
