// The hand-off of one message to a receiving slot, and that slot's writer.
//
// ev_send_done is a lock with two holders in turn: send_packet takes it and
// fills the next send buffer; the writer gives it back once that buffer has
// been sent. So each receiver has at most one message in flight, and a
// receiver that cannot take data holds up whoever relays to it.
#include <cstring>

#include "platform/console_error.h"
#include "slots/hub.h"
#include "slots/task.h"
#include "ws/ws_control.h"
#include "ws/ws_frame.h"
#include "ws/ws_utf8.h"

namespace {

const char* const SEND_CALL_TEXT = "!! send_packet() !! work_w() !! send(so, p_send, size_send, SO_SEND_FLAGS)";

void give_back(G_TASK& slot) {
    if (slot.ev_send_done.exists.load())
        event_set(slot.ev_send_done);
}

}  // namespace

namespace {

// What a hand-off puts into the send buffer.
enum class frame_kind : uint8_t {
    data,   // a relayed message: copied, or framed for a WebSocket receiver
    pong,   // the answer to this connection's ping
    close,  // this connection's close frame
};

// Hands one frame to the slot's writer: takes the send-buffer lock, builds
// the frame in the next send buffer and wakes the writer, which gives the
// lock back once it has sent. True when the writer got it.
bool hand_off(G_TASK& slot, frame_kind kind, const uint8_t* message, uint32_t length, uint16_t code) {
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
    const bool ws_on = slot.ws.ws_on.load() != 0;
    // A WebSocket connection is sent nothing after its close frame.
    const bool closed = ws_on && slot.ws.close_sent.load() != 0;
    const bool wanted = kind == frame_kind::data ? length != 0 : ws_on;
    if (wanted && !closed && slot.joined.load() && id != 0) {
        uint8_t* start = slot.p_send_next;
        uint32_t size = length;
        const uint32_t version = slot.ws.version.load();
        switch (kind) {
        case frame_kind::data:
            if (ws_on) {
                start = ws_encrypt(slot.ws, slot.p_send_next, message, slot.size_send_max, &size);
            } else {
                if (size > slot.size_send_max)
                    size = slot.size_send_max;
                std::memcpy(slot.p_send_next, message, size);
            }
            break;
        case frame_kind::pong:
            size = ws_pong_frame(version, message, length, slot.p_send_next, slot.size_send_max);
            break;
        case frame_kind::close:
            size = ws_close_frame(version, code, slot.p_send_next, slot.size_send_max);
            if (size != 0)
                slot.ws.close_sent = 1;
            break;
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

// A WebSocket receiver gets each message as one frame when it fits one send
// buffer with the header it needs. A longer one (a raw peer's full receive)
// goes out as consecutive frames cut at character boundaries, so text stays
// text; any other receiver gets it in one piece.
bool send_packet(G_TASK& slot, const uint8_t* message, uint32_t length) {
    // Once the hub is stopping, peers are sent their closing messages and
    // nothing after them.
    if (stop_requested.load())
        return false;
    if (slot.ws.ws_on.load()) {
        const uint32_t max = ws_payload_max(slot.ws.version.load(), slot.size_send_max);
        if (max != 0 && length > max) {
            bool any = false;
            while (length > max) {
                const uint32_t cut = utf8_split_point(message, length, max);
                any = hand_off(slot, frame_kind::data, message, cut, 0) || any;
                message += cut;
                length -= cut;
            }
            return hand_off(slot, frame_kind::data, message, length, 0) || any;
        }
    }
    return hand_off(slot, frame_kind::data, message, length, 0);
}

bool send_pong(G_TASK& slot, const uint8_t* payload, uint32_t length) {
    return hand_off(slot, frame_kind::pong, payload, length, 0);
}

bool send_ws_close(G_TASK& slot, uint16_t code) {
    return hand_off(slot, frame_kind::close, nullptr, 0, code);
}

void wait_send_done(G_TASK& slot) {
    if (!slot.write || !slot.ev_send_done.exists.load())
        return;
    if (event_wait(slot.ev_send_done) == 0)
        give_back(slot);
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
