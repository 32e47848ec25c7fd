// The protocol version carried by the discovery file and both "hello" lines.
// A test build may speak another version (OSTREL_PROTOCOL), so the version
// is taken where each user is compiled.
#pragma once

#ifndef OSTREL_PROTOCOL
#define OSTREL_PROTOCOL "2"
#endif
inline constexpr const char* protocolVersion = OSTREL_PROTOCOL;
