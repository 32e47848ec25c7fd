// The state a service hands to the program that replaces it: whatever the
// bytes, decoding never crashes or reads out of bounds, and a state that
// decodes is written back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;
    auto st = decodeState(text, why);
    if (!st) {
        if (why.empty()) std::abort();
        return 0;
    }
    if (encodeState(*st) != text) std::abort();
    return 0;
}
