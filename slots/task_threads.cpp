// Slot threads: start, the reader and writer entries, the worker loop and
// the process-level thread.
#include <cstdio>

#include "platform/console_error.h"
#include "platform/interlocked.h"
#include "platform/process.h"
#include "slots/hub.h"
#include "slots/task.h"
#include "slots/task_accept.h"
#include "slots/task_relay.h"

void G_TASK::start() {
    ws.tls.set_handshake_buffer(pRAM, g_hub.packet_length_r);
    running = 1;
    event_create(ev_wake_r, false);
    int32_t code = thread_create(thread_r, g_hub.thread_stack_size, bootstrap_r, this);
    if (write && thread_r.exists.load()) {
        event_create(ev_wake_w, false);
        code = thread_create(thread_w, g_hub.thread_stack_size, bootstrap_w, this);
    }
    if (!thread_r.exists.load() || (write && !thread_w.exists.load())) {
        print_error(static_cast<uint32_t>(code), "CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)");
        process_exit_now(code);
    }
}

// The slot threads relay in batches: a reader woken by its peer's write
// does not preempt the writing process, so on a busy core it comes to the
// socket with more bytes waiting and relays them in fewer receives and
// sends; on an idle core it runs at once, so a lone message is not held
// back (see thread_set_batch).
uint32_t bootstrap_r(void* p) {
    thread_set_batch();
    G_TASK& slot = *static_cast<G_TASK*>(p);
    if (slot.ev_wake_r.exists.load()) {
        int32_t r = event_wait(slot.ev_wake_r);
        if (slot.ev_wake_r.exists.load() && r == 0) {
            if (g_hub.listen)
                accept_loop(slot);
            else
                work(slot, slot.ev_wake_r, task_role::reader);
        }
    }
    slot.running = 0;
    slot.sender.close_events();
    event_close(slot.ev_wake_w);
    slot.ws.tls.close();
    thread_wait_ended(slot.thread_w);
    thread_mark_ended(slot.thread_r);
    return 0;
}

uint32_t bootstrap_w(void* p) {
    thread_set_batch();
    G_TASK& slot = *static_cast<G_TASK*>(p);
    if (g_hub.listen) {
        work(slot, slot.ev_wake_w, task_role::writer);
    } else if (slot.ev_wake_w.exists.load()) {
        int32_t r = event_wait(slot.ev_wake_w);
        if (slot.ev_wake_w.exists.load() && r == 0)
            work(slot, slot.ev_wake_w, task_role::writer);
    }
    slot.running = 0;
    event_close(slot.ev_wake_r);
    slot.ws.tls.close();
    thread_mark_ended(slot.thread_w);
    return 0;
}

int32_t work(G_TASK& slot, g_event_t& wake, task_role role) {
    if (!slot.running.load())
        return 0;
    // A writer that has been woken serves the hand-off whatever became of
    // the connection meanwhile: a message handed off before the connection
    // ended holds the send lock until the writer has dropped it.
    bool woken = false;
    for (;;) {
        bool serve = role == task_role::writer ? slot.connected.load() || woken
                                               : slot.connected.load() && slot.ws.tls.socket() != SOCK_NONE;
        if (serve) {
            if (role == task_role::reader) {
                int32_t n = interlocked_increment(active_count);
                if (slot.loud)
                    std::printf(":: client_%02u.working  active %02u  %s\n", slot.index, n,
                                slot.ws.tls.is_tls() ? "TLS" : "RAW");
                work_r(slot);
                slot.ws.tls.close();
                n = interlocked_decrement(active_count);
                if (slot.loud)
                    std::printf(":: client_%02u.fin  active %02u\n", slot.index, n);
            } else {
                work_w(slot);
            }
            slot.connected = 0;
            if (stopping.load())
                return 0;
        } else {
            if (!wake.exists.load())
                return -1;
            int32_t r = event_wait(wake);
            if (!wake.exists.load() || r != 0)
                return -1;
            woken = true;
        }
        if (!slot.running.load())
            return 0;
    }
}

uint32_t bootstrap_p(void* p) {
    G_TASK& first = *static_cast<G_TASK*>(p);
    for (;;) {
        // The wait result replaces this value only if the event exists both before and after the
        // wait. A successful wake merely rechecks `running` and waits again.
        int32_t r = EVENT_ABSENT;
        if (ev_wake_p.exists.load()) {
            int32_t w = event_wait(ev_wake_p);
            if (ev_wake_p.exists.load())
                r = w;
        }
        if (r != 0 || !first.running.load())
            break;
    }
    thread_mark_ended(thread_p);
    return 0;
}

void start_bootstrap_p(G_TASK* first_slot) {
    event_create(ev_wake_p, false);
    int32_t code = thread_create(thread_p, g_hub.thread_stack_size, bootstrap_p, first_slot);
    if (code != 0) {
        print_error(static_cast<uint32_t>(code), "CreateThread(NULL, 0, bootstrap_p, this, 0, NULL)");
        process_exit_now(code);
    }
}
