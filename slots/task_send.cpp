// The hand-off of one message to a receiving slot, and that slot's writer.
//
// ev_send_done is a lock with two holders in turn: send_packet takes it and
// fills the next send buffer; the writer gives it back once that buffer has
// been sent. So each receiver has at most one message in flight, and a
// receiver that cannot take data holds up whoever relays to it.
#include <cstring>

#include "app/console_error.h"
#include "slots/hub.h"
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
    // Once the hub is stopping, peers are sent their closing messages and
    // nothing after them.
    if (stop_requested.load())
        return false;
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
    // Only a failure with a real error code is printed; a send the
    // connection refused because it was ending carries none.
    if (slot.send_result.load() == -1 && slot.send_conn == slot.ws.tls.latest_id()) {
        give_back(slot);
        int32_t e = slot.send_error.load();
        if (e != 0 && !sock_err_peer_gone(e))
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

// The minimal close frame hand-off: one close frame with `code` (draft-76:
// 0xFF 0x00) through the slot's writer, like any message.
bool send_ws_close(G_TASK& slot, uint16_t code) {
    if (!slot.write)
        return false;
    if (slot.ev_send_done.exists.load())
        event_wait(slot.ev_send_done);
    uint32_t id = slot.ws.tls.current_id();
    if (slot.joined.load() && slot.ws.ws_on.load() && id != 0) {
        uint8_t* f = slot.p_send_next;
        uint32_t size;
        if (slot.ws.version.load() >= 13) {
            f[0] = 0x88;
            f[1] = 2;
            f[2] = static_cast<uint8_t>(code >> 8);
            f[3] = static_cast<uint8_t>(code);
            size = 4;
        } else {
            f[0] = 0xFF;
            f[1] = 0x00;
            size = 2;
        }
        slot.p_send = f;
        slot.size_send = size;
        slot.send_conn = id;
        slot.p_send_next = slot.send_flip ? slot.p_send_base : slot.p_send_base + slot.size_send_max;
        slot.send_flip = 1 - slot.send_flip;
        event_set(slot.ev_send_ready);
        return true;
    }
    give_back(slot);
    return false;
}

int32_t work_w(G_TASK& slot) {
    for (;;) {
        if (!slot.ev_send_ready.exists.load())
            return -1;
        int32_t r = event_wait(slot.ev_send_ready);
        if (!slot.ev_send_ready.exists.load() || r != 0)
            return -1;

        uint32_t id = slot.send_conn;
        // The code a failure reports is this send's, never an earlier one's.
        sock_set_last_error(0);
        int32_t n = slot.ws.tls.send(slot.p_send, slot.size_send.load(), id);
        if (n < 0) {
            // A session failure without a socket error (a fatal alert
            // already ended it) has no code to print; the connection ends
            // all the same.
            slot.send_error = sock_last_error();
            slot.send_result = -1;
            slot.ws.tls.abort(id);
        } else {
            slot.send_result = n;
        }
        give_back(slot);
    }
}
