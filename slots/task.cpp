// The slot record: construction and the ordered teardown.
#include "slots/task.h"

#include <cstdio>

#include "slots/hub.h"

namespace {
uint32_t task_counter = 0;
}

G_TASK::G_TASK() {
    index = task_counter++;
}

G_TASK::~G_TASK() {
    --task_counter;
    running = 0;
    joined = 0;
    write = 0;
    pRAM = nullptr;

    if (index == 0 && ev_wake_p.exists.load())
        event_close(ev_wake_p);

    ws.tls.close();

    event_close(ev_wake_r);
    event_close(ev_wake_w);
    sender.close_events();

    // A thread still serving a connection cannot be ended by force here:
    // its socket is shut down and its events are closed above, so it
    // returns by itself and is waited for like an idle one.
    if (thread_r.exists.load()) {
        if (connected.load()) {
            std::printf(":: server_terminate_r(%2u)\n", index);
        } else {
            sock_t l = so_listen.exchange(SOCK_NONE);
            if (l != SOCK_NONE) {
                so_shutdown_both(l);
                so_close(l);
            }
        }
        thread_join(thread_r);
    }
    if (thread_w.exists.load()) {
        if (connected.load())
            std::printf(":: server_terminate_w(%2u)\n", index);
        thread_join(thread_w);
    }
}
