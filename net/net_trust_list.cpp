/*
 * Turns a comma list into 16-byte prefixes and tests addresses against them. Parsing fills a local
 * list and hands it over only when no item was refused; matching just reads the result, whole
 * bytes first, then the leftover bits.
 */
#include "net/net_trust_list.h"

#include <cstdio>
#include <cstring>

#include "ws/ws_comma_list.h"

namespace {

// Parses one item [a, a + n) into `*e`; false when it is none.
bool parse_item(const char* a, uint32_t n, trust_list::entry* e) {
    char text[64];
    if (n >= sizeof text)
        return false;
    std::memcpy(text, a, n);
    text[n] = 0;
    char* slash = std::strchr(text, '/');
    uint32_t bits = 0;
    bool prefixed = false;
    if (slash != nullptr) {
        *slash = 0;
        const char* d = slash + 1;
        if (*d == 0 || std::strlen(d) > 3)
            return false;
        for (; *d; ++d) {
            if (*d < '0' || *d > '9')
                return false;
            bits = bits * 10 + static_cast<uint32_t>(*d - '0');
        }
        prefixed = true;
    }
    net_addr addr;
    if (!net_addr_parse(text, 0, &addr))
        return false;
    // A dotted IPv4 item counts its prefix over the last four bytes.
    const bool v4 = addr.v6 == 0;
    const uint32_t width = v4 ? 32 : 128;
    if (!prefixed)
        bits = width;
    if (bits > width)
        return false;
    std::memcpy(e->ip, addr.ip, sizeof e->ip);
    e->bits = static_cast<uint8_t>(v4 ? 96 + bits : bits);
    return true;
}

bool within(const trust_list::entry& e, const uint8_t (&ip)[16]) {
    const uint32_t whole = e.bits / 8;
    if (std::memcmp(e.ip, ip, whole) != 0)
        return false;
    const uint32_t rest = e.bits % 8;
    // For a 128-bit prefix whole is 16, so returning here avoids reading past the array.
    if (rest == 0)
        return true;
    // An IPv4 /12 is stored as 108: 13 whole bytes, rest 4, mask 0xF0.
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (e.ip[whole] & mask) == (ip[whole] & mask);
}

}  // namespace

int32_t trust_list_parse(const char* list, trust_list* out, char* bad, uint32_t bad_capacity) {
    trust_list t;
    const bool failed = any_list_item(list, [&](const char* a, uint32_t n) {
        // The count is tested first, since in a full list t.e[t.count] lies past the array.
        if (t.count < TRUST_LIST_MAX && parse_item(a, n, &t.e[t.count])) {
            ++t.count;
            return false;
        }
        // The item is a slice of the list, so n bounds the copy.
        if (bad != nullptr && bad_capacity != 0)
            std::snprintf(bad, bad_capacity, "%.*s", static_cast<int>(n), a);
        return true;
    });
    *out = failed ? trust_list{} : t;
    return failed ? -1 : 0;
}

bool trust_list_has(const trust_list& t, const net_addr& a) {
    for (uint32_t i = 0; i < t.count; ++i) {
        if (within(t.e[i], a.ip))
            return true;
    }
    return false;
}
