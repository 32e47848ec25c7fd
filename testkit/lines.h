// Lines from a descriptor with deadlines: the host's protocol output as a front
// end reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "testkit/io.h"

namespace kit {

// Reads lines from a descriptor it does not own. The buffer starts at capacity
// bytes (allocated at the first read) and grows for longer lines.
class lineReader {
  public:
    explicit lineReader(int fd = -1, size_t capacity = size_t(1) << 18)
        : fd_(fd), capacity_(capacity) {}
    // The next line without its line feed, valid until the next call; none at
    // the deadline or once the stream has ended.
    std::optional<std::string_view> next(timePoint deadline);
    // Whether the descriptor reached its end or failed.
    bool ended() const { return ended_; }
    // Bytes received and not yet handed out as a line.
    size_t buffered() const { return end_ - start_; }
    // Bytes read from the descriptor so far.
    int64_t bytesIn() const { return bytesIn_; }
    // The descriptor read.
    int fd() const { return fd_; }

  private:
    int fd_;
    size_t capacity_;
    std::vector<char> buf_;
    size_t start_ = 0, end_ = 0;
    bool ended_ = false;
    int64_t bytesIn_ = 0;
};

}  // namespace kit
