/*
 * Walks UTF-16 text unit by unit, joins surrogate pairs into code points and appends each one's
 * UTF-8 bytes. A sequence goes in whole or not at all, and room for the terminator is checked
 * last.
 */
#include "tls/tls_utf16.h"

namespace {

bool is_high_surrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// UTF-8 bytes of one code point; returns how many (1 to 4).
uint32_t encode(uint32_t c, uint8_t (&seq)[4]) {
    if (c < 0x80) {
        seq[0] = static_cast<uint8_t>(c);
        return 1;
    }
    if (c < 0x800) {
        seq[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        seq[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        seq[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
        seq[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        seq[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 3;
    }
    seq[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
    seq[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
    seq[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    seq[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace

uint32_t utf16_to_utf8(char* out, uint32_t capacity, const char16_t* in) {
    if (out == nullptr || in == nullptr || capacity == 0)
        return 0;

    uint32_t pos = 0;  // invariant at the top of the loop: pos < capacity
    for (uint32_t i = 0;; ++i) {
        uint32_t u = in[i];
        if (u == 0)
            break;
        if (is_low_surrogate(u))
            continue;

        uint32_t c = u;
        if (is_high_surrogate(u)) {
            // Reading one unit ahead stays inside the text: u is not the terminator, so in[i + 1]
            // is at worst the terminator itself.
            uint32_t v = in[i + 1];
            if (v == 0)
                break;
            // D83D DE00: 0x3D << 10 is 0xF400, plus 0x10000 gives 0x1F400; the low half 0x200
            // makes it U+1F600.
            c = 0x10000 + ((u & 0x3FF) << 10);
            if (is_low_surrogate(v)) {
                c |= v & 0x3FF;
                ++i;
            }
        }

        uint8_t seq[4];
        uint32_t k = encode(c, seq);
        // pos < capacity holds here, so the subtraction cannot wrap and out[pos] is a valid place
        // for the terminator.
        if (k > capacity - pos) {
            out[pos] = 0;
            return 0;
        }
        for (uint32_t j = 0; j < k; ++j)
            out[pos++] = static_cast<char>(seq[j]);
        // A full buffer has no byte left for the terminator, so the last one is given up: "abcd"
        // with capacity 4 leaves "abc" and returns 0.
        if (pos == capacity) {
            out[pos - 1] = 0;
            return 0;
        }
    }
    out[pos] = 0;
    return pos;
}
