// Lists of trusted addresses from the built-in settings (the proxies whose
// PROXY header or X-Forwarded-For is believed, the scrapers /metrics
// answers): IPv4 and IPv6 addresses and CIDR prefixes, parsed once at start,
// matched without allocation or lock.
#pragma once

#include <cstdint>

#include "platform/net_addr.h"

constexpr uint32_t TRUST_LIST_MAX = 32;

struct trust_list {
    struct entry {
        uint8_t ip[16];  // the 16-byte form; an IPv4 entry as ::ffff:a.b.c.d
        uint8_t bits;    // prefix length over the 16 bytes (IPv4 /n: 96 + n)
    };
    entry e[TRUST_LIST_MAX] = {};
    uint32_t count = 0;
};

// Parses the comma list `list` ("127.0.0.1,10.0.0.0/8,fd00::/8"; blanks
// around items ignored; null or empty: no entry) into `*out`. An IPv4 item
// matches its address also when seen through a dual-stack socket. Bits below
// the prefix length of an item are ignored. Returns 0, or -1 when an item is
// no address or prefix (a host name, a prefix length past 32 or 128, more
// than TRUST_LIST_MAX items): the item is then copied into `bad` (cut to
// `bad_capacity`, NUL-terminated) and `*out` is left empty.
int32_t trust_list_parse(const char* list, trust_list* out, char* bad, uint32_t bad_capacity);

// True when `a` lies within one of the entries.
bool trust_list_has(const trust_list& t, const net_addr& a);
