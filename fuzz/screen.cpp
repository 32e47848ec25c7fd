// A program's output, whatever it holds, fed to a screen model in pieces of
// any size, with resizes between them up to the largest size a model takes:
// nothing crashes, reads out of bounds or grows without bound, and the
// snapshot, written into a fresh model of the same size, gives back a model
// whose snapshot is the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screen.h"

namespace {

// A size from two bytes: mostly small, sometimes (a = 0xfa) up to just
// beyond the limit.
int sizeOf(uint8_t a, uint8_t b, int max) {
    if (a == 0xfa) return 1 + (int(b) * 7 + 3) % max;
    return 1 + b % 90;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    int cols = sizeOf(data[0], data[1], screenMaxCols + 2);
    int rows = sizeOf(data[2], data[3], screenMaxRows + 2);
    size_t piece = 1 + data[4] % 61;
    const size_t keep = 30;
    screenModel m(cols, rows, keep);
    // 0xff (never valid in UTF-8) followed by four bytes is a resize.
    std::string_view in(reinterpret_cast<const char*>(data + 5), size - 5);
    while (!in.empty()) {
        size_t cut = in.find('\xff');
        std::string_view out = in.substr(0, cut);
        for (size_t i = 0; i < out.size(); i += piece)
            m.feed(out.substr(i, piece));
        if (cut == std::string_view::npos || in.size() - cut < 5) break;
        const uint8_t* r = reinterpret_cast<const uint8_t*>(in.data() + cut + 1);
        m.resize(sizeOf(r[0], r[1], screenMaxCols + 2), sizeOf(r[2], r[3], screenMaxRows + 2));
        in.remove_prefix(cut + 5);
    }
    // Bounded whatever came: cells of two screens and the scrollback, and tables.
    size_t cells = size_t(m.cols()) * (2 * size_t(m.rows()) + keep + 2);
    if (m.memoryUse() > cells * 16 + (8u << 20)) {
        fprintf(stderr, "memory %zu for %dx%d\n", m.memoryUse(), m.cols(), m.rows());
        abort();
    }
    std::string snap = m.snapshot(keep);
    screenModel again(m.cols(), m.rows(), keep);
    again.feed(snap);
    std::string back = again.snapshot(keep);
    // A screen of one row cannot take back an empty last cell of a row that
    // runs on: the row scrolls away as the next begins.
    if (back != snap && m.rows() > 1) {
        size_t at = 0;
        while (at < snap.size() && at < back.size() && snap[at] == back[at])
            at++;
        fprintf(stderr, "snapshots differ at byte %zu of %zu/%zu\n", at, snap.size(), back.size());
        auto show = [](const std::string& s, size_t at) {
            std::string o;
            for (size_t i = at > 80 ? at - 80 : 0; i < s.size() && i < at + 80; i++)
                o += (unsigned char)s[i] < 0x20 ? '^' : s[i];
            return o;
        };
        fprintf(stderr, "first:  %s\nsecond: %s\n", show(snap, at).c_str(), show(back, at).c_str());
        abort();
    }
    return 0;
}
