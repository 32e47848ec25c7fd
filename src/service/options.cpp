/*
 * Looks up option values by linear scan.
 */
#include "options.h"

std::string optionValue(const std::vector<std::string>& args, std::string_view name) {
    // Written as i + 1 so empty args cannot underflow.
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == name) return args[i + 1];
    return "";
}
