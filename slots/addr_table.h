// How many joined or joining peers each address holds: a fixed table of
// one entry per slot, keyed by the 16-byte form of the address (an IPv4
// address in its ::ffff:a.b.c.d mapped form). No allocation, no lock: the
// caller guards it.
#pragma once

#include <cstdint>

constexpr uint32_t ADDR_TABLE_CAPACITY = 32;  // one entry per slot at most

struct addr_key {
    uint8_t b[16];
};

// The mapped form ::ffff:a.b.c.d of an IPv4 address in network order.
addr_key addr_key_from_ipv4(uint32_t addr_be);
// The key of an address in its 16-byte form (an IPv4 peer already mapped,
// whichever socket family it came in on).
addr_key addr_key_from_bytes(const uint8_t (&ip)[16]);

struct addr_table {
    struct entry {
        addr_key key;
        uint32_t count;  // 0: the entry is free
    };
    entry e[ADDR_TABLE_CAPACITY] = {};

    // Counts one more peer of `key` unless it already holds `limit` (0: no
    // limit). True when counted; the caller gives it back with release.
    // Never fails for want of room: there are never more peers than slots.
    bool take(const addr_key& key, uint32_t limit);
    // Gives back one peer counted by take.
    void release(const addr_key& key);
    // Peers counted for `key` now.
    uint32_t count(const addr_key& key) const;
};
