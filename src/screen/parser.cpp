/*
 * Turns a byte stream into parser actions, and can pause between two bytes because everything in
 * progress lives in members. feed decodes UTF-8 and passes code points to code, except for runs of
 * printable ASCII in ground, which go straight to the receiver. code runs the state machine:
 * cancelling controls, ESC and C1 come first, then the rules of the current state. clear has to
 * run before a new sequence collects parameters or intermediates, since both are appended to what
 * is there.
 */
#include "parser.h"

#include <algorithm>

// Code points U+0080-U+009F, decoded from UTF-8, are C1 controls here, as in
// xterm.js, which decodes UTF-8 before its parser; a lone byte 0x80-0x9f is
// not valid UTF-8 and shows as U+FFFD instead. Terminals differ here (xterm
// takes raw 8-bit C1 bytes in some configurations); we follow xterm.js.

void vtParser::clear() {
    // osc_ is not reset here because the ways out of a string empty it: CAN and SUB directly, the
    // others through endOsc.
    leader_ = 0;
    interCount_ = 0;
    overflow_ = false;
    digits_ = false;
    params_.count = 0;
}

// Builds the list in place: digits extend the last value, a separator opens the next slot at 0. In
// "4:3" the 4 opens slot 0, the colon opens slot 1 with sub true and the 3 fills it, so count is
// 2.
void vtParser::param(uint32_t c) {
    csiParams& p = params_;
    if (c >= '0' && c <= '9') {
        if (p.count == 0) {
            p.count = 1;
            p.value[0] = 0;
            p.sub[0] = false;
        }
        int& v = p.value[p.count - 1];
        // Clamping at each digit keeps the product at 65535 * 10 + 9 or less, so a long run of
        // digits cannot overflow the int.
        v = std::min(v * 10 + int(c - '0'), parserMaxValue);
        digits_ = true;
        return;
    }
    // ';' or ':' ends a parameter; an empty one before it counts as 0.
    if (p.count == 0) {
        p.count = 1;
        p.value[0] = 0;
        p.sub[0] = false;
    }
    // With the slots used up, later digits still run into the last value; this does not matter, as
    // overflow_ keeps code from calling csi.
    if (p.count < parserMaxParams) {
        p.value[p.count] = 0;
        p.sub[p.count] = c == ':';
        p.count++;
    } else {
        overflow_ = true;  // beyond what any sequence uses: dropped
    }
    digits_ = false;
}

void vtParser::endOsc(bool ok, parserActions& out) {
    // The receiver gets a view into osc_, which is emptied right after, so it has to copy what it
    // wants to keep.
    if (ok) out.osc(osc_);
    osc_.clear();
}

void vtParser::feed(std::string_view bytes, parserActions& out) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
        // Printable ASCII in ground, the bulk of any output, goes by runs.
        if (state_ == st::ground && need_ == 0) {
            const char* q = p;
            while (q < end && uint8_t(*q) >= 0x20 && uint8_t(*q) < 0x7f)
                q++;
            // The fast path needs need_ == 0: an ASCII byte inside a multi-byte character must go
            // the slow way, which first emits U+FFFD for the broken character.
            if (q > p) {
                out.printAscii(p, size_t(q - p));
                unsettled_ = 0;
                p = q;
                continue;
            }
        }
        uint8_t b = uint8_t(*p++);
        // After the three bytes ESC, [ and 3 this stands at 3; it returns to 0 once the state is
        // ground and no character is open.
        unsettled_++;
        if (need_ > 0) {
            if ((b & 0xc0) == 0x80) {
                // For E2 82 AC, cp_ starts as 0x2, becomes 0x2 << 6 | 0x02 = 0x82, then 0x82 << 6
                // | 0x2c = 0x20ac.
                cp_ = cp_ << 6 | (b & 0x3f);
                have_++;
                if (--need_ > 0) continue;
                uint32_t c = cp_;
                // Checked after decoding: E0 80 80 gives 0, below min_ 0x800 (overlong); F4 90 80
                // 80 gives 0x110000, past the last code point; ED A0 80 gives the surrogate
                // 0xd800.
                if (c < min_ || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
                code(c, out);
                if (state_ == st::ground && need_ == 0) unsettled_ = 0;
                continue;
            }
            // Cut short: the bytes so far stand for one replacement character,
            // and this byte starts afresh.
            need_ = 0;
            code(0xfffd, out);
        }
        if (b < 0x80) {
            code(b, out);
        } else if (b >= 0xc2 && b <= 0xdf) {
            cp_ = b & 0x1f, need_ = 1, min_ = 0x80;
        } else if (b >= 0xe0 && b <= 0xef) {
            cp_ = b & 0x0f, need_ = 2, min_ = 0x800;
        } else if (b >= 0xf0 && b <= 0xf4) {
            cp_ = b & 0x07, need_ = 3, min_ = 0x10000;
        } else {
            // Stray continuation bytes end here, as do C0 and C1, which could start nothing but
            // overlong forms, and F5 to FF, which start no valid character.
            code(0xfffd, out);
        }
        have_ = 1;
        if (state_ == st::ground && need_ == 0) unsettled_ = 0;
    }
}

void vtParser::code(uint32_t c, parserActions& out) {
    // Anywhere: CAN and SUB cancel, ESC starts afresh (ending a string).
    if (c == 0x18 || c == 0x1a) {
        // A cancelled string is dropped without reaching osc, unlike one ended by ESC.
        if (state_ == st::oscString) osc_.clear();
        state_ = st::ground;
        out.execute(c);
        return;
    }
    if (c == 0x1b) {
        if (state_ == st::oscString) endOsc(true, out);  // xterm.js ends the string here
        clear();
        state_ = st::escape;
        return;
    }
    // C1 controls (as code points) that start or end sequences, anywhere.
    if (c >= 0x80 && c <= 0x9f) {
        if (state_ == st::oscString) endOsc(c == 0x9c, out);
        clear();
        switch (c) {
            case 0x90:
                state_ = st::dcsEntry;
                return;
            case 0x9b:
                state_ = st::csiEntry;
                return;
            case 0x9d:
                state_ = st::oscString;
                return;
            case 0x98:
            case 0x9e:
            case 0x9f:
                state_ = st::sosString;
                return;
            default:
                state_ = st::ground;
                // U+009C ends strings and does nothing more, so it is not passed on.
                if (c != 0x9c) out.execute(c);
                return;
        }
    }
    switch (state_) {
        case st::ground:
            if (c < 0x20)
                out.execute(c);
            else if (c != 0x7f)
                out.print(c);
            return;
        case st::escape:
            // A C0 control inside an escape or CSI sequence acts at once and the sequence goes on:
            // ESC [ 3 LF 1 m runs the line feed, then still delivers parameter 31.
            if (c < 0x20) return out.execute(c);
            if (c >= 0x20 && c <= 0x2f) {
                inter_[0] = char(c);
                interCount_ = 1;
                state_ = st::escapeInter;
                return;
            }
            if (c == '[') {
                state_ = st::csiEntry;
                return;
            }
            if (c == ']') {
                osc_.clear();
                state_ = st::oscString;
                return;
            }
            if (c == 'P') {
                state_ = st::dcsEntry;
                return;
            }
            if (c == 'X' || c == '^' || c == '_') {
                state_ = st::sosString;
                return;
            }
            if (c >= 0x30 && c <= 0x7e) {
                state_ = st::ground;
                out.esc({}, char(c));
                return;
            }
            if (c == 0x7f) return;
            state_ = st::ground;  // anything else ends the sequence
            return;
        case st::escapeInter:
            if (c < 0x20) return out.execute(c);
            if (c >= 0x20 && c <= 0x2f) {
                // A third intermediate marks the sequence as dropped, yet reading continues to the
                // final byte so that the tail is not printed as text.
                if (interCount_ < 2)
                    inter_[interCount_++] = char(c);
                else
                    overflow_ = true;
                return;
            }
            if (c >= 0x30 && c <= 0x7e) {
                state_ = st::ground;
                if (!overflow_) out.esc(std::string_view(inter_, size_t(interCount_)), char(c));
                return;
            }
            if (c == 0x7f) return;
            state_ = st::ground;
            return;
        case st::csiEntry:
        case st::csiParam:
            if (c < 0x20) return out.execute(c);
            if (c == 0x7f) return;
            if ((c >= '0' && c <= '9') || c == ';' || c == ':') {
                param(c);
                state_ = st::csiParam;
                return;
            }
            if (c >= 0x3c && c <= 0x3f) {
                // A leader counts only right after CSI: "? 25 h" passes '?' on, while "25 ? h" is
                // skipped up to its final byte.
                if (state_ == st::csiEntry) {
                    leader_ = char(c);
                    state_ = st::csiParam;
                } else {
                    state_ = st::csiIgnore;
                }
                return;
            }
            [[fallthrough]];
        case st::csiInter:
            if (c < 0x20) return out.execute(c);
            if (c == 0x7f) return;
            if (c >= 0x20 && c <= 0x2f) {
                if (interCount_ < 2)
                    inter_[interCount_++] = char(c);
                else
                    overflow_ = true;
                state_ = st::csiInter;
                return;
            }
            if (c >= 0x40 && c <= 0x7e) {
                state_ = st::ground;
                if (!overflow_)
                    out.csi(leader_, std::string_view(inter_, size_t(interCount_)), params_,
                            char(c));
                return;
            }
            state_ = c < 0xa0 ? st::csiIgnore : st::ground;  // parameter bytes out of place
            return;
        case st::csiIgnore:
            if (c < 0x20) return out.execute(c);
            if (c >= 0x40 && c <= 0x7e) state_ = st::ground;
            if (c >= 0xa0) state_ = st::ground;
            return;
        case st::oscString:
            if (c == 0x07) {
                endOsc(true, out);
                state_ = st::ground;
                return;
            }
            if (c < 0x20) return;  // other controls are ignored inside the string
            // The size is tested before appending, so a character goes in whole and the string may
            // pass the limit by up to three bytes.
            if (osc_.size() < parserMaxString) {
                if (c < 0x80) {
                    osc_ += char(c);
                } else {
                    char buf[4];
                    size_t n = 0;
                    if (c < 0x800) {
                        buf[n++] = char(0xc0 | (c >> 6));
                    } else if (c < 0x10000) {
                        buf[n++] = char(0xe0 | (c >> 12));
                        buf[n++] = char(0x80 | ((c >> 6) & 0x3f));
                    } else {
                        buf[n++] = char(0xf0 | (c >> 18));
                        buf[n++] = char(0x80 | ((c >> 12) & 0x3f));
                        buf[n++] = char(0x80 | ((c >> 6) & 0x3f));
                    }
                    if (c >= 0x800) {
                    } else {
                    }
                    buf[n++] = char(0x80 | (c & 0x3f));
                    osc_.append(buf, n);
                }
            }
            return;
        case st::dcsEntry:
        case st::dcsParam:
        case st::dcsInter:
            // The DCS header is followed just to find where the body begins; nothing in it is
            // collected.
            if (c < 0x20 || c == 0x7f) return;
            if (c >= 0x40 && c <= 0x7e) {
                state_ = st::dcsPass;
                return;
            }
            if (c >= 0x20 && c <= 0x2f) {
                state_ = st::dcsInter;
                return;
            }
            if (state_ == st::dcsInter) state_ = st::dcsIgnore;
            return;
        case st::dcsPass:
        case st::dcsIgnore:
        case st::sosString:
            return;  // skipped up to ST (ESC \ or U+009C), CAN or SUB
    }
}
