// The closing alert of a TLS peer, sent when the hub stops.
#include "slots/task.h"

bool send_tls_close(G_TASK& slot) {
    if (!slot.write)
        return false;
    // Holding the send lock means no message is in flight to this peer and
    // none can start: the alert follows the last message whole.
    if (slot.ev_send_done.exists.load())
        event_wait(slot.ev_send_done);
    uint32_t id = slot.ws.tls.current_id();
    int32_t n = id != 0 && slot.joined.load() ? slot.ws.tls.send_close_notify(id) : 0;
    if (slot.ev_send_done.exists.load())
        event_set(slot.ev_send_done);
    return n > 0;
}
