/*
 * Cuts a byte stream into protocol lines, and lines into fields and numbers. The reader keeps one
 * buffer: start_ to end_ are the bytes not yet handed out, and scanned_ counts how many of those
 * are known to hold no line feed, so a long line is not searched twice. next and nextBatch take
 * from the buffer and call fill when it holds no whole line; feed and preload put bytes into the
 * same buffer from outside. A stop because a read would block keeps the buffer for the next call,
 * while any other false from fill sets done_ for good.
 */
#include "lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "net.h"

// ---- line reader ----

lineReader::lineReader(int in, size_t limit) : in_(in), limit_(limit) {}

bool lineReader::fill() {
    // No line feed in what is buffered: a line that already fills the limit
    // can never fit.
    if (end_ - start_ >= limit_) return false;
    // The unread bytes move to the front so that the free room lies in one piece behind them.
    // scanned_ counts from start_, so it stays right.
    if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // A buffer that grew for a long line is given back once it is empty.
    if (end_ == 0 && buf_.size() > 16 * initialSize) std::vector<char>().swap(buf_);
    if (end_ == buf_.size()) {
        // Doubles up to the limit: with a limit of 100 KiB the sizes are 64, then 100 KiB. The
        // inner max keeps a limit lowered by setLimit from cutting off buffered bytes. Fewer than
        // limit_ bytes are held here, so the read below has room and a result of 0 means the end
        // of the input.
        size_t size = buf_.empty() ? std::min(initialSize, limit_) : buf_.size() * 2;
        buf_.resize(std::min(size, std::max(limit_, buf_.size())));
    }
    if (budget_ == 0 || in_ < 0) {
        wouldBlock_ = true;
        return false;
    }
    if (budget_ > 0) budget_--;
    char* to = buf_.data() + end_;
    size_t room = buf_.size() - end_;
    ssize_t n = deadline_ ? readBefore(in_, to, room, *deadline_) : readSome(in_, to, room);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wouldBlock_ = true;
        return false;
    }
    if (n <= 0) {
        ended_ = n == 0;
        return false;
    }
    end_ += size_t(n);
    return true;
}

void lineReader::preload(std::string_view bytes) {
    // Copied before assign overwrites the buffer it points into.
    std::string rest(pending());
    buf_.assign(bytes.begin(), bytes.end());
    buf_.insert(buf_.end(), rest.begin(), rest.end());
    start_ = scanned_ = 0;
    end_ = buf_.size();
}

bool lineReader::feed(std::string_view bytes) {
    // Moves only when at least half of the used part has been handed out, so no more bytes are
    // moved than were consumed: with end_ 10, start_ 5 moves five bytes and start_ 4 none.
    if (start_ > 0 && start_ >= (end_ + 1) / 2) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (buf_.size() < end_ + bytes.size())
        buf_.resize(std::max(end_ + bytes.size(), buf_.size() * 2));
    std::memcpy(buf_.data() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
    std::string_view held = pending();
    return held.size() < limit_ || held.find('\n') != std::string_view::npos;
}

std::optional<std::string> lineReader::next() {
    for (;;) {
        if (done_) return std::nullopt;
        char* base = buf_.data();
        if (end_ > start_ + scanned_) {
            auto p = static_cast<char*>(
                std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_));
            if (p) {
                size_t len = size_t(p - (base + start_));
                std::string line(base + start_, len);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // len was taken before the carriage return was dropped, so this passes both line
                // ending bytes.
                start_ += len + 1;
                scanned_ = 0;
                return line;
            }
            scanned_ = end_ - start_;
        }
        if (!fill()) {
            // Clearing the flag lets the next call try the descriptor again.
            if (std::exchange(wouldBlock_, false)) return std::nullopt;
            done_ = true;
            if (!ended_ || end_ == start_) return std::nullopt;
            // A last line without a line feed is still a line.
            std::string line(buf_.data() + start_, end_ - start_);
            start_ = end_;
            return line;
        }
    }
}

std::optional<std::string> lineReader::nextBatch() {
    for (;;) {
        if (done_) return std::nullopt;
        std::string_view buffered(buf_.data() + start_, end_ - start_);
        size_t last = std::string_view::npos;
        if (buffered.size() > scanned_) {
            // Only the bytes added since the last search can hold a line feed.
            size_t r = buffered.substr(scanned_).rfind('\n');
            if (r != std::string_view::npos) last = scanned_ + r;
        }
        if (last != std::string_view::npos) {
            std::string_view whole = buffered.substr(0, last + 1);
            std::string out;
            out.reserve(whole.size());
            size_t from = 0;
            for (size_t p = whole.find("\r\n"); p != std::string_view::npos;
                 p = whole.find("\r\n", p + 2)) {
                out.append(whole.substr(from, p - from));
                // The next piece starts at the line feed, so only the carriage return is left out:
                // "a\r\nb\n" becomes "a" and "\nb\n".
                from = p + 1;
            }
            out.append(whole.substr(from));
            start_ += whole.size();
            scanned_ = 0;
            return out;
        }
        scanned_ = buffered.size();
        if (!fill()) {
            if (std::exchange(wouldBlock_, false)) return std::nullopt;
            done_ = true;
            return std::nullopt;
        }
    }
}

// ---- fields ----

std::string_view trimCR(std::string_view line) {
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> splitOn(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t p = line.find(sep);
        // At least one field comes back, even for an empty line, and empty fields count: "a,,b"
        // split at a comma gives "a", "" and "b". The fields point into the caller's text and must
        // not outlive it.
        out.push_back(line.substr(0, p));
        if (p == std::string_view::npos) return out;
        line.remove_prefix(p + 1);
    }
}

std::optional<int64_t> decimalOf(std::string_view s, bool clamp) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    // After an overflow the digits are still checked, so a long number with a stray letter gives
    // none even with clamp.
    bool over = false;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Accumulated with the sign, so INT64_MIN itself fits.
        if (!over && (__builtin_mul_overflow(v, 10, &v) ||
                      __builtin_add_overflow(v, neg ? -digit : digit, &v)))
            over = true;
    }
    if (!over) return v;
    if (!clamp) return std::nullopt;
    return neg ? INT64_MIN : INT64_MAX;
}
