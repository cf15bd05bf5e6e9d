/*
 * Counts peers per address by linear search over a fixed array, where a zero count marks a free
 * entry whatever key it still holds. Each successful take needs one release, or the address stays
 * charged against its limit.
 */
#include "slots/addr_table.h"

#include <cstring>

namespace {

bool same(const addr_key& a, const addr_key& b) {
    return std::memcmp(a.b, b.b, sizeof(a.b)) == 0;
}

}  // namespace

addr_key addr_key_from_ipv4(uint32_t addr_be) {
    addr_key k{};
    k.b[10] = 0xFF;
    k.b[11] = 0xFF;
    std::memcpy(k.b + 12, &addr_be, 4);
    return k;
}

addr_key addr_key_from_bytes(const uint8_t (&ip)[16]) {
    addr_key k{};
    std::memcpy(k.b, ip, sizeof(k.b));
    return k;
}

bool addr_table::take(const addr_key& key, uint32_t limit) {
    entry* free_entry = nullptr;
    for (entry& x : e) {
        if (x.count != 0 && same(x.key, key)) {
            if (limit != 0 && x.count >= limit)
                return false;
            ++x.count;
            return true;
        }
        // The scan goes on past a free entry because the key may sit further along; using the free
        // one early would split its count in two.
        if (x.count == 0 && free_entry == nullptr)
            free_entry = &x;
    }
    if (free_entry == nullptr)
        return false;
    free_entry->key = key;
    free_entry->count = 1;
    return true;
}

void addr_table::release(const addr_key& key) {
    for (entry& x : e) {
        if (x.count != 0 && same(x.key, key)) {
            --x.count;
            return;
        }
    }
}

uint32_t addr_table::count(const addr_key& key) const {
    for (const entry& x : e) {
        if (x.count != 0 && same(x.key, key))
            return x.count;
    }
    return 0;
}
