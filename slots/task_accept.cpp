// A server slot's life: the accept loop that classifies each connection
// (TLS or plain, then WebSocket or raw), relays it and ends it.
#include "slots/task_accept.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/console_error.h"
#include "platform/interlocked.h"
#include "platform/process.h"
#include "slots/addr_table.h"
#include "slots/hub.h"
#include "slots/hub_kinds.h"
#include "slots/hub_metrics.h"
#include "slots/task.h"
#include "slots/task_proxy.h"
#include "slots/task_relay.h"
#include "tls/tls_context.h"
#include "ws/ws_forwarded.h"
#include "ws/ws_http.h"
#include "ws/ws_http_metrics.h"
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

// How long a connection from an address over its limit may take to show
// whether it asks for a WebSocket (which is then told 503).
constexpr uint32_t REFUSED_PEEK_MS = 100;

// After an HTTP answer: at most this many reads of what the client still
// sends, each waiting at most this long.
constexpr uint32_t HTTP_DRAIN_READS = 4;
constexpr uint32_t HTTP_DRAIN_READ_MS = 100;

// Peers per address, joined or joining; guarded by its own lock.
std::mutex peers_by_address_guard;
addr_table peers_by_address;

bool count_peer(const addr_key& key) {
    std::lock_guard<std::mutex> g(peers_by_address_guard);
    return peers_by_address.take(key, g_hub.max_per_address);
}

void uncount_peer(const addr_key& key) {
    std::lock_guard<std::mutex> g(peers_by_address_guard);
    peers_by_address.release(key);
}

const char* kind_name(uint8_t kind) {
    return kind == KIND_WSS ? "WSS" : kind == KIND_TLS ? "TLS" : kind == KIND_WS ? "WS" : "RAW";
}

uint8_t kind_now(G_TASK& slot) {
    return kind_of(slot.ws.tls.ssl.load() != nullptr, slot.ws.ws_on.load() != 0);
}

// One console line for a connection that is refused or answered. It ends
// the open SYN line, so the fin line needs no break of its own.
void connection_line(const char* format, ...) {
    line_open = 0;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

// Answers a plain HTTP request whose bytes are at the slot's pRAM.
void answer_http(G_TASK& slot, const ws_handshake_io& io) {
    http_health h;
    for (uint32_t i = 0; i < g_hub.connections; ++i)
        h.peers += g_hub.tasks[i].joined.load() ? 1u : 0u;
    h.slots = g_hub.connections;
    h.uptime_s = static_cast<uint32_t>((process_monotonic_ms() - g_hub.start_ms) / 1000);
    char kinds[24];
    kinds_text(hub_kinds_offered(), ',', kinds, sizeof(kinds));
    h.kinds = kinds;
    const char* req = reinterpret_cast<const char*>(slot.pRAM);
    char answer[METRICS_ANSWER_CAPACITY];
    uint16_t status = 0;
    bool head = false;
    uint32_t n = 0;
    if (io.request_complete && http_asks_for(req, io.request_length, "/metrics", &head)) {
        // Counters are for the operator's scrapers only.
        if (trust_list_has(g_hub.metrics_from, slot.addr_client)) {
            metrics_snapshot m;
            hub_metrics_snapshot(&m);
            status = 200;
            n = metrics_answer(m, head, answer, sizeof answer);
        } else {
            status = 403;
            const char* refusal = http_refusal(403, &n);
            std::memcpy(answer, refusal, n);
        }
    } else {
        n = http_answer(req, io.request_length, io.request_complete, h, answer, &status);
    }
    if (n != 0)
        slot.ws.tls.send(reinterpret_cast<const uint8_t*>(answer), n);
    char shown[96];
    http_request_shown(req, io.request_length, shown, sizeof(shown));
    connection_line("\n:: http(%u)  %s  %u\n", slot.index, shown, status);
    // What the client still sends (a body) is read and dropped for a
    // moment, so the close does not reset the connection under the answer.
    slot.ws.tls.set_recv_timeout(HTTP_DRAIN_READ_MS);
    for (uint32_t i = 0; i < HTTP_DRAIN_READS; ++i) {
        if (slot.ws.tls.recv(slot.pRAM, g_hub.packet_length_r - 1) <= 0)
            break;
    }
}

// A connection from an address that holds its share of peers already: a
// WebSocket request that arrives at once is told 503, then it is closed.
void refuse_over_limit(G_TASK& slot, sock_t s) {
    so_set_recv_timeout(s, REFUSED_PEEK_MS);
    const int32_t n = slot.ws.tls.recv_raw(slot.pRAM, g_hub.packet_length_r - 1);
    if (n > 0 && http_wants_upgrade(reinterpret_cast<const char*>(slot.pRAM), static_cast<uint32_t>(n))) {
        uint32_t length = 0;
        const char* refusal = http_refusal(503, &length);
        slot.ws.tls.send(reinterpret_cast<const uint8_t*>(refusal), length);
    }
    connection_line("\n!! limit(%u)  refused: the address holds %u peers already\n", slot.index, g_hub.max_per_address);
}

// A TLS record of type handshake whose first message is a ClientHello.
bool looks_like_client_hello(G_TASK& slot) {
    uint8_t head[6];
    int32_t n = slot.ws.tls.recv_raw(head, sizeof(head), true);
    return n == 6 && head[0] == 22 && head[5] == 1;
}

// Prints the SYN line of the slot's connection with its client's address.
void print_syn_line(G_TASK& slot, int32_t n) {
    if (!slot.loud)
        return;
    // An IPv4 peer on a dual-stack listener prints as plain IPv4.
    char peer[NET_ADDR_TEXT_SIZE];
    std::printf("\r:: SYN from %s  :: server_%02u.working  active %02u/%02u  ",
                net_addr_format(slot.addr_client, peer, sizeof peer), slot.index, n, g_hub.connections);
    line_open = 1;
}

// The address of `a` without its port, as the console shows it.
const char* address_shown(const net_addr& a, char* out, size_t capacity) {
    net_addr_format(a, out, capacity);
    char* colon = std::strrchr(out, ':');
    if (colon != nullptr)
        *colon = 0;
    return out;
}

// A request through an HTTP reverse proxy, once read: its client is the
// rightmost X-Forwarded-For entry (else the proxy itself), named in one
// line and counted for the per-address limit from here on. Over the limit:
// 503.
struct forwarded_admit {
    G_TASK* slot;
    bool counted = false;
    static uint16_t admit(void* context, const char* req, uint32_t n) {
        forwarded_admit& f = *static_cast<forwarded_admit*>(context);
        G_TASK& slot = *f.slot;
        net_addr client;
        if (http_forwarded_for(req, n, &client)) {
            slot.addr_client = client;
            // The line stays open for the kind, as the SYN line does.
            char shown[NET_ADDR_TEXT_SIZE];
            std::printf("\n:: proxy(%u)  client %s (X-Forwarded-For)  ", slot.index,
                        address_shown(client, shown, sizeof shown));
            line_open = 1;
        }
        f.counted = count_peer(addr_key_from_bytes(slot.addr_client.ip));
        if (f.counted)
            return 0;
        count_own(slot.counters.refused[REFUSED_ADDRESS_LIMIT]);
        connection_line("\n!! limit(%u)  refused: the address holds %u peers already\n", slot.index,
                        g_hub.max_per_address);
        return 503;
    }
};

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
    count_own(slot.counters.accepted);
    slot.addr_client = slot.addr_peer;
    // Behind a balancer: a trusted proxy's connection opens with a PROXY
    // header naming its client, or is an HTTP reverse proxy's request.
    const bool proxies = g_hub.proxy_from.count != 0;
    const bool from_proxy = proxies && trust_list_has(g_hub.proxy_from, slot.addr_peer);
    // The SYN line names the client: from a proxy once its header is read.
    if (!from_proxy)
        print_syn_line(slot, n);
    so_set_recv_timeout(s, CLASSIFY_TIMEOUT_MS);
    // A socket the record cannot carry safely was closed by attach.
    const bool attached = slot.ws.tls.attach(s, g_hub.send_ack_timeout_ms) != 0;

    // A connection accepted in the moment the hub began to stop is closed.
    bool usable = attached && stop_requested.load() == 0;
    bool http_proxy = false;
    if (usable && from_proxy) {
        const char* why = nullptr;
        const proxy_step step = read_proxy_header(slot, &why);
        print_syn_line(slot, n);
        http_proxy = step == proxy_step::http;
        if (step == proxy_step::refused) {
            connection_line("\n!! proxy(%u)  refused: %s\n", slot.index, why);
            count_own(slot.counters.refused[REFUSED_PROXY]);
            usable = false;
        }
    } else if (from_proxy) {
        print_syn_line(slot, n);
    }
    // Anybody else's PROXY header would claim an address it may not have.
    // A peer silent for the window is no TLS client, as the ClientHello
    // peek would find.
    bool silent = false;
    if (usable && proxies && !from_proxy) {
        const first_bytes f = peek_for_proxy_header(slot, CLASSIFY_TIMEOUT_MS);
        silent = f == first_bytes::none;
        if (f == first_bytes::proxy_header) {
            connection_line("\n!! proxy(%u)  refused: PROXY header from an address not in RELAY_PROXY_FROM\n",
                            slot.index);
            count_own(slot.counters.refused[REFUSED_PROXY]);
            usable = false;
        }
    }
    // An address may hold only so many peers; the one over is closed at
    // once. Behind an HTTP reverse proxy the client is known only once its
    // request is read, and counted then.
    forwarded_admit forwarded{&slot};
    const addr_key key = addr_key_from_bytes(slot.addr_client.ip);
    bool counted = false;
    if (usable && !http_proxy) {
        counted = count_peer(key);
        if (!counted) {
            refuse_over_limit(slot, s);
            count_own(slot.counters.refused[REFUSED_ADDRESS_LIMIT]);
            usable = false;
        }
    }
    const uint8_t offered = hub_kinds_offered();
    if (usable && !silent && looks_like_client_hello(slot)) {
        // Neither TLS kind taken: refused before the handshake costs anything.
        if ((offered & (KIND_TLS | KIND_WSS)) == 0 && tls_server_enabled()) {
            connection_line("\n!! kind(%u)  refused: TLS not offered\n", slot.index);
            count_own(slot.counters.refused[REFUSED_KIND]);
            usable = false;
        } else {
            usable = slot.ws.tls.open(s) == 0 && slot.ws.tls.handshake() == 0;
            count_own(usable ? slot.counters.tls_ok : slot.counters.tls_failed);
            if (!usable && slot.ws.tls.certificate_refusal != nullptr) {
                connection_line("\n!! tls(%u)  client certificate refused: %s\n", slot.index,
                                slot.ws.tls.certificate_refusal);
                count_own(slot.counters.refused[REFUSED_CLIENT_CERTIFICATE]);
            }
        }
    }
    // A request that can never be judged (it fills the receive buffer
    // without ending its header block), one from a web page whose origin
    // is not allowed, one for a kind not taken and a plain HTTP request are
    // closed, never relayed.
    if (usable) {
        ws_handshake_io io;
        io.allowed_origins = g_hub.allowed_origins;
        io.upgrade_allowed = (offered & kind_of(slot.ws.tls.ssl.load() != nullptr, true)) != 0;
        io.window_ms = CLASSIFY_TIMEOUT_MS;
        if (http_proxy) {
            io.admit = forwarded_admit::admit;
            io.admit_context = &forwarded;
        }
        int32_t h = slot.ws.ws_handshake(slot.pRAM, g_hub.packet_length_r, io);
        if (h == WS_HANDSHAKE_FORBIDDEN) {
            connection_line("\n!! ws(%u)  403: origin not allowed: %s\n", slot.index, io.refused_origin);
            count_own(slot.counters.refused[REFUSED_ORIGIN]);
        } else if (h == WS_HANDSHAKE_KIND_REFUSED) {
            connection_line("\n!! kind(%u)  refused: %s not offered\n", slot.index,
                            kind_name(kind_of(slot.ws.tls.ssl.load() != nullptr, true)));
            count_own(slot.counters.refused[REFUSED_KIND]);
        } else if (h == WS_HANDSHAKE_HTTP) {
            answer_http(slot, io);
        }
        if (h < -1)
            usable = false;
        // A reverse proxy's connection carries nothing but its request.
        if (http_proxy && !forwarded.counted)
            usable = false;
    }
    // A raw or TLS byte stream of a kind not taken.
    if (usable && (offered & kind_now(slot)) == 0) {
        connection_line("\n!! kind(%u)  refused: %s not offered\n", slot.index, kind_name(kind_now(slot)));
        count_own(slot.counters.refused[REFUSED_KIND]);
        usable = false;
    }

    if (usable && stop_requested.load())
        usable = false;
    if (usable) {
        so_set_recv_timeout(s, 0);
        slot.send_result = 0;
        slot.send_error = 0;
        slot.size_send = 0;
        slot.ws.tls.clear_errors();
        sock_set_last_error(0);
        join_relay(slot);
        // The kind ends the SYN line once the peer is in the relay: a line
        // that shows it means messages sent from now on reach this peer.
        if (slot.loud && active_count.load() == n) {
            line_open = 0;
            std::printf("%s\n", kind_name(kind_now(slot)));
        }
        if (slot.ev_wake_w.exists.load())
            event_set(slot.ev_wake_w);
        work_r(slot);
    }

    leave_relay(slot);
    if (counted)
        uncount_peer(key);
    if (forwarded.counted)
        uncount_peer(addr_key_from_bytes(slot.addr_client.ip));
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
