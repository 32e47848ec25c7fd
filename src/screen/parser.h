// The DEC/ANSI parser: bytes in, actions out. It follows the state machine
// vt100.net publishes for DEC terminals (ground, escape, escape intermediate,
// CSI entry/param/intermediate/ignore, OSC string, DCS entry/param/
// intermediate/passthrough/ignore, SOS/PM/APC string), with UTF-8 decoded in
// front of it. Everything it keeps is bounded: parameters (count and value),
// intermediates and OSC strings; DCS and SOS/PM/APC bodies are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int parserMaxParams = 32;       // parameters and sub-parameters together
inline constexpr int parserMaxValue = 65535;     // larger values are clamped
inline constexpr size_t parserMaxString = 4096;  // OSC bytes kept; the rest is skipped

// A control sequence's parameters: values with, for each, whether a colon
// (not a semicolon) joined it to the one before (a sub-parameter).
struct csiParams {
    int count = 0;
    int value[parserMaxParams] = {};
    bool sub[parserMaxParams] = {};
    // The i-th value, or def when absent or 0 (the default).
    int get(int i, int def) const { return i < count && value[i] ? value[i] : def; }
};

// What the parser found. Each call is one action of the state machine.
class parserActions {
  public:
    virtual ~parserActions() = default;
    virtual void print(uint32_t cp) = 0;
    // A run of printable ASCII (0x20-0x7e) in ground: the hot path.
    virtual void printAscii(const char* p, size_t n) = 0;
    virtual void execute(uint32_t control) = 0;  // C0, or C1 given as a code point
    // leader: '?', '>', '<', '=' or 0; inter: up to two intermediate bytes.
    virtual void csi(char leader, std::string_view inter, const csiParams& p, char final) = 0;
    virtual void esc(std::string_view inter, char final) = 0;
    virtual void osc(std::string_view body) = 0;
};

class vtParser {
  public:
    void feed(std::string_view bytes, parserActions& out);
    void reset() { *this = vtParser(); }
    // Bytes fed since the parser was last between characters and sequences.
    size_t unsettled() const { return unsettled_; }

  private:
    enum class st : uint8_t {
        ground,
        escape,
        escapeInter,
        csiEntry,
        csiParam,
        csiInter,
        csiIgnore,
        oscString,
        dcsEntry,
        dcsParam,
        dcsInter,
        dcsPass,
        dcsIgnore,
        sosString,
    };
    void code(uint32_t cp, parserActions& out);
    void clear();
    void param(uint32_t c);
    void endOsc(bool ok, parserActions& out);
    st state_ = st::ground;
    // UTF-8 decoding
    uint32_t cp_ = 0;
    int need_ = 0;      // continuation bytes still to come
    int have_ = 0;      // bytes of the current character so far
    uint32_t min_ = 0;  // the least code point the length allows (overlong forms)
    size_t unsettled_ = 0;
    // the sequence being read
    char leader_ = 0;
    char inter_[2] = {};
    int interCount_ = 0;
    bool overflow_ = false;  // too many intermediates: the sequence is dropped
    bool digits_ = false;    // the current parameter has digits
    csiParams params_;
    std::string osc_;
};
