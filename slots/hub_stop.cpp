#include "slots/hub_stop.h"

#include "platform/process.h"
#include "platform/thread.h"
#include "slots/hub.h"
#include "slots/task.h"

namespace {

// WebSocket status "going away".
constexpr uint16_t WS_GOING_AWAY = 1001;
// How often the stop looks whether every peer has gone.
constexpr uint32_t STOP_POLL_MS = 10;

// One closing message per slot, each on a thread of its own: a peer that
// reads nothing holds up only its own notice, which the end of the bound
// releases by closing its connection.
g_thread_t notifiers[32];

uint32_t notify(void* p) {
    G_TASK& slot = *static_cast<G_TASK*>(p);
    if (slot.ws.ws_on.load())
        send_ws_close(slot, WS_GOING_AWAY);
    else
        send_tls_close(slot);
    thread_mark_ended(notifiers[slot.index]);
    return 0;
}

void close_listener() {
    sock_t l = so_listen.exchange(SOCK_NONE);
    if (l != SOCK_NONE) {
        so_shutdown_both(l);
        so_close(l);
    }
}

}  // namespace

void hub_stop(uint32_t bound_ms) {
    const uint64_t deadline = process_monotonic_ms() + bound_ms;
    stop_requested = 1;
    stopping = 1;
    // Readers waiting in accept return at once.
    close_listener();

    G_TASK* tasks = g_hub.tasks;
    const uint32_t count = g_hub.connections;
    for (uint32_t i = 0; i < count && tasks != nullptr; ++i) {
        G_TASK& slot = tasks[i];
        if (!slot.connected.load())
            continue;
        bool speaks_close = slot.joined.load() && (slot.ws.ws_on.load() || slot.ws.tls.is_tls());
        if (!speaks_close || !slot.write || thread_create(notifiers[i], g_hub.thread_stack_size, notify, &slot) != 0)
            slot.ws.tls.close();
    }

    // The peers answer a close by closing their side; their readers then
    // end the connections.
    while (active_count.load() > 0 && process_monotonic_ms() < deadline)
        thread_sleep_ms(STOP_POLL_MS);

    // What is left is closed: a peer that reads nothing, one that never
    // answers, a connection accepted in the very moment of the stop. A TLS
    // peer whose writer is idle is sent its closing alert first, as far as
    // its socket takes it at once.
    for (uint32_t i = 0; i < count && tasks != nullptr; ++i) {
        if (tasks[i].connected.load() && tasks[i].ws.tls.is_tls())
            send_tls_close(tasks[i], false);
        tasks[i].ws.tls.close();
    }
    for (uint32_t i = 0; i < count; ++i)
        thread_join(notifiers[i]);
}
