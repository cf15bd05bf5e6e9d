// Fuzz support: a plain UTF-8 validator written from RFC 3629's definition
// (decode each code point, then judge it), kept apart from the one under test.
#pragma once

#include <cstddef>
#include <cstdint>

enum class utf8_ref { valid, cut_at_end, invalid };

// Decodes one sequence at s[0..n). Returns its length, 0 when it is invalid,
// or -1 when it is a valid beginning cut by the end of the input.
inline int utf8_ref_sequence(const uint8_t* s, size_t n) {
    const uint8_t b = s[0];
    if (b == 0)
        return 0;  // never sent as text
    if (b < 0x80)
        return 1;
    int len;
    uint32_t cp;
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    int have = 1;
    for (; have < len && static_cast<size_t>(have) < n; ++have) {
        if ((s[have] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[have] & 0x3F);
    }
    const uint32_t min = len == 2 ? 0x80 : (len == 3 ? 0x800 : 0x10000);
    if (have < len) {
        // Cut: valid when some continuation bytes complete it into a scalar
        // value of its length, i.e. the range of completions meets
        // [min, U+D7FF] or [U+E000, U+10FFFF].
        const int missing = 6 * (len - have);
        const uint32_t lo = cp << missing;
        const uint32_t hi = lo + ((1u << missing) - 1);
        const bool meets_low = lo <= 0xD7FF && hi >= min;
        const bool meets_high = lo <= 0x10FFFF && hi >= 0xE000 && hi >= min;
        return (meets_low || meets_high) ? -1 : 0;
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

inline utf8_ref utf8_ref_check(const uint8_t* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const int r = utf8_ref_sequence(s + i, n - i);
        if (r == 0)
            return utf8_ref::invalid;
        if (r < 0)
            return utf8_ref::cut_at_end;
        i += static_cast<size_t>(r);
    }
    return utf8_ref::valid;
}
