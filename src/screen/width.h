// How many columns a character takes, and UTF-8 encoding.
#pragma once

#include <cstdint>
#include <string>

// 0 for a combining mark or joiner (it joins the character before it), 2 for
// an East Asian wide or fullwidth character or an emoji shown as one, else 1.
// Emoji count as 2 columns, as terminals with current Unicode tables show them.
int charWidth(uint32_t cp);
// The bytes of one code point in UTF-8 (a replacement character when invalid).
std::string utf8Of(uint32_t cp);
void appendUtf8(std::string& out, uint32_t cp);
