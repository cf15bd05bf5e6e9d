// The hand-off of one message to a receiving slot, and that slot's writer.
//
// ev_send_done is a lock with two holders in turn: send_packet takes it and
// fills the next send buffer; the writer gives it back once that buffer has
// been sent. So each receiver has at most one message in flight, and a
// receiver that cannot take data holds up whoever relays to it.
#include <cstring>

#include "app/console_error.h"
#include "slots/task.h"
#include "ws/ws_frame.h"

namespace {

const char* const SEND_CALL_TEXT = "!! send_packet() !! work_w() !! send(so, p_send, size_send, SO_SEND_FLAGS)";

void give_back(G_TASK& slot) {
    if (slot.ev_send_done.exists.load())
        event_set(slot.ev_send_done);
}

}  // namespace

namespace {

// Room a WebSocket frame needs in a send buffer besides its payload: the
// frame is built 10 bytes into the buffer.
constexpr uint32_t WS_FRAME_ROOM = 10;

bool hand_off(G_TASK& slot, const uint8_t* message, uint32_t length);

}  // namespace

// A message larger than one frame can carry in a send buffer (a raw peer's
// full receive) reaches a WebSocket receiver as two frames, one after the
// other, instead of not at all; any other receiver gets it in one piece.
bool send_packet(G_TASK& slot, const uint8_t* message, uint32_t length) {
    const uint32_t frame_max = slot.size_send_max > WS_FRAME_ROOM ? slot.size_send_max - WS_FRAME_ROOM : 0;
    if (slot.ws.ws_on.load() && frame_max != 0 && length > frame_max) {
        bool first = hand_off(slot, message, frame_max);
        bool rest = hand_off(slot, message + frame_max, length - frame_max);
        return first || rest;
    }
    return hand_off(slot, message, length);
}

namespace {

bool hand_off(G_TASK& slot, const uint8_t* message, uint32_t length) {
    // Without a writer nobody would give the lock back: nothing is handed
    // over, and the relaying reader never blocks on this slot.
    if (!slot.write)
        return false;

    if (slot.ev_send_done.exists.load())
        event_wait(slot.ev_send_done);

    // A failed send is reported by every later hand-off until the slot's
    // next connection; a failure of an earlier connection is not this one's.
    if (slot.send_result.load() == -1 && slot.send_conn == slot.ws.tls.latest_id()) {
        give_back(slot);
        int32_t e = slot.send_error.load();
        if (!sock_err_peer_gone(e))
            print_error(static_cast<uint32_t>(e), SEND_CALL_TEXT);
        return false;
    }

    uint32_t id = slot.ws.tls.current_id();
    if (length != 0 && slot.joined.load() && id != 0) {
        uint8_t* start;
        uint32_t size = length;
        if (slot.ws.ws_on) {
            start = ws_encrypt(slot.ws, slot.p_send_next, message, slot.size_send_max, &size);
        } else {
            if (size > slot.size_send_max)
                size = slot.size_send_max;
            std::memcpy(slot.p_send_next, message, size);
            start = slot.p_send_next;
        }
        slot.p_send = start;
        slot.size_send = size;
        slot.send_conn = id;
        if (start && size) {
            // The buffers switch before the writer is woken: once it has
            // sent, the next holder of the lock reads them.
            slot.p_send_next = slot.send_flip ? slot.p_send_base : slot.p_send_base + slot.size_send_max;
            slot.send_flip = 1 - slot.send_flip;
            event_set(slot.ev_send_ready);
            return true;
        }
    }
    give_back(slot);
    return false;
}

}  // namespace

int32_t work_w(G_TASK& slot) {
    for (;;) {
        if (!slot.ev_send_ready.exists.load())
            return -1;
        int32_t r = event_wait(slot.ev_send_ready);
        if (!slot.ev_send_ready.exists.load() || r != 0)
            return -1;

        uint32_t id = slot.send_conn;
        int32_t n = slot.ws.tls.send(slot.p_send, slot.size_send.load(), id);
        if (n == -1) {
            slot.send_error = sock_last_error();
            slot.send_result = -1;
            slot.ws.tls.abort(id);
        } else {
            slot.send_result = n;
        }
        give_back(slot);
    }
}
