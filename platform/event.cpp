#include "platform/event.h"

bool event_create(g_event_t& ev, bool signalled) {
    std::lock_guard<std::mutex> g(ev.m);
    ev.signalled = signalled;
    ev.exists.store(1);
    return true;
}

int32_t event_set(g_event_t& ev) {
    if (!ev.exists.load())
        return EVENT_ABSENT;
    {
        std::lock_guard<std::mutex> g(ev.m);
        ev.signalled = true;
    }
    ev.cv.notify_one();
    return 0;
}

int32_t event_wait(g_event_t& ev) {
    std::unique_lock<std::mutex> g(ev.m);
    if (!ev.exists.load())
        return EVENT_ABSENT;
    ev.cv.wait(g, [&] { return ev.signalled || !ev.exists.load(); });
    // A closed event wakes every waiter and keeps waking them: the signal
    // is taken only while the event still exists.
    if (ev.exists.load())
        ev.signalled = false;
    return 0;
}

void event_close(g_event_t& ev) {
    {
        std::lock_guard<std::mutex> g(ev.m);
        if (!ev.exists.load())
            return;
        ev.exists.store(0);
        ev.signalled = true;
    }
    ev.cv.notify_all();
}
