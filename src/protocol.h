// The line protocol: output channels (ui), the line reader, field helpers and
// the command dispatcher with every command row.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"

// "local" from the start; "service" once the service process holds its lock.
extern std::atomic<const char*> mode;

// One front end's output channel. Lines written through it are whole and
// flushed; owners of sessions are compared by the identity of their ui.
struct ui {
    std::mutex mu;
    int out = -1;         // descriptor written to
    fd owned;             // the connection, when the ui owns it (closed with the ui)
    int writeTimeoutMs;   // -1: writes may block for ever
    bool failed = false;  // latched after the first failed write; guarded by mu

    ui(int outFd, fd own, int timeoutMs)
        : out(outFd), owned(std::move(own)), writeTimeoutMs(timeoutMs) {}
};
using uiRef = std::shared_ptr<ui>;

// A ui writing to a descriptor that someone else owns (standard output).
uiRef makeUI(int out);
// A ui that owns a connection. A write that cannot finish within timeoutMs
// fails, latches, and shuts the connection down so that its reader ends.
uiRef makeConnUI(fd conn, int timeoutMs);

// Writes text and one line feed as one whole line under u.mu. Errors latch
// and later lines on that ui are dropped.
void raw(ui& u, std::string_view text);
// Joins fields with tabs and passes the line to raw.
void send(ui& u, std::initializer_list<std::string_view> fields);
// "reply", id, base64(payload).
void reply(ui& u, std::string_view id, std::string_view payload);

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
    // Limits a single line (line feed included) from now on.
    void setLimit(size_t limit) { limit_ = limit; }
    // Gives up reading when no line arrives before the deadline (none: no limit).
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }

  private:
    int in_;
    size_t limit_;
    std::vector<char> buf_;
    size_t start_ = 0, end_ = 0, scanned_ = 0;
    bool done_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Removes every carriage return at the end of a line.
std::string_view trimCR(std::string_view line);
// Splits a line at every tab.
std::vector<std::string_view> splitTabs(std::string_view line);
// Signed 64-bit decimal with an optional sign; anything else reads as 0 and
// values beyond the range read as the nearest limit.
int64_t parseDecimal(std::string_view s);

// Runs one command line from the front end behind u. Failures inside a command
// are answered with "error", "-", base64("internal error").
void handle(std::string_view line, const uiRef& u);

// The command rows by name. Fields are the split line (field 0 is the name).
using commandRow = std::function<void(const std::vector<std::string_view>& f, std::string_view line,
                                      const uiRef& u)>;
std::map<std::string, commandRow, std::less<>>& commands();

// The value of a command-line option: the argument after the first occurrence
// of name that has a follower; empty when there is none (empty counts as absent).
std::string optionValue(const std::vector<std::string>& args, std::string_view name);
