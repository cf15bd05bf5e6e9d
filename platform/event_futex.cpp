#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "platform/event.h"

namespace {

constexpr int32_t CLEAR = 0;
constexpr int32_t SIGNALLED = 1;
constexpr int32_t CLOSED = 2;

void futex_wait(std::atomic<int32_t>& word, int32_t expected) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<int32_t>& word, int32_t count) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace

bool event_create(g_event_t& ev, bool signalled) {
    ev.state.store(signalled ? SIGNALLED : CLEAR);
    ev.exists.store(1);
    return true;
}

int32_t event_set(g_event_t& ev) {
    if (!ev.exists.load())
        return EVENT_ABSENT;
    int32_t expected = CLEAR;
    // A closed event stays closed; a signalled one keeps its one signal.
    if (ev.state.compare_exchange_strong(expected, SIGNALLED) && ev.waiters.load() > 0)
        futex_wake(ev.state, 1);
    return 0;
}

int32_t event_wait(g_event_t& ev) {
    if (!ev.exists.load())
        return EVENT_ABSENT;
    for (;;) {
        int32_t s = ev.state.load();
        if (s == CLOSED || !ev.exists.load())
            return 0;
        if (s == SIGNALLED) {
            if (ev.state.compare_exchange_weak(s, CLEAR))
                return 0;
            continue;
        }
        // Announce the wait before sleeping: a setter that signals after
        // this sees the waiter and wakes it; one that signalled before
        // changed the word, and the futex call returns at once.
        ev.waiters.fetch_add(1);
        futex_wait(ev.state, CLEAR);
        ev.waiters.fetch_sub(1);
    }
}

void event_close(g_event_t& ev) {
    if (!ev.exists.exchange(0))
        return;
    ev.state.store(CLOSED);
    futex_wake(ev.state, INT_MAX);
}
