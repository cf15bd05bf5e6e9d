/*
 * Converts between the mask of peer kinds and its text form through one name table, whose order is
 * also the print order.
 */
#include "slots/hub_kinds.h"

#include <cstring>

#include "ws/ws_comma_list.h"

namespace {

struct kind_name {
    const char* name;
    uint8_t bit;
};
constexpr kind_name NAMES[] = {{"RAW", KIND_RAW}, {"TLS", KIND_TLS}, {"WS", KIND_WS}, {"WSS", KIND_WSS}};

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The kind named by the `n` bytes at `p`, or 0.
uint8_t bit_of(const char* p, uint32_t n) {
    for (const kind_name& k : NAMES) {
        // Without this check the item W would match WS, since the loop below compares only `n`
        // bytes.
        if (std::strlen(k.name) != n)
            continue;
        uint32_t i = 0;
        while (i < n && upper(p[i]) == k.name[i])
            ++i;
        if (i == n)
            return k.bit;
    }
    return 0;
}

}  // namespace

int32_t kinds_parse(const char* list, uint8_t* mask) {
    uint8_t m = 0;
    // Stops at the first item that names no kind.
    const bool unknown = any_list_item(list, [&](const char* item, uint32_t n) {
        const uint8_t bit = bit_of(item, n);
        // raw,wss gives 1 | 8 = 9; a repeated item changes nothing.
        m |= bit;
        return bit == 0;
    });
    if (unknown)
        return -1;
    *mask = m != 0 ? m : KIND_ALL;
    return 0;
}

uint8_t kind_of(bool tls, bool ws) {
    return tls ? (ws ? KIND_WSS : KIND_TLS) : (ws ? KIND_WS : KIND_RAW);
}

void kinds_text(uint8_t mask, char sep, char* out, uint32_t capacity) {
    uint32_t o = 0;
    out[0] = 0;
    for (const kind_name& k : NAMES) {
        if ((mask & k.bit) == 0)
            continue;
        const uint32_t n = static_cast<uint32_t>(std::strlen(k.name));
        // Keeps room for a separator and the final NUL: at WSS the full list needs 10 + 3 + 2 = 15
        // bytes. A name that does not fit ends the list instead of being cut.
        if (o + n + 2 > capacity)
            break;
        if (o != 0)
            out[o++] = sep;
        std::memcpy(out + o, k.name, n);
        o += n;
        out[o] = 0;
    }
}
