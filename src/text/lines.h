// The line protocol: the line reader and field helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fd.h"

// The protocol version carried by the discovery file and both "hello" lines.
inline constexpr const char* protocolVersion = "2";

// Reads protocol lines: a line ends at a line feed, one carriage return before
// it is dropped, a last line without line feed is delivered, and a line that
// does not fit into limit bytes (line feed included) ends the reading.
class lineReader {
  public:
    static constexpr size_t initialSize = 1 << 20;
    static constexpr size_t maxLine = 64u << 20;

    explicit lineReader(int in, size_t limit = maxLine);
    // The next line, or none once the input has ended, failed or overflowed.
    std::optional<std::string> next();
    // Every whole line that has arrived, as one text with its line feeds (one
    // carriage return before each dropped), for forwarding a stream a read at
    // a time. A last line without line feed is never part of it: for a peer
    // that ends every line, a stream that stops inside one was cut.
    std::optional<std::string> nextBatch();
    // Limits a single line (line feed included) from now on.
    void setLimit(size_t limit) { limit_ = limit; }
    // Gives up reading when no line arrives before the deadline (none: no limit).
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }

  private:
    // Reads more; false once the input has ended (ended_), failed, or the
    // buffered part of a line already fills the limit.
    bool fill();

    int in_;
    size_t limit_;
    std::vector<char> buf_;
    size_t start_ = 0, end_ = 0, scanned_ = 0;
    bool done_ = false, ended_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Removes every carriage return at the end of a line.
std::string_view trimCR(std::string_view line);
// Splits a line at every tab.
std::vector<std::string_view> splitTabs(std::string_view line);
// A signed 64-bit decimal: an optional sign and one or more digits, nothing
// else. None for any other text; a value beyond the range gives none, or the
// nearest limit when clamp is set.
std::optional<int64_t> decimalOf(std::string_view s, bool clamp = false);
// A decimal field: anything that is not a decimal reads as 0 and values beyond
// the range read as the nearest limit.
inline int64_t parseDecimal(std::string_view s) {
    return decimalOf(s, true).value_or(0);
}
// The value of a command-line option: the argument after the first occurrence
// of name that has a follower; empty when there is none (empty counts as absent).
std::string optionValue(const std::vector<std::string>& args, std::string_view name);
