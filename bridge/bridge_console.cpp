/*
 * Formats a line into a stack buffer, cut at 1023 bytes, then prints and flushes it under one
 * lock.
 */
#include "bridge/bridge_console.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex console_lock;
}

void bridge_say(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(console_lock);
    std::fprintf(stdout, ":: %s\n", line);
    std::fflush(stdout);
}
