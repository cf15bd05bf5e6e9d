#include "ws/ws_utf8.h"

#include <cstring>

namespace {

constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
constexpr uint64_t LOW_BITS = 0x0101010101010101ull;

bool is_continuation(uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// Continuation bytes a lead byte needs and the range its first one must lie
// in (the narrower ranges rule out overlong forms, surrogates and code
// points above U+10FFFF). False for bytes that never lead a character.
bool lead_rule(uint8_t b, uint32_t& need, uint8_t& lo, uint8_t& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
    } else {
        return false;
    }
    return true;
}

utf8_class fail(int32_t& pending, uint32_t& start) {
    pending = -1;
    start = 0;
    return utf8_class::invalid;
}

}  // namespace

utf8_class utf8_check(const uint8_t* s, uint32_t n, int32_t& pending, uint32_t& start) {
    if (pending < 0)
        return utf8_class::invalid;
    const uint32_t owed = pending > 3 ? 3u : static_cast<uint32_t>(pending);
    bool edge = false;

    uint32_t i = 0;
    while (i < n && i <= 3 && is_continuation(s[i]))
        ++i;
    if (i > 0) {
        if (i > owed)
            return fail(pending, start);
        if (i == n) {
            // Every byte is owed; the rest may still follow.
            pending = static_cast<int32_t>(owed - i);
            return utf8_class::edge;
        }
        // With a known history the open character must be finished here.
        if (i < owed && start == 0)
            return fail(pending, start);
        edge = true;
    }
    start = 0;

    while (i < n) {
        // ASCII runs eight bytes at a time; a zero byte fails.
        while (n - i >= 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if ((w & HIGH_BITS) != 0)
                break;
            if (((w - LOW_BITS) & ~w & HIGH_BITS) != 0)
                return fail(pending, start);
            i += 8;
        }
        if (i == n)
            break;
        const uint8_t b = s[i];
        if (b < 0x80) {
            if (b == 0)
                return fail(pending, start);
            ++i;
            continue;
        }
        uint32_t need;
        uint8_t lo, hi;
        if (!lead_rule(b, need, lo, hi))
            return fail(pending, start);
        for (uint32_t k = 1; k <= need; ++k) {
            if (i + k == n) {
                // Cut at the end: the bytes present are a valid beginning.
                pending = static_cast<int32_t>(need - (k - 1));
                return utf8_class::edge;
            }
            const uint8_t c = s[i + k];
            if (k == 1 ? (c < lo || c > hi) : !is_continuation(c))
                return fail(pending, start);
        }
        i += need + 1;
    }
    pending = 0;
    return edge ? utf8_class::edge : utf8_class::text;
}

uint32_t utf8_cut_tail(const uint8_t* s, uint32_t n) {
    // Step back over at most three continuation bytes to the byte that
    // leads them.
    uint32_t k = 1;
    while (k <= 3 && k <= n && is_continuation(s[n - k]))
        ++k;
    if (k > 3 || k > n)
        return 0;
    uint32_t need;
    uint8_t lo, hi;
    if (!lead_rule(s[n - k], need, lo, hi))
        return 0;
    const uint32_t have = k - 1;
    if (have >= need)
        return 0;
    if (have >= 1 && (s[n - k + 1] < lo || s[n - k + 1] > hi))
        return 0;
    return k;
}

uint32_t utf8_split_point(const uint8_t* s, uint32_t n, uint32_t max) {
    if (max == 0 || max >= n)
        return max;
    uint32_t at = max;
    while (at > 0 && max - at < 3 && is_continuation(s[at]))
        --at;
    if (at == 0 || is_continuation(s[at]))
        return max;
    // s[at] leads the character that `max` would cut; keep it whole when it
    // is one.
    uint32_t need;
    uint8_t lo, hi;
    if (lead_rule(s[at], need, lo, hi) && at + need >= max && utf8_cut_tail(s + at, max - at) != 0)
        return at;
    return max;
}

bool utf8_scan_feed(utf8_scan& st, const uint8_t* s, uint32_t n) {
    uint32_t i = 0;
    for (;;) {
        // The rest of an open character.
        for (; st.need != 0; --st.need, ++i) {
            if (i == n)
                return true;
            const uint8_t c = s[i];
            if (c < st.lo || c > st.hi)
                return false;
            st.lo = 0x80;
            st.hi = 0xBF;
        }
        // ASCII, eight bytes at a time where it can.
        while (i < n && s[i] < 0x80) {
            if (n - i >= 8) {
                uint64_t w;
                std::memcpy(&w, s + i, 8);
                if ((w & HIGH_BITS) == 0) {
                    i += 8;
                    continue;
                }
            }
            ++i;
        }
        if (i == n)
            return true;
        uint32_t need;
        if (!lead_rule(s[i], need, st.lo, st.hi))
            return false;
        ++i;
        // A whole character here is checked in one go; one cut by the end
        // of the piece is left to the loop above.
        if (n - i >= need) {
            if (s[i] < st.lo || s[i] > st.hi)
                return false;
            for (uint32_t k = 1; k < need; ++k) {
                if (!is_continuation(s[i + k]))
                    return false;
            }
            i += need;
            st.lo = 0x80;
            st.hi = 0xBF;
            continue;
        }
        st.need = static_cast<uint8_t>(need);
    }
}

bool utf8_valid(const uint8_t* s, uint32_t n) {
    utf8_scan st;
    return utf8_scan_feed(st, s, n) && utf8_scan_complete(st);
}
