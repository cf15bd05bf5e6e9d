// The closing alert of a TLS peer, sent when the hub stops.
#include "slots/task.h"

bool send_tls_close(G_TASK& slot) {
    if (!slot.write)
        return false;
    // With the writer idle and the send lock held, nothing is in flight to
    // this peer and nothing can start: the alert follows the last message
    // whole.
    if (!take_send_lock_idle(slot))
        return false;
    uint32_t id = slot.ws.tls.current_id();
    int32_t n = id != 0 && slot.joined.load() ? slot.ws.tls.send_close_notify(id) : 0;
    give_send_lock(slot);
    return n > 0;
}
