// Content of every byte the bench sends, fixed in advance so that each
// receiver can check every byte it gets without any message from the sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

constexpr int kMaxPeers = 32;
// Largest message and largest single read; the pattern buffers extend one
// period by this much so a compare or a send never wraps.
constexpr size_t kMaxChunk = 65536;
constexpr size_t kPatternPeriod = 65521;

class Patterns {
public:
    Patterns();

    // Raw stream of sender s at stream offset pos, valid for kMaxChunk bytes.
    // Every byte of sender s lies in [8s, 8s + 7], so a receiver can tell from
    // the value alone which sender a byte came from, whatever the hub merged
    // or cut; the low three bits follow a fixed pseudo-random sequence.
    const uint8_t* raw(int s, uint64_t pos) const { return raw_[s].data() + pos % kPatternPeriod; }

    // Filler of the WebSocket payload with sequence number seq from sender s,
    // valid for kMaxChunk bytes.
    const uint8_t* filler(int s, uint64_t seq) const {
        return fill_.data() + (uint64_t(s) * 977u + seq * 131u) % kPatternPeriod;
    }

private:
    std::vector<uint8_t> raw_[kMaxPeers];
    std::vector<uint8_t> fill_;
};

// Number of leading bytes in which a and b agree, at most n.
size_t common_prefix(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace bench
