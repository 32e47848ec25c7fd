// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::string b64encode(std::string_view bytes);
// Appends the encoding of bytes to out.
void b64encodeTo(std::string& out, std::string_view bytes);
// Strict: the whole text must be valid base64 with correct padding.
std::optional<std::string> b64decode(std::string_view text);
// Lenient: carriage returns are skipped; the value is the bytes of the complete,
// valid four-character groups before the first fault.
std::string b64decodeLenient(std::string_view text);
