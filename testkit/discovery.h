// The service's discovery file (DIR/host.json) as a front end reads it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

struct discovery {
    int port = 0;
    std::string token;
    pid_t pid = 0;
};
// The members of a discovery file's text: a flat JSON object of strings and
// numbers with an integer port (token and pid optional, others ignored).
std::optional<discovery> parseDiscovery(std::string_view text);
// The discovery file of the data directory dir, or none when it is missing or unreadable.
std::optional<discovery> readDiscovery(const std::string& dir);
// The live service processes of the data directory dir (started as
// "--daemon dir"), whoever started them.
std::vector<pid_t> servicesOf(const std::string& dir);
// The live keepers of the data directory dir (started as "--keeper dir").
std::vector<pid_t> keepersOf(const std::string& dir);
// SIGKILL to every keeper and then every service of dir.
void killServicesOf(const std::string& dir);

}  // namespace kit
