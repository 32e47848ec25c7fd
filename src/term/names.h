// Session names as the client takes them from the user and shows them:
// refused when they hold control characters, escaped when printed (a name
// made by another front end may hold any bytes), and found by a unique prefix.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether a name holds a byte that a terminal takes as a control: C0, DEL,
// the C1 controls written in UTF-8, or a byte that is not UTF-8 at all.
bool hasControls(std::string_view name);
// The name with every such byte written as \xHH (a C1 control as its two
// bytes) and a backslash as \\, so that printing it cannot move the cursor,
// clear the screen or set a title.
std::string shownName(std::string_view name);

// The columns a terminal gives text as shownName leaves it: wide characters
// take two, combining marks none.
size_t shownWidth(std::string_view text);

// "no session NAME (see ostrel ls)", the name shown safely.
std::string noSessionText(std::string_view name);

// The session a name means among those that exist: the one of that name,
// else the only one that starts with it.
struct nameMatch {
    std::string name;   // the session's full name; empty when none matched
    std::string error;  // why none did: unknown, or more than one starts so
};
nameMatch resolveName(const std::vector<std::string>& existing, std::string_view asked);
