// JSON written the host's way: no white space, records in field order, maps
// sorted by key, '<' '>' '&' U+2028 U+2029 escaped, invalid UTF-8 replaced by
// U+FFFD. Reading goes through nlohmann-json with member names matched without
// regard to case.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Appends s as a quoted JSON string.
void jsonString(std::string& out, std::string_view s);
// A quoted JSON string.
std::string jsonQuote(std::string_view s);
// A JSON array of strings.
std::string jsonStrings(const std::vector<std::string>& items);
// A JSON object whose members are sorted by name; values are JSON texts already.
std::string jsonObject(const std::map<std::string, std::string>& members);

// Parses text as one JSON value; none when it is not exactly one value.
std::optional<nlohmann::json> jsonParse(std::string_view text);
// The member of an object whose name equals key without regard to ASCII case;
// null when there is none or obj is not an object.
const nlohmann::json* jsonMember(const nlohmann::json& obj, std::string_view key);
// The text as a JSON array of strings; none for any other value.
std::optional<std::vector<std::string>> jsonStringList(std::string_view text);
