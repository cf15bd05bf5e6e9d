// What a TLS peer's session sends of its own: its closing alert, and what
// it wrote while decrypting.
#include "slots/task.h"

bool send_tls_close(G_TASK& slot, bool wait_idle) {
    if (!slot.write)
        return false;
    // With the writer idle and the send lock held, nothing is in flight to
    // this peer and nothing can start: the alert follows the last message
    // whole. Waiting for the writer happens with the lock given back.
    if (wait_idle ? !take_send_lock_idle(slot) : !take_send_lock(slot))
        return false;
    bool handed = false;
    const uint32_t id = slot.ws.tls.current_id();
    if (!slot.sender.writer_busy() && id != 0 && slot.joined.load()) {
        // Under the lock the alert is only sent as far as the socket takes
        // it at once; the writer sends the rest, so nobody waits on this
        // peer's socket while holding its lock.
        switch (slot.ws.tls.close_notify_now(id)) {
        case g_tls_t::now_result::all:
            handed = true;
            break;
        case g_tls_t::now_result::rest:
            slot.sender.hand_to_writer(id, true);
            handed = true;
            break;
        case g_tls_t::now_result::dropped:
        case g_tls_t::now_result::failed:
            break;
        }
    }
    give_send_lock(slot);
    return handed;
}

void send_tls_output(G_TASK& slot) {
    if (!slot.write || !take_send_lock(slot))
        return;
    const uint32_t id = slot.ws.tls.current_id();
    if (id != 0 && slot.joined.load()) {
        if (slot.sender.writer_busy()) {
            slot.sender.flush_behind_writer(id);
        } else {
            uint32_t taken = 0;
            // No pieces: only the session's pending output, without waiting.
            if (slot.ws.tls.send_now(nullptr, 0, id, &taken) == g_tls_t::now_result::rest)
                slot.sender.hand_to_writer(id, true);
        }
    }
    give_send_lock(slot);
}
