/*
 * Reports the failed condition and its place on standard error, then aborts the process.
 */
#include "platform/debug_assert.h"

#include <cstdio>
#include <cstdlib>

void relay_assert_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "!! assertion failed: %s (%s:%d)\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}
