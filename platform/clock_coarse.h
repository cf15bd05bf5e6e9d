// A cheap monotonic clock for decisions measured in seconds: read on every
// receive of a WebSocket peer, so it must cost no system call. Its steps
// are the kernel's tick (a few milliseconds); it never goes backwards.
#pragma once

#include <cstdint>

// Milliseconds since an arbitrary start, in steps of the kernel's tick.
uint64_t clock_coarse_ms();
