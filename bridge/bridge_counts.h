// What the bridge moved and what it could not hand on, for the stats line.
// Written by the hub reader and the NATS delivery thread, read by the stats
// thread: relaxed atomics, each count on its own.
#pragma once

#include <atomic>
#include <cstdint>

struct bridge_counts {
    std::atomic<uint64_t> hub_to_nats{0};   // published (or buffered by the library while reconnecting)
    std::atomic<uint64_t> nats_to_hub{0};   // sent to the hub
    std::atomic<uint64_t> lost_to_nats{0};  // the library refused them: reconnect buffer full
    std::atomic<uint64_t> lost_to_hub{0};   // arrived while the hub link was down, or its send failed
    std::atomic<uint64_t> slow_dropped{0};
    std::atomic<uint64_t> lost_in_transit{
        0};  // skipped in another bridge's sequence numbers  // dropped by the library, the hub holding the bridge up
};
