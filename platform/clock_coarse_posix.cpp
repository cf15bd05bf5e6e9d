#include "platform/clock_coarse.h"

#include <time.h>

uint64_t clock_coarse_ms() {
    // Served from the vDSO without entering the kernel.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
