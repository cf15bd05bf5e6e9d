// What one slot counts for /metrics. Each counter lives on the slot whose
// thread writes it: the relaying reader counts what its own peer sent and
// what it handed to the other slots, the accepting reader its own
// connection's fate. The scrape sums every slot's counters; nothing on the
// relay path takes a lock or touches another slot's counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "ws/ws_http_metrics.h"

struct alignas(64) slot_counters {
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> refused[REFUSED_COUNT] = {};
    std::atomic<uint64_t> received_messages{0};
    std::atomic<uint64_t> received_bytes{0};
    std::atomic<uint64_t> delivered_messages{0};
    std::atomic<uint64_t> delivered_bytes{0};
    std::atomic<uint64_t> cut[CUT_COUNT] = {};
    std::atomic<uint64_t> tls_ok{0};
    std::atomic<uint64_t> tls_failed{0};
};

// Adds to a counter only the calling thread writes: a plain load and store,
// no locked instruction; a scrape reads a value that is whole.
inline void count_own(std::atomic<uint64_t>& c, uint64_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Adds to a counter more than one thread may write (rare events).
inline void count_shared(std::atomic<uint64_t>& c, uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
}
