// The line reader over a pipe filled in chunks of varied sizes, against a model of the framing: a
// line ends at a line feed, which drops one carriage return before it; a last line without line
// feed is still delivered; the first line that does not fit the limit (line feed included) ends the
// reading. The limit may rise after the first line, as it does after a service handshake, and now
// and then a line passes the 1 MiB the buffer starts with.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fd.h"
#include "lines.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The lines a reader must deliver from text: the first under limit1, the
// rest under limit2.
std::vector<std::string> modelLines(const std::string& text, size_t limit1, size_t limit2) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t limit = out.empty() ? limit1 : limit2;
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            size_t rest = text.size() - pos;
            if (rest > 0 && rest < limit) out.push_back(text.substr(pos));
            return out;
        }
        if (nl - pos + 1 > limit) return out;
        std::string line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        pos = nl + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::signal(SIGPIPE, SIG_IGN);  // the writer meets a reader that stopped early
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    bool big = in.ConsumeIntegralInRange<int>(0, 63) == 37;  // neither 0x00 nor 0xff
    size_t limit1 = big ? in.ConsumeIntegralInRange<size_t>(lineReader::initialSize - 2, 3u << 20)
                        : in.ConsumeIntegralInRange<size_t>(1, 300);
    size_t limit2 = limit1 + (in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 5000) : 0);
    std::vector<size_t> chunks;
    for (size_t n = in.ConsumeIntegralInRange<size_t>(1, 8); n > 0; n--)
        chunks.push_back(big ? in.ConsumeIntegralInRange<size_t>(64u << 10, 1u << 20)
                             : in.ConsumeIntegralInRange<size_t>(1, 4096));
    size_t stretch = big ? in.ConsumeIntegralInRange<size_t>(0, 3u << 20) : 0;
    // Never a line feed: millions of empty lines say nothing about a growing
    // buffer and take seconds under the sanitizers.
    char stretchByte = in.ConsumeIntegral<char>();
    if (stretchByte == '\n') stretchByte = 'x';
    std::string text = in.ConsumeRemainingBytesAsString();
    // A long run of one byte somewhere in the text makes lines of megabytes.
    if (stretch > 0) text.insert(stretch % (text.size() + 1), stretch, stretchByte);

    auto pipe = makePipe();
    check(pipe.ok());
    fd rd = std::move(pipe->first), wr = std::move(pipe->second);
    // Writes chunks from at on; with a non-blocking pipe, stops where it is full.
    size_t at = 0;
    auto feed = [&] {
        for (size_t k = 0; at < text.size(); k++) {
            size_t n = std::min(chunks[k % chunks.size()], text.size() - at);
            ssize_t w = ::write(wr.get(), text.data() + at, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return;
            at += size_t(w);
        }
        wr.reset();
    };
    // What fits into the pipe is written before reading starts (a task per
    // input costs more than the fuzzing itself); the reader then meets chunk
    // ends where its own buffer room ends. A task feeds the rest of longer texts.
    if (big) ::fcntl(wr.get(), F_SETPIPE_SZ, 1 << 20);
    ::fcntl(wr.get(), F_SETFL, O_NONBLOCK);
    feed();
    std::thread writer;
    if (wr.valid()) {
        ::fcntl(wr.get(), F_SETFL, 0);
        writer = std::thread(feed);
    }

    auto want = modelLines(text, limit1, limit2);
    lineReader r(rd.get(), limit1);
    size_t got = 0;
    while (auto line = r.next()) {
        check(got < want.size() && *line == want[got]);
        if (++got == 1) r.setLimit(limit2);
    }
    check(got == want.size());
    check(!r.next());
    rd.reset();  // a writer still blocked on a full pipe gets EPIPE
    if (writer.joinable()) writer.join();
    return 0;
}
