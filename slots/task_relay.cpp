// The relay loop: receive into the slot's buffer, unwrap WebSocket frames in
// place (ws_step_frames), offer the messages of each receive together to every
// other joined slot.
#include "slots/task_relay.h"

#include <cstdio>
#include <cstring>

#include "platform/console_error.h"
#include "slots/held_tails.h"
#include "slots/hub.h"
#include "slots/task.h"
#include "slots/task_keepalive.h"
#include "ws/ws_control.h"
#include "ws/ws_frame.h"
#include "ws/ws_frame_step.h"
#include "ws/ws_utf8.h"

namespace {

// After a close the hub started, what the peer still sends (the rest of a
// refused message, its own close frame) is read and dropped for a moment,
// so the connection ends with its bytes read and the close frame is not
// lost to a reset. Bounded in reads and in time per read.
constexpr uint32_t LINGER_READS = 16;
constexpr uint32_t LINGER_READ_MS = 200;

// Messages taken out of one receive before they are offered: enough for a
// receive buffer of small messages; more leave in further offers.
constexpr uint32_t BATCH_MAX = 128;

// Offers messages to every other joined slot, in slot order; each slot
// gets all of them in one hand-off. Counts them on the sender's slot as
// received once and as delivered once per receiver that took them.
void offer(G_TASK& self, const relay_msg* msgs, uint32_t count, held_tails* hold = nullptr) {
    G_TASK* tasks = g_hub.tasks;
    uint32_t receivers = 0;
    for (uint32_t i = 0; i < g_hub.connections; ++i) {
        if (i == self.index || !tasks[i].joined.load(std::memory_order_acquire))
            continue;
        bool held = false;
        uint32_t id = 0;
        const bool reached = hold != nullptr && hold->more(i) ? send_batch(tasks[i], msgs, count, true, &held, &id)
                                                              : send_batch(tasks[i], msgs, count);
        if (hold != nullptr)
            hold->note(i, reached, held, id);
        if (reached)
            ++receivers;
    }
    uint64_t bytes = 0;
    for (uint32_t k = 0; k < count; ++k)
        bytes += msgs[k].length;
    slot_counters& c = self.counters;
    count_own(c.received_messages, count);
    count_own(c.received_bytes, bytes);
    if (receivers != 0) {
        count_own(c.delivered_messages, uint64_t{count} * receivers);
        count_own(c.delivered_bytes, bytes * receivers);
    }
}

// A held send saves one segment per receiver. With a single receiver that
// did not pay (measured: the receiver's acknowledgements push the held end
// out anyway, and the run got slower than sending at once), so a receive is
// relayed with `more` only while two receivers or more are in the relay.
bool two_receivers(const G_TASK& self) {
    uint32_t others = 0;
    for (uint32_t i = 0; i < g_hub.connections && others < 2; ++i)
        others += i != self.index && g_hub.tasks[i].joined.load(std::memory_order_relaxed) ? 1 : 0;
    return others >= 2;
}

void offer(G_TASK& self, const uint8_t* message, uint32_t length, held_tails* hold = nullptr) {
    const relay_msg m{message, length};
    offer(self, &m, 1, hold);
}

// What the frames of a slot's own peer ask for: the messages of one receive
// are gathered and go to the other slots together, once the receive is
// stepped through or before their bytes move; pings are answered through
// the slot's own writer.
class relay_sink final : public ws_step_sink {
public:
    relay_sink(G_TASK& self, held_tails& hold) : self_(self), hold_(hold) {}
    void message(const uint8_t* data, uint32_t n, ws_msg_kind kind) override {
        if (count_ == BATCH_MAX)
            flush();
        batch_[count_++] = {data, n, kind};
    }
    void ping(const uint8_t* payload, uint32_t n) override { send_pong(self_, payload, n); }
    void moving() override { flush(); }
    // Offers what was gathered.
    void flush() {
        if (count_ != 0)
            offer(self_, batch_, count_, &hold_);
        count_ = 0;
    }

private:
    G_TASK& self_;
    held_tails& hold_;
    relay_msg batch_[BATCH_MAX];
    uint32_t count_ = 0;
};

// Reads and drops what the peer still sends, briefly (see LINGER_READS).
void linger(G_TASK& self) {
    g_tls_t& tls = self.ws.tls;
    tls.set_recv_timeout(LINGER_READ_MS);
    for (uint32_t i = 0; i < LINGER_READS; ++i) {
        if (tls.recv(self.pRAM, g_hub.packet_length_r - 1) <= 0)
            break;
    }
}

// A secure WebSocket's closing handshake ends with the TLS closing alert,
// sent after the close frames and before the caller closes the socket.
void end_tls(G_TASK& self) {
    if (self.ws.tls.is_tls() && send_tls_close(self))
        wait_send_done(self);
}

// Ends a WebSocket connection with a close frame sent before the caller
// closes it: the answer to the peer's close, or the hub's own 1009 / 1002 /
// 1007. A close frame the hub sent already (stopping) is not repeated.
void end_ws(G_TASK& self, ws_step_end how, uint16_t reply) {
    uint16_t code = reply;
    if (how == ws_step_end::too_big)
        code = WS_CLOSE_TOO_BIG;
    else if (how == ws_step_end::protocol)
        code = WS_CLOSE_PROTOCOL;
    else if (how == ws_step_end::bad_utf8)
        code = WS_CLOSE_INVALID_DATA;
    else if (how != ws_step_end::peer_close)
        return;
    if (how == ws_step_end::too_big) {
        std::printf("\n!! ws(%u)  close 1009: message too big\n", self.index);
        count_own(self.counters.cut[CUT_TOO_BIG]);
    } else if (how == ws_step_end::protocol) {
        std::printf("\n!! ws(%u)  close 1002: protocol error\n", self.index);
        count_own(self.counters.cut[CUT_PROTOCOL_ERROR]);
    } else if (how == ws_step_end::bad_utf8) {
        std::printf("\n!! ws(%u)  close 1007: invalid UTF-8\n", self.index);
        count_own(self.counters.cut[CUT_INVALID_UTF8]);
    }
    if (send_ws_close(self, code)) {
        wait_send_done(self);
        if (how != ws_step_end::peer_close)
            linger(self);
    }
    end_tls(self);
}

}  // namespace

int32_t work_r(G_TASK& self, uint32_t received) {
    g_tls_t& tls = self.ws.tls;
    const uint32_t room = g_hub.packet_length_r - 1;
    // Raw: the start of a character cut by a receive that filled the buffer.
    uint32_t carried = 0;
    ws_step_state st;
    held_tails hold;
    relay_sink sink(self, hold);
    // The largest message that reaches every WebSocket receiver in one frame.
    const uint32_t message_max = ws_payload_max(WS_VERSION_RFC6455, g_hub.packet_length_r);
    ws_keepalive keepalive;
    keepalive_start(self, keepalive);
    // What the last receive asked for; 0 for bytes taken before the loop.
    uint32_t asked = received != 0 ? 0 : room;
    int32_t n = received != 0 ? static_cast<int32_t>(received) : tls.recv(self.pRAM, room);
    for (;;) {
        if (n <= 0) {
            // An RFC 6455 peer's receive waits one keepalive interval.
            if (n < 0 && keepalive.interval_ms != 0 && sock_last_error_was_wait()) {
                if (!keepalive_silent(self, keepalive))
                    return 0;
                asked = room - carried;
                n = tls.recv(self.pRAM + carried, asked);
                continue;
            }
            break;
        }
        keepalive_heard(self, keepalive);
        // The session's own answer (to a key update request) leaves now,
        // not with whatever is sent to this peer next.
        if (tls.take_session_output())
            send_tls_output(self);
        hold.decide(tls, static_cast<uint32_t>(n), two_receivers(self) ? asked : 0);
        if (!self.ws.ws_on.load(std::memory_order_relaxed)) {
            // A receive that filled the whole buffer is cut off by its size,
            // not by the peer: the start of a character it ends inside waits
            // for the rest, so text stays text at every receiver.
            const uint32_t avail = static_cast<uint32_t>(n) + carried;
            const uint32_t keep = avail == room ? utf8_cut_tail(self.pRAM, avail) : 0;
            offer(self, self.pRAM, avail - keep, &hold);
            if (keep != 0)
                std::memmove(self.pRAM, self.pRAM + avail - keep, keep);
            carried = keep;
        } else {
            const ws_step_end how =
                ws_step_frames(self.ws, self.pRAM, room, message_max, st, static_cast<uint32_t>(n) + st.pending, sink);
            sink.flush();
            if (how == ws_step_end::broken) {
                std::printf("ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                            static_cast<unsigned long long>(st.broken_result),
                            static_cast<unsigned long long>(st.broken_avail));
            }
            if (how != ws_step_end::none) {
                hold.push_all();
                end_ws(self, how, st.reply);
                return 0;
            }
            carried = st.carried();
        }
        hold.end_receive();
        asked = room - carried;
        n = tls.recv(self.pRAM + carried, asked);
    }
    hold.push_all();
    // Bytes of a raw stream held back for a character that never came.
    if (carried != 0 && !self.ws.ws_on.load(std::memory_order_relaxed))
        offer(self, self.pRAM, carried);

    int32_t e = sock_last_error();
    if (e == 0)
        e = tls.err_recv.load();
    // A connection the hub itself closed while stopping has not failed.
    if (n == 0 || !self.running.load() || sock_err_peer_gone(e) || stop_requested.load())
        return 0;
    // The kernel cut a peer that answered no keepalive probe or left data
    // unacknowledged past the bound: it vanished.
    if (e == SOCK_ETIMEDOUT) {
        std::printf("\n!! tcp(%u)  cut: the peer stopped answering (keepalive or unacknowledged data)\n", self.index);
        count_own(self.counters.cut[CUT_KEEPALIVE]);
        return e;
    }
    if (e != 0) {
        std::printf("\n!! recv(%u)\n", self.index);
        print_error(static_cast<uint32_t>(e), "");
        return e;
    }
    int32_t t = tls.err_tls.load();
    if (t != 0)
        std::printf("\n!! recv(%u)  TLS error %i\n", self.index, t);
    return 0;
}
