// A program's output, whatever it holds, fed to a screen model in pieces of
// any size and at any size of screen: nothing crashes or reads out of
// bounds, and the snapshot, itself fed to a fresh model, neither.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "screen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the size and where the output is cut.
    int cols = 2 + data[0] % 100, rows = 2 + data[1] % 40;
    size_t piece = 1 + data[0] % 37;
    std::string_view out(reinterpret_cast<const char*>(data + 2), size - 2);
    screenModel m(cols, rows, 20);
    for (size_t i = 0; i < out.size(); i += piece) {
        m.feed(out.substr(i, piece));
        if (i % 997 == 0) m.resize(cols + int(i / 997 % 2), rows);
    }
    screenModel again(m.cols(), m.rows(), 20);
    again.feed(m.snapshot(20));
    (void)again.snapshot(20);
    return 0;
}
