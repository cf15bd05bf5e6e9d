// A wake-up one thread gives another that waits on a socket: a descriptor
// that becomes readable when signalled, so that one wait covers both
// (so_wait_link). Signals before the wait are kept; several count as one.
#pragma once

#include <cstdint>

struct wake_t {
    int fd = -1;
};

// Creates the wake-up. 0, or the system error code.
int32_t wake_create(wake_t& w);
// Signals it. Any thread; never blocks.
void wake_signal(wake_t& w);
// Takes every signal given so far (the waiter, after it woke).
void wake_consume(wake_t& w);
// Releases it; harmless when repeated or never created.
void wake_destroy(wake_t& w);
