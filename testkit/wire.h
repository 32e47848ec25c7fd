// The text of protocol lines as a front end builds and takes them apart:
// fields split at tabs, a command line as a JSON array, the spawn line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kit {

// The fields of line between separators, as views into line.
std::vector<std::string_view> splitViews(std::string_view line, char sep = '\t');
// The same fields as strings.
std::vector<std::string> split(std::string_view line, char sep = '\t');
// items as a JSON array of strings (quotes, backslashes and control characters
// escaped; other bytes go through as they are).
std::string jsonStrings(const std::vector<std::string>& items);
// The spawn line for id running argv on a cols x rows terminal, in folder dir
// with the extra environment text env (empty: the host's defaults).
std::string spawnLine(const std::string& id, const std::vector<std::string>& argv, int cols = 80,
                      int rows = 24, const std::string& dir = "", const std::string& env = "");

}  // namespace kit
