#include "testkit/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kit {

std::optional<std::string_view> lineReader::next(timePoint deadline) {
    size_t scanned = start_;
    for (;;) {
        auto* nl =
            scanned < end_
                ? static_cast<char*>(std::memchr(buf_.data() + scanned, '\n', end_ - scanned))
                : nullptr;
        if (nl) {
            std::string_view line(buf_.data() + start_, size_t(nl - (buf_.data() + start_)));
            start_ = size_t(nl - buf_.data()) + 1;
            return line;
        }
        scanned = end_;
        if (ended_ || fd_ < 0) return std::nullopt;
        // Room for the read: the unread rest moves to the front when the
        // buffer is full or empty, and the buffer doubles when that is not enough.
        if (start_ > 0 && (end_ == buf_.size() || start_ == end_)) {
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            scanned -= start_;
            start_ = 0;
        }
        if (end_ == buf_.size()) buf_.resize(std::max(capacity_, buf_.size() * 2));
        if (!waitReadable(fd_, deadline)) return std::nullopt;
        ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        end_ += size_t(n);
        bytesIn_ += n;
    }
}

}  // namespace kit
