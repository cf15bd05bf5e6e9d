/*
 * Builds one repeating table per sender and a shared filler table from a fixed seed, so each run
 * yields the same bytes; common_prefix finds where two buffers first differ.
 */
#include "bench/bench_pattern.h"

#include <cstring>

namespace bench {

namespace {
uint32_t next_random(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}
}  // namespace

Patterns::Patterns() {
    const size_t len = kPatternPeriod + kMaxChunk;
    std::vector<uint8_t> low(kPatternPeriod);
    uint32_t x = 0x9e3779b9u;
    for (auto& b : low)
        b = uint8_t(next_random(x) & 7u);
    for (int s = 0; s < kMaxPeers; ++s) {
        raw_[s].resize(len);
        // 8 * s leaves the low three bits to the random part; the last sender, 31, reaches at most
        // 248 + 7 = 255, which still fits a byte.
        for (size_t k = 0; k < len; ++k)
            raw_[s][k] = uint8_t(8 * s + low[k % kPatternPeriod]);
    }
    fill_.resize(len);
    for (size_t k = 0; k < kPatternPeriod; ++k)
        fill_[k] = uint8_t(next_random(x) >> 11);
    // Must run upwards: the tail is 15 bytes longer than one period, so its end copies bytes this
    // loop wrote.
    for (size_t k = kPatternPeriod; k < len; ++k)
        fill_[k] = fill_[k - kPatternPeriod];
}

size_t common_prefix(const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    while (i + 8 <= n) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        // If byte 3 differs first, the lowest set bit of d lies in 24..31, and dividing by 8 gives
        // 3.
        if (uint64_t d = x ^ y)
            return i + (__builtin_ctzll(d) >> 3);  // little-endian: lowest byte first
        i += 8;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

}  // namespace bench
