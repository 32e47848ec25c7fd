// Questions about the machine: the command lines below each session, each
// session's working folder, and where a dropped file lies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proc.h"

// The sessions a query is about: each session's id and its child's process id.
using sessionPidList = std::vector<std::pair<std::string, pid_t>>;
// JSON object from session id to the command lines running below its child;
// runs a tool, so it may take a while.
std::string procs(const sessionPidList& sessions);
// JSON object from session id to its child's working folder; runs a tool.
std::string cwds(const sessionPidList& sessions);
// The first candidate folder path below which name matches, or "".
std::string findFile(const std::string& name, int64_t size, int64_t mtimeMs, bool folder,
                     const std::string& extraFolders);

// The procs answer computed from one run of the process listing tool and a
// snapshot of (session id, child pid) pairs: "{}" unless the tool succeeded.
std::string procsFrom(const toolOutput& ps,
                      const std::vector<std::pair<std::string, pid_t>>& sessions);
// The fields of a line split at runs of Unicode white space.
std::vector<std::string_view> splitFields(std::string_view line);
// The cwds answer read from the field output of lsof, given the map from a
// child pid in decimal to its session id.
std::string cwdsFrom(std::string_view lsofOut, const std::map<std::string, std::string>& pidIds);
// The lexically cleaned form of a slash-separated path; no link is resolved.
std::string cleanPath(std::string_view path);
// dir and name joined with one slash, then cleaned.
std::string joinPath(std::string_view dir, std::string_view name);
