// The relay loop: receive into the slot's buffer, unwrap WebSocket frames in
// place, offer every message to every other joined slot.
//
// Layout of the receive buffer pRAM on a WebSocket connection:
//   [0, collected)                 the fragments of an unfinished message,
//                                  gathered in order
//   [collected, collected+pending) the start of a frame not yet complete
//   behind them                    room for the next receive
// A message therefore never outgrows the buffer the slot already has.
#include "net/net_relay.h"

#include <cstdio>
#include <cstring>

#include "app/console_error.h"
#include "slots/hub.h"
#include "slots/task.h"
#include "ws/ws_control.h"
#include "ws/ws_frame.h"
#include "ws/ws_utf8.h"

namespace {

// After a close the hub started, what the peer still sends (the rest of a
// refused message, its own close frame) is read and dropped for a moment,
// so the connection ends with its bytes read and the close frame is not
// lost to a reset. Bounded in reads and in time per read.
constexpr uint32_t LINGER_READS = 16;
constexpr uint32_t LINGER_READ_MS = 200;

// How a WebSocket connection ends from inside the frame loop.
enum class ws_end : uint8_t {
    none,       // the connection goes on
    peer_close, // the peer sent a close frame
    protocol,   // a frame no peer may send: close 1002
    too_big,    // a message that cannot fit the buffer: close 1009
    broken,     // the decoder's result does not fit the bytes: end at once
};

struct ws_relay_state {
    uint32_t collected = 0;
    uint32_t pending = 0;
    uint16_t reply = WS_CLOSE_NORMAL; // the answer to the peer's close
};

// Offers one message to every other joined slot, in slot order.
void offer(G_TASK& self, const uint8_t* message, uint32_t length) {
    G_TASK* tasks = g_hub.tasks;
    for (uint32_t i = 0; i < g_hub.connections; ++i) {
        if (i != self.index && tasks[i].joined.load(std::memory_order_acquire))
            send_packet(tasks[i], message, length);
    }
}

// Steps through the `avail` bytes of frames at pRAM + collected: relays
// whole messages, gathers fragments, answers pings.
ws_end relay_frames(G_TASK& self, ws_relay_state& st, uint32_t avail) {
    g_ws_t& ws = self.ws;
    const uint32_t room = g_hub.packet_length_r - 1;
    // The largest message that reaches every WebSocket receiver in one frame.
    const uint32_t message_max = ws_payload_max(13, g_hub.packet_length_r);
    uint8_t* frame = self.pRAM + st.collected;
    for (;;) {
        uint8_t* payload = nullptr;
        const int32_t m = ws_decrypt(ws, frame, avail, &payload);
        if (ws.incomplete) {
            uint8_t* keep = self.pRAM + st.collected;
            if (frame != keep)
                std::memmove(keep, frame, avail);
            st.pending = avail;
            // A frame that can never fit behind what is kept is refused now
            // rather than after the buffer has filled.
            const uint64_t need = ws.frame_len != 0 ? ws.frame_len : uint64_t{avail} + 1;
            return st.collected + need > room ? ws_end::too_big : ws_end::none;
        }
        st.pending = 0;
        if (m < 0)
            return m == WS_END_TOO_BIG ? ws_end::too_big : ws_end::protocol;
        if (ws.frame_len > avail) {
            std::printf("ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                        static_cast<unsigned long long>(m), static_cast<unsigned long long>(avail));
            return ws_end::broken;
        }
        const uint32_t n = static_cast<uint32_t>(m);
        switch (ws.frame_op) {
        case WS_OP_PING:
            send_pong(self, payload, n);
            break;
        case WS_OP_PONG:
            break;
        case WS_OP_CLOSE:
            st.reply = ws_close_reply_code(payload, n);
            return ws_end::peer_close;
        default:
            if (ws.frame_op != WS_OP_CONTINUATION && ws.frame_fin) {
                // A whole message in one frame, relayed where it lies.
                if (n > message_max)
                    return ws_end::too_big;
                if (n != 0)
                    offer(self, payload, n);
            } else {
                // A fragment: its payload joins the ones before it, which
                // always lie below this frame.
                if (uint64_t{st.collected} + n > message_max)
                    return ws_end::too_big;
                std::memmove(self.pRAM + st.collected, payload, n);
                st.collected += n;
                if (ws.frame_fin) {
                    if (st.collected != 0)
                        offer(self, self.pRAM, st.collected);
                    st.collected = 0;
                }
            }
            break;
        }
        if (!ws.next_frame)
            return ws_end::none;
        frame += ws.frame_len;
        avail -= ws.frame_len;
    }
}

// Reads and drops what the peer still sends, briefly (see LINGER_READS).
void linger(G_TASK& self) {
    g_tls_t& tls = self.ws.tls;
    tls.set_recv_timeout(LINGER_READ_MS);
    for (uint32_t i = 0; i < LINGER_READS; ++i) {
        if (tls.recv(self.pRAM, g_hub.packet_length_r - 1) <= 0)
            break;
    }
}

// Ends a WebSocket connection with a close frame sent before the caller
// closes it: the answer to the peer's close, or the hub's own 1009 / 1002.
void end_ws(G_TASK& self, ws_end how, uint16_t reply) {
    uint16_t code = reply;
    if (how == ws_end::too_big)
        code = WS_CLOSE_TOO_BIG;
    else if (how == ws_end::protocol)
        code = WS_CLOSE_PROTOCOL;
    else if (how != ws_end::peer_close)
        return;
    if (code == WS_CLOSE_TOO_BIG)
        std::printf("\n!! ws(%u)  close 1009: message too big\n", self.index);
    else if (code == WS_CLOSE_PROTOCOL)
        std::printf("\n!! ws(%u)  close 1002: protocol error\n", self.index);
    if (!send_ws_close(self, code))
        return;
    wait_send_done(self);
    if (how != ws_end::peer_close)
        linger(self);
}

}  // namespace

int32_t work_r(G_TASK& self) {
    g_tls_t& tls = self.ws.tls;
    const uint32_t room = g_hub.packet_length_r - 1;
    // Raw: the start of a character cut by a receive that filled the buffer.
    uint32_t carried = 0;
    ws_relay_state st;
    int32_t n = tls.recv(self.pRAM, room);
    while (n > 0) {
        if (!self.ws.ws_on.load(std::memory_order_relaxed)) {
            // A receive that filled the whole buffer is cut off by its size,
            // not by the peer: the start of a character it ends inside waits
            // for the rest, so text stays text at every receiver.
            const uint32_t avail = static_cast<uint32_t>(n) + carried;
            const uint32_t keep = avail == room ? utf8_cut_tail(self.pRAM, avail) : 0;
            offer(self, self.pRAM, avail - keep);
            if (keep != 0)
                std::memmove(self.pRAM, self.pRAM + avail - keep, keep);
            carried = keep;
        } else {
            const ws_end how = relay_frames(self, st, static_cast<uint32_t>(n) + st.pending);
            if (how != ws_end::none) {
                end_ws(self, how, st.reply);
                return 0;
            }
            carried = st.collected + st.pending;
        }
        n = tls.recv(self.pRAM + carried, room - carried);
    }
    // Bytes of a raw stream held back for a character that never came.
    if (carried != 0 && !self.ws.ws_on.load(std::memory_order_relaxed))
        offer(self, self.pRAM, carried);

    int32_t e = sock_last_error();
    if (e == 0)
        e = tls.err_recv.load();
    // A connection the hub itself closed while stopping has not failed.
    if (n == 0 || !self.running.load() || sock_err_peer_gone(e) || stop_requested.load())
        return 0;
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
