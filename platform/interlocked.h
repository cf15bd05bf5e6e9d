// 32-bit interlocked counters: each operation returns what the Win32 call of
// the same name returns.
#pragma once

#include <atomic>
#include <cstdint>

inline int32_t interlocked_increment(std::atomic<int32_t>& v) {
    return v.fetch_add(1) + 1;
}
inline int32_t interlocked_decrement(std::atomic<int32_t>& v) {
    return v.fetch_sub(1) - 1;
}
inline int32_t interlocked_exchange_add(std::atomic<int32_t>& v, int32_t d) {
    return v.fetch_add(d);
}
inline int32_t interlocked_exchange(std::atomic<int32_t>& v, int32_t x) {
    return v.exchange(x);
}
