// The relay loop: receive into the slot's buffer, unwrap WebSocket frames in
// place, offer every message to every other joined slot.
#include "net/net_relay.h"

#include <cstdio>
#include <cstring>

#include "app/console_error.h"
#include "slots/hub.h"
#include "slots/task.h"
#include "ws/ws_frame.h"

namespace {

// Offers one message to every other joined slot, in slot order.
void offer(G_TASK& self, const uint8_t* message, uint32_t length) {
    G_TASK* tasks = g_hub.tasks;
    for (uint32_t i = 0; i < g_hub.connections; ++i) {
        if (i != self.index && tasks[i].joined.load(std::memory_order_acquire))
            send_packet(tasks[i], message, length);
    }
}

// Steps through the frames in pRAM[0, avail). Returns the count of bytes
// of an incomplete frame now carried at the start of pRAM, or -1 when the
// connection is to end.
int64_t relay_frames(G_TASK& self, uint32_t avail) {
    g_ws_t& ws = self.ws;
    const uint32_t room = g_hub.packet_length_r - 1;
    uint8_t* frame = self.pRAM;
    for (;;) {
        uint8_t* payload = nullptr;
        int32_t m = ws_decrypt(ws, frame, avail, &payload);
        if (ws.incomplete) {
            // A frame that could never fit the receive buffer is refused
            // now rather than after the buffer has filled.
            if (ws.frame_len > room)
                return -1;
            if (frame != self.pRAM)
                std::memmove(self.pRAM, frame, avail);
            return avail;
        }
        if (!ws.skip) {
            if (m <= 0)
                return -1;
            if (ws.frame_len > avail) {
                std::printf("ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                            static_cast<unsigned long long>(m), static_cast<unsigned long long>(avail));
                return -1;
            }
            offer(self, payload, static_cast<uint32_t>(m));
        }
        if (!ws.next_frame)
            return 0;
        frame += ws.frame_len;
        avail -= ws.frame_len;
    }
}

}  // namespace

int32_t work_r(G_TASK& self) {
    g_tls_t& tls = self.ws.tls;
    const uint32_t room = g_hub.packet_length_r - 1;
    uint32_t carried = 0;
    int32_t n = tls.recv(self.pRAM, room);
    while (n > 0) {
        uint32_t avail = static_cast<uint32_t>(n) + carried;
        if (!self.ws.ws_on.load(std::memory_order_relaxed)) {
            offer(self, self.pRAM, avail);
            carried = 0;
        } else {
            int64_t kept = relay_frames(self, avail);
            if (kept < 0)
                return 0;
            carried = static_cast<uint32_t>(kept);
        }
        n = tls.recv(self.pRAM + carried, room - carried);
    }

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
