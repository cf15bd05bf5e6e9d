#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/wake.h"

int32_t wake_create(wake_t& w) {
    w.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return w.fd < 0 ? errno : 0;
}

void wake_signal(wake_t& w) {
    const uint64_t one = 1;
    // Only a counter at its maximum refuses, and that one wakes anyway.
    ssize_t r = ::write(w.fd, &one, sizeof(one));
    (void)r;
}

void wake_consume(wake_t& w) {
    uint64_t count;
    ssize_t r = ::read(w.fd, &count, sizeof(count));
    (void)r;
}

void wake_destroy(wake_t& w) {
    if (w.fd >= 0)
        ::close(w.fd);
    w.fd = -1;
}
