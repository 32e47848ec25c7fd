// The commands that act on sessions without attaching: ls, kill, quit and
// upgrade, and the version, which names the build upgrade hands the service.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "args.h"
#include "link.h"

// Prints the session table (with o.namesOnly the names alone, one a line);
// the exit status.
int runList(const options& o, const std::string& dataDir);
// Ends one session, found by its name or a unique prefix; the exit status.
int runKill(const options& o, const std::string& dataDir);
// Ends the service and every session, after asking unless o.yes; the exit status.
int runQuit(const options& o, const std::string& dataDir);
// Has the service run the host installed with this client, in place; the
// exit status (this process is replaced when the host can be started).
int runUpgrade(const options& o, const std::string& dataDir);

// The version text: this program's version, protocol and build identity,
// then the ostrel-host that upgrade and every connection hand the service,
// with its build identity (the one the service reports once upgraded).
std::string versionText();

// The rows of the session table, header first: name, pid, state (with the
// exit code or signal of an exited session), attached elsewhere, size, age
// at nowMs, folder, and the program in front (else the command started).
// Names, folders and commands are shown safely (shownName).
std::vector<std::vector<std::string>> sessionRows(
    const sessionList& list, const std::map<std::string, std::vector<std::string>>& procs,
    const std::map<std::string, std::string>& cwds, int64_t nowMs);
// Rows as left-aligned columns two blanks apart; the last column is not padded.
std::string formatTable(const std::vector<std::vector<std::string>>& rows);
