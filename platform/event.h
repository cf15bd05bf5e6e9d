// Auto-reset events with an exists flag.
//
// An event is a mutex, a condition variable and a `signalled` flag. Setting
// it wakes one waiter, or leaves it signalled until the next wait. Closing it
// clears `exists` and wakes every waiter; each waiter re-checks `exists`
// after its wait returns. The mutex and condition variable live as long as
// the record, so a closed event may still be waited on or set safely.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct g_event_t {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    std::atomic<uint8_t> exists{0};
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
