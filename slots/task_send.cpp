// The hand-off of one message to a receiving slot, and that slot's writer.
//
// The send lock (ev_send_done) is held only for moments, never while anyone
// waits on a receiver's socket:
//  - A hand-off that finds the writer idle sends the frame itself, without
//    waiting. If the socket took all of it, that is the end: the writer is
//    never woken. What the socket did not take goes into the collecting
//    buffer and the writer is woken for it.
//  - While the writer is busy, further frames are appended to the
//    collecting buffer (p_send_next) as long as they fit; the writer takes
//    the whole buffer over once its current send has returned and sends it
//    in one call, while the next frames collect in the buffer it has just
//    sent from.
//  - A hand-off waits only when the collecting buffer has no room for its
//    frame, until the writer takes it over. So a receiver that cannot take
//    data slows whoever relays to it once its buffer is full, only the
//    writer ever blocks on a receiver's socket, and the memory stays the
//    slot's two send buffers.
// Everything for one receiver passes through the lock in one order, so
// each sender's messages, pongs and close frames reach it in the order they
// were handed over, each once.
#include <cstring>

#include "platform/console_error.h"
#include "slots/hub.h"
#include "slots/task.h"
#include "ws/ws_control.h"
#include "ws/ws_frame.h"
#include "ws/ws_utf8.h"

namespace {

const char* const SEND_CALL_TEXT = "!! send_packet() !! work_w() !! send(so, p_send, size_send, SO_SEND_FLAGS)";

// What a hand-off sends.
enum class frame_kind : uint8_t {
    data,   // a relayed message: as it is, or framed for a WebSocket receiver
    pong,   // the answer to this connection's ping
    close,  // this connection's close frame
};

// One frame as up to three pieces: header (or a whole control frame),
// payload, draft-76 end byte. The payload is never copied to build it.
struct frame_parts {
    so_piece piece[3];
    uint32_t count = 0;
    uint32_t size = 0;
    uint8_t head[WS_CONTROL_FRAME_MAX + 4];

    void add(const void* data, uint32_t n) {
        if (n == 0)
            return;
        piece[count++] = {data, n};
        size += n;
    }
    // Copies the bytes from `skip` on to `out`.
    void copy_to(uint8_t* out, uint32_t skip) const {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t n = piece[i].size;
            if (skip >= n) {
                skip -= n;
                continue;
            }
            std::memcpy(out, static_cast<const uint8_t*>(piece[i].data) + skip, n - skip);
            out += n - skip;
            skip = 0;
        }
    }
};

const uint8_t DRAFT76_END = 0xFF;

bool lock_send(G_TASK& slot) {
    if (!slot.ev_send_done.exists.load())
        return false;
    event_wait(slot.ev_send_done);
    return slot.ev_send_done.exists.load();
}

void unlock_send(G_TASK& slot) {
    if (slot.ev_send_done.exists.load())
        event_set(slot.ev_send_done);
}

void wake_room_waiter(G_TASK& slot) {
    if (slot.room_waiters != 0)
        event_set(slot.ev_send_room);
}

// Called with the lock held: gives it back and waits until the writer has
// taken the collected bytes over or gone idle, then takes it again. False
// (lock not held) when the slot's events are gone.
bool wait_room(G_TASK& slot) {
    ++slot.room_waiters;
    unlock_send(slot);
    if (!slot.ev_send_room.exists.load())
        return false;
    event_wait(slot.ev_send_room);
    if (!slot.ev_send_room.exists.load() || !lock_send(slot))
        return false;
    --slot.room_waiters;
    return true;
}

// Marks connection `id` failed, with the lock held: the next hand-offs
// report it, nothing more is sent to it, and its reader ends it.
void note_failure(G_TASK& slot, uint32_t id, int32_t error) {
    slot.send_error = error;
    slot.send_result = -1;
    slot.fail_conn = id;
    if (slot.next_conn == id) {
        slot.size_next = 0;
        slot.next_flush = 0;
    }
    slot.ws.tls.abort(id);
}

// Size of the data frame that carries `length` bytes to this receiver.
uint32_t data_frame_size(const G_TASK& slot, bool ws_on, uint32_t version, uint32_t length) {
    if (!ws_on)
        return length < slot.size_send_max ? length : slot.size_send_max;
    return ws_frame_size(version, length);
}

// Sends one frame to the slot's peer: at once when the writer is idle,
// else through the collecting buffer. True when it was sent or taken for
// sending.
bool hand_off(G_TASK& slot, frame_kind kind, const uint8_t* message, uint32_t length, uint16_t code) {
    // Without a writer nobody would send what is left over: nothing is
    // handed over, and the relaying reader never blocks on this slot.
    if (!slot.write)
        return false;
    if (!lock_send(slot))
        return false;
    bool waited = false;
    bool result = false;
    for (;;) {
        // A failed send is reported by every later hand-off until the
        // slot's next connection; a failure of an earlier connection is not
        // this one's. Only a failure with a real error code is printed; a
        // send the connection refused because it was ending carries none.
        if (slot.send_result.load() == -1 && slot.fail_conn == slot.ws.tls.latest_id()) {
            int32_t e = slot.send_error.load();
            if (e != 0 && !sock_err_peer_gone(e))
                print_error(static_cast<uint32_t>(e), SEND_CALL_TEXT);
            break;
        }

        const uint32_t id = slot.ws.tls.current_id();
        const bool ws_on = slot.ws.ws_on.load() != 0;
        // A WebSocket connection is sent nothing after its close frame.
        const bool closed = ws_on && slot.ws.close_sent.load() != 0;
        // An empty message is a message to a WebSocket peer; a byte stream
        // cannot carry one.
        const bool wanted = kind == frame_kind::data ? length != 0 || ws_on : ws_on;
        if (!wanted || closed || !slot.joined.load() || id == 0)
            break;

        // The frame's size first: building a data frame advances the
        // receiver's UTF-8 state, so it is built only once it will be sent.
        frame_parts f;
        const uint32_t version = slot.ws.version.load();
        uint32_t size = 0;
        if (kind == frame_kind::data) {
            size = data_frame_size(slot, ws_on, version, length);
        } else if (kind == frame_kind::pong) {
            size = ws_pong_frame(version, message, length, f.head, sizeof(f.head));
        } else {
            size = ws_close_frame(version, code, f.head, sizeof(f.head));
        }
        if (size == 0 || size > slot.size_send_max)
            break;

        // Bytes collected for an ended connection are dropped.
        if (slot.send_busy && slot.size_next != 0 && slot.next_conn != id) {
            slot.size_next = 0;
            slot.next_flush = 0;
        }
        if (slot.send_busy && slot.size_send_max - slot.size_next < size) {
            if (!wait_room(slot))
                return false;
            waited = true;
            continue;
        }

        if (kind == frame_kind::data) {
            if (!ws_on) {
                f.add(message, size);
            } else {
                f.add(f.head, ws_frame_head(slot.ws, message, length, f.head));
                f.add(message, length);
                if (version < 13)
                    f.add(&DRAFT76_END, 1);
            }
        } else {
            f.add(f.head, size);
            if (kind == frame_kind::close)
                slot.ws.close_sent = 1;
        }
        result = true;

        if (slot.send_busy) {
            f.copy_to(slot.p_send_next + slot.size_next, 0);
            slot.size_next += f.size;
            slot.next_conn = id;
            break;
        }

        // The writer is idle: this thread sends, without waiting. A session
        // encrypts each piece as records of their own, so a TLS frame is
        // put together in the idle collecting buffer first.
        const bool tls = slot.ws.tls.ssl.load() != nullptr;
        if (f.count > 1 && tls) {
            f.copy_to(slot.p_send_next, 0);
            const uint32_t n = f.size;
            f.count = 0;
            f.size = 0;
            f.add(slot.p_send_next, n);
        }
        uint32_t taken = 0;
        sock_set_last_error(0);
        const g_tls_t::now_result r = slot.ws.tls.send_now(f.piece, f.count, id, &taken);
        if (r == g_tls_t::now_result::failed) {
            note_failure(slot, id, sock_last_error());
            result = false;
        } else if (r == g_tls_t::now_result::dropped) {
            result = false;
        } else if (r == g_tls_t::now_result::rest) {
            // The writer sends the rest: the bytes the socket did not take,
            // or (TLS) the session output still waiting.
            if (tls) {
                slot.next_flush = 1;
            } else {
                f.copy_to(slot.p_send_next, taken);
                slot.size_next = f.size - taken;
            }
            slot.next_conn = id;
            slot.send_busy = 1;
            event_set(slot.ev_send_ready);
        }
        break;
    }
    if (waited)
        wake_room_waiter(slot);
    unlock_send(slot);
    return result;
}

// Sends what was collected, buffer after buffer, until nothing is left;
// then the writer is idle again. False when the slot's events are gone.
bool serve_collected(G_TASK& slot) {
    bool sent = false;
    int32_t n = 0;
    int32_t error = 0;
    uint32_t id = 0;
    for (;;) {
        if (!lock_send(slot))
            return false;
        // A session failure without a socket error (a fatal alert already
        // ended it) has no code to print; the connection ends all the same.
        if (sent && n < 0)
            note_failure(slot, id, error);
        if (slot.size_next == 0 && !slot.next_flush) {
            slot.send_busy = 0;
            wake_room_waiter(slot);
            unlock_send(slot);
            return true;
        }
        id = slot.next_conn;
        slot.p_send = slot.p_send_next;
        slot.size_send = slot.size_next;
        slot.send_conn = id;
        slot.p_send_next = slot.send_flip ? slot.p_send_base : slot.p_send_base + slot.size_send_max;
        slot.send_flip = 1 - slot.send_flip;
        slot.size_next = 0;
        slot.next_flush = 0;
        // Nothing more reaches a connection whose send failed.
        const bool failed = slot.send_result.load() == -1 && slot.fail_conn == id;
        wake_room_waiter(slot);
        unlock_send(slot);

        // The code a failure reports is this send's, never an earlier one's.
        sock_set_last_error(0);
        n = failed ? 0 : slot.ws.tls.send(slot.p_send, slot.size_send.load(), id);
        error = n < 0 ? sock_last_error() : 0;
        sent = true;
    }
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

bool take_send_lock_idle(G_TASK& slot) {
    if (!lock_send(slot))
        return false;
    bool waited = false;
    while (slot.send_busy) {
        if (!wait_room(slot))
            return false;
        waited = true;
    }
    if (waited)
        wake_room_waiter(slot);
    return true;
}

bool take_send_lock(G_TASK& slot) {
    return lock_send(slot);
}

void give_send_lock(G_TASK& slot) {
    unlock_send(slot);
}

void wait_send_done(G_TASK& slot) {
    if (!slot.write)
        return;
    if (take_send_lock_idle(slot))
        give_send_lock(slot);
}

int32_t work_w(G_TASK& slot) {
    for (;;) {
        if (!slot.ev_send_ready.exists.load())
            return -1;
        int32_t r = event_wait(slot.ev_send_ready);
        if (!slot.ev_send_ready.exists.load() || r != 0)
            return -1;
        if (!serve_collected(slot))
            return -1;
    }
}
