// The environment a session's child receives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The child's environment: host entries (first of each name), TERM, the LANG
// default, then the override lines of text.
std::vector<std::string> buildEnv(std::string_view text);
// The same over an explicit host environment.
std::vector<std::string> buildEnvFrom(const std::vector<std::string>& host, std::string_view text);
