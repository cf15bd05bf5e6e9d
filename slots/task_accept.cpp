// A server slot's life: the accept loop that classifies each connection
// (TLS or plain, then WebSocket or raw), relays it and ends it.
#include "slots/task_accept.h"

#include <cstdio>
#include <cstring>

#include "platform/console_error.h"
#include "platform/interlocked.h"
#include "slots/hub.h"
#include "slots/task.h"
#include "slots/task_relay.h"
#include "tls/tls_context.h"
#include "ws/ws_origin.h"

namespace {

// How long a new connection may take to show what it is.
constexpr uint32_t CLASSIFY_TIMEOUT_MS = 500;
// How long a reader waits before it accepts again after the system ran out
// of descriptors or memory for a new connection.
constexpr uint32_t ACCEPT_RETRY_MS = 100;

// Set while accepts fail for want of descriptors: the failure is printed
// once per episode, not once per retry of every reader. The episode ends
// when a reader that met the failure accepts again (a reader that was
// already waiting in accept when descriptors ran out may still succeed).
std::atomic<uint8_t> accept_starved{0};

void print_accept_failure(G_TASK& slot, sock_t listener, int32_t e) {
    std::printf("!! server %02u  accept(so_listen:%08llx, (sockaddr *) &addr_listen:%08llx, "
                "&addr_listen_size:%u)\n",
                slot.index, static_cast<unsigned long long>(listener),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&slot.addr_peer)), 16u);
    print_error(static_cast<uint32_t>(e), nullptr);
}

const char* kind_of(G_TASK& slot) {
    bool tls = slot.ws.tls.ssl.load() != nullptr;
    bool ws = slot.ws.ws_on.load() != 0;
    return tls ? (ws ? "WSS" : "TLS") : (ws ? "WS" : "RAW");
}

// A TLS record of type handshake whose first message is a ClientHello.
bool looks_like_client_hello(G_TASK& slot) {
    uint8_t head[6];
    int32_t n = slot.ws.tls.recv_raw(head, sizeof(head), true);
    return n == 6 && head[0] == 22 && head[5] == 1;
}

// Leaves the relay. The socket is shut down first, so a writer blocked in
// a send to this peer returns; then the lock is taken so that no hand-off of
// another slot is framing for this connection while its state is reset.
void leave_relay(G_TASK& slot) {
    slot.ws.tls.close();
    bool locked = slot.ev_send_done.exists.load() && event_wait(slot.ev_send_done) == 0;
    slot.joined = 0;
    slot.connected = 0;
    slot.ws.ws_on = 0;
    if (locked)
        event_set(slot.ev_send_done);
}

// Serves one accepted connection to its end.
void serve(G_TASK& slot, sock_t s) {
    int32_t n = interlocked_increment(active_count);
    slot.connected = 1;
    if (slot.loud) {
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&slot.addr_peer.addr_be);
        std::printf("\r:: SYN from %u.%u.%u.%u:%u  :: server_%02u.working  active %02u/%02u  ", a[0], a[1], a[2], a[3],
                    net_ntohs(slot.addr_peer.port_be), slot.index, n, g_hub.connections);
        line_open = 1;
    }
    so_set_recv_timeout(s, CLASSIFY_TIMEOUT_MS);
    slot.ws.tls.attach(s, g_hub.send_ack_timeout_ms);

    // A connection accepted in the moment the hub began to stop is closed.
    bool usable = stop_requested.load() == 0;
    if (usable && looks_like_client_hello(slot))
        usable = slot.ws.tls.open(s) == 0 && slot.ws.tls.handshake() == 0;
    // A request that can never be judged (it fills the receive buffer
    // without ending its header block) and one from a web page whose origin
    // is not allowed are closed, never relayed.
    if (usable) {
        char refused_origin[WS_ORIGIN_SHOWN_CAPACITY];
        int32_t h = slot.ws.ws_handshake(slot.pRAM, g_hub.packet_length_r, g_hub.allowed_origins, refused_origin);
        if (h == WS_HANDSHAKE_FORBIDDEN) {
            // The line ends the open SYN line, so fin needs no break of its own.
            line_open = 0;
            std::printf("\n!! ws(%u)  403: origin not allowed: %s\n", slot.index, refused_origin);
        }
        if (h == WS_HANDSHAKE_REFUSED || h == WS_HANDSHAKE_FORBIDDEN)
            usable = false;
    }

    if (usable && stop_requested.load())
        usable = false;
    if (usable) {
        if (slot.loud && active_count.load() == n) {
            line_open = 0;
            std::printf("%s\n", kind_of(slot));
        }
        so_set_recv_timeout(s, 0);
        slot.send_result = 0;
        slot.send_error = 0;
        slot.size_send = 0;
        slot.ws.tls.clear_errors();
        sock_set_last_error(0);
        join_relay(slot);
        if (slot.ev_wake_w.exists.load())
            event_set(slot.ev_wake_w);
        work_r(slot);
    }

    leave_relay(slot);
    int32_t k = interlocked_decrement(active_count);
    if (slot.loud) {
        if (line_open.exchange(0))
            std::printf("\n\n");
        std::printf(":: server_%02u.fin  active %02u/%02u\n", slot.index, k, g_hub.connections);
    }
}

}  // namespace

int32_t accept_loop(G_TASK& slot) {
    bool starved = false;  // this reader's last accept found no descriptor
    for (;;) {
        if (stopping.load())
            return 0;
        sock_t listener = so_listen.load();
        sock_t s = so_accept(listener, &slot.addr_peer);
        if (s == SOCK_NONE) {
            int32_t e = sock_last_error();
            if (sock_err_out_of_resources(e) && !stopping.load()) {
                // Everyone connected is still served; new peers wait in the
                // backlog until descriptors are free again.
                if (!accept_starved.exchange(1))
                    print_accept_failure(slot, listener, e);
                starved = true;
                thread_sleep_ms(ACCEPT_RETRY_MS);
                continue;
            }
            if (e != SOCK_ECONNRESET) {
                if (sock_err_interrupted(e)) {
                    sock_t l = so_listen.exchange(SOCK_NONE);
                    if (l != SOCK_NONE) {
                        so_shutdown_both(l);
                        so_close(l);
                    }
                }
                if (stopping.exchange(1))
                    return -1;
                slot.running = 0;
                if (so_listen.load() == SOCK_NONE)
                    return -1;
                print_accept_failure(slot, listener, e);
                return -1;
            }
        } else {
            if (starved) {
                starved = false;
                accept_starved = 0;
            }
            serve(slot, s);
        }
        if (stopping.load())
            return 0;
    }
}
