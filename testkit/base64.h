// Base64 with the standard alphabet and "=" padding, written for the kit so
// that what the host sends is checked by code of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kit {

// The base64 text of bytes, as the host's data and write lines carry them.
std::string b64encode(std::string_view bytes);
// Appends the decoded bytes of text to out; false when text is not valid
// padded base64 (out then ends with the groups before the fault).
bool b64decodeAppend(std::string_view text, std::string& out);
// The decoded bytes of text, or none when it is not valid padded base64.
std::optional<std::string> b64decode(std::string_view text);

}  // namespace kit
