// Auto-reset events with an exists flag.
//
// An event is one futex word: 0 not signalled, 1 signalled, 2 closed.
// Setting it wakes one waiter, or leaves it signalled until the next wait;
// the wake system call is made only when a thread is waiting. Closing it
// clears `exists` and wakes every waiter; each waiter re-checks `exists`
// after its wait returns. A closed event may still be waited on or set
// safely: the record lives as long as its owner.
#pragma once

#include <atomic>
#include <cstdint>

struct g_event_t {
    std::atomic<int32_t> state{0};
    std::atomic<int32_t> waiters{0};
    std::atomic<uint8_t> exists{0};

    // True while the event holds a signal nobody has taken.
    bool signalled() const { return state.load() == 1; }
};

// The code a set or wait on an absent event reports.
constexpr int32_t EVENT_ABSENT = 111;

// Creates the event (signalled or not) and sets its exists flag.
bool event_create(g_event_t& ev, bool signalled);
// Releases one waiter or leaves the event signalled. 0, or EVENT_ABSENT.
int32_t event_set(g_event_t& ev);
// Blocks until the event is signalled (and takes the signal) or closed.
// 0 in both cases: the caller re-checks `exists`. EVENT_ABSENT when the
// event did not exist on entry.
int32_t event_wait(g_event_t& ev);
// Clears exists, signals once and wakes every waiter. Harmless when repeated.
void event_close(g_event_t& ev);
