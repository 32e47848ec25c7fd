// The state a service hands to the program that replaces it: whatever the
// bytes, decoding never crashes or reads out of bounds, and a state that
// decodes is written back to the same bytes; one of an earlier format is
// written in this program's format, which reads back to the same state.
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
    std::string again = encodeState(*st);
    if (again == text) return 0;
    // Only a state of an earlier format may come back in other bytes.
    constexpr std::string_view head = "ostrel-host state\n";
    uint32_t format = 0;
    for (size_t i = 0; i < 4 && head.size() + i < text.size(); i++)
        format |= uint32_t(uint8_t(text[head.size() + i])) << (8 * i);
    if (format == stateFormat) std::abort();
    auto st2 = decodeState(again, why);
    if (!st2 || encodeState(*st2) != again) std::abort();
    return 0;
}
