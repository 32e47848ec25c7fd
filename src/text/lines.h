// The line protocol: the line reader and field helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reads protocol lines: a line ends at a line feed, one carriage return before
// it is dropped, a last line without line feed is delivered, and a line that
// does not fit into limit bytes (line feed included) ends the reading. On a
// non-blocking descriptor, a read that would block makes next and nextBatch
// return none without ending the reading: done() tells the two apart. The
// buffer grows with the longest line and shrinks again once it is empty.
class lineReader {
  public:
    static constexpr size_t initialSize = 64 << 10;
    static constexpr size_t maxLine = 64u << 20;

    explicit lineReader(int in, size_t limit = maxLine);
    // The next line, or none once the input has ended, failed or overflowed.
    std::optional<std::string> next();
    // Every whole line that has arrived, as one text with its line feeds (one
    // carriage return before each dropped), for forwarding a stream a read at
    // a time. A last line without line feed is never part of it: for a peer
    // that ends every line, a stream that stops inside one was cut.
    std::optional<std::string> nextBatch();
    // Whether the reading has ended (end of input, failure or overflow).
    bool done() const { return done_; }
    // Whether it ended at the end of the input, not on a failure or overflow.
    bool endedCleanly() const { return done_ && ended_; }
    // Allows only n more reads of the descriptor; after them the reader acts
    // as if a read would block (for a descriptor that is not non-blocking,
    // read only when it is known to be readable). -1: no limit.
    void setReadBudget(int n) { budget_ = n; }
    // Limits a single line (line feed included) from now on.
    void setLimit(size_t limit) { limit_ = limit; }
    // The bytes read and not yet handed out as lines.
    std::string_view pending() const { return {buf_.data() + start_, end_ - start_}; }
    // Puts bytes in front of whatever is read next, as if they had been read.
    void preload(std::string_view bytes);
    // A reader made without a descriptor (in -1) reads nothing itself: it is
    // fed the bytes as they arrive, and next() gives the lines they complete
    // (none, without ending the reading, until a line is whole). False once
    // the line being fed can no longer fit the limit.
    bool feed(std::string_view bytes);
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
    bool done_ = false, ended_ = false, wouldBlock_ = false;
    int budget_ = -1;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Removes every carriage return at the end of a line.
std::string_view trimCR(std::string_view line);
// Splits text at every sep.
std::vector<std::string_view> splitOn(std::string_view text, char sep);
// Splits a line at every tab.
inline std::vector<std::string_view> splitTabs(std::string_view line) {
    return splitOn(line, '\t');
}
// A signed 64-bit decimal: an optional sign and one or more digits, nothing
// else. None for any other text; a value beyond the range gives none, or the
// nearest limit when clamp is set.
std::optional<int64_t> decimalOf(std::string_view s, bool clamp = false);
// A decimal field: anything that is not a decimal reads as 0 and values beyond
// the range read as the nearest limit.
inline int64_t parseDecimal(std::string_view s) {
    return decimalOf(s, true).value_or(0);
}
