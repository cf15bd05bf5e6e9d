// A server slot's life: the accept loop that classifies each connection
// (TLS or plain, then WebSocket or raw), relays it and ends it.
#include "slots/task_accept.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/net_ws_upgrade.h"
#include "platform/console_error.h"
#include "platform/interlocked.h"
#include "platform/process.h"
#include "slots/addr_table.h"
#include "slots/hub.h"
#include "slots/hub_kinds.h"
#include "slots/hub_metrics.h"
#include "slots/task.h"
#include "slots/task_keepalive.h"
#include "slots/task_proxy.h"
#include "slots/task_relay.h"
#include "tls/tls_context.h"
#include "ws/ws_forwarded.h"
#include "ws/ws_http.h"
#include "ws/ws_http_metrics.h"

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
    if (io.verdict.complete && http_asks_for(req, io.length, "/metrics", &head)) {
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
        n = http_answer(req, io.length, io.verdict.complete, h, answer, &status);
    }
    if (n != 0)
        slot.ws.tls.send(reinterpret_cast<const uint8_t*>(answer), n);
    char shown[96];
    http_request_shown(req, io.length, shown, sizeof(shown));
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
// WebSocket request that arrives in time is told 503, then it is closed.
// The request is read as every request is; anything else is left unread.
void refuse_over_limit(G_TASK& slot) {
    ws_handshake_io io;
    io.rules.upgrade_allowed = false;
    io.rules.upgrade_refusal = 503;
    io.window_ms = REFUSED_PEEK_MS;
    slot.ws.ws_handshake(slot.pRAM, g_hub.packet_length_r, io);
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

// What a connection turned out to be.
enum class conn_is : uint8_t {
    stream,     // a raw or TLS byte stream: relayed
    websocket,  // upgraded (plain or inside TLS): relayed
    http,       // a plain HTTP request: answered and closed
    refused,    // closed, never relayed; `why` says for what
};

// Why a connection is refused.
enum class refusal : uint8_t {
    none,
    stopping,              // accepted while the hub stops, or not attached: silent
    over_limit,            // its address holds its share of peers
    tls_not_offered,       // a ClientHello while neither TLS kind is taken
    tls_failed,            // the TLS handshake failed
    origin,                // a request from a page whose origin is not allowed (403)
    kind,                  // a peer of a kind not taken (an upgrade got 403)
    unjudgeable,           // a request that fills the buffer without ending
    proxy,                 // a PROXY header from an untrusted address, or a trusted
                           // proxy's connection without a usable one (`proxy_why`)
    forwarded_over_limit,  // the client an HTTP reverse proxy names holds its
                           // share of peers: told 503 already
};

struct conn_class {
    conn_is is = conn_is::refused;
    refusal why = refusal::stopping;
    bool tls = false;      // a TLS session carries the connection
    bool counted = false;  // the connection counts for `address`
    addr_key address{};    // the client's address, as its share is counted
    // From a trusted HTTP reverse proxy: the client is known once its
    // request is read (the rightmost X-Forwarded-For entry).
    bool http_proxy = false;
    const char* proxy_why = nullptr;  // refusal::proxy: why (static text)
    ws_handshake_io io;               // the first bytes' verdict; the bytes at pRAM
    uint32_t received = 0;            // stream: its first bytes at pRAM, relayed first
};

// A request through an HTTP reverse proxy, once read (at pRAM): its client
// is the rightmost X-Forwarded-For entry (else the proxy itself), named in
// one line that the kind ends, and counted for the per-address limit from
// here on. False when it is refused: no request, or (told 503) over the
// limit.
bool admit_forwarded(G_TASK& slot, conn_class& c) {
    if (c.io.verdict.kind == ws_request_kind::stream) {
        c.why = refusal::proxy;
        c.proxy_why = "no PROXY header";
        return false;
    }
    net_addr client;
    if (http_forwarded_for(reinterpret_cast<const char*>(slot.pRAM), c.io.length, &client)) {
        slot.addr_client = client;
        // The line stays open for the kind, as the SYN line does.
        char shown[NET_ADDR_TEXT_SIZE];
        std::printf("\n:: proxy(%u)  client %s (X-Forwarded-For)  ", slot.index,
                    address_shown(client, shown, sizeof shown));
        line_open = 1;
    }
    c.address = addr_key_from_bytes(slot.addr_client.ip);
    c.counted = count_peer(c.address);
    if (c.counted)
        return true;
    uint32_t length = 0;
    const char* refusal = http_refusal(503, &length);
    slot.ws.tls.send(reinterpret_cast<const uint8_t*>(refusal), length);
    c.why = refusal::forwarded_over_limit;
    return false;
}

// The first bytes judged: what the connection is.
void classify_request(G_TASK& slot, conn_class& c) {
    const uint8_t offered = hub_kinds_offered();
    ws_handshake_io& io = c.io;
    io.rules.allowed_origins = g_hub.allowed_origins;
    io.rules.upgrade_allowed = (offered & kind_of(c.tls, true)) != 0;
    io.window_ms = CLASSIFY_TIMEOUT_MS;
    slot.ws.read_request(slot.pRAM, g_hub.packet_length_r, io);
    // Judged, not yet answered: behind an HTTP reverse proxy the request
    // names its client, who may be over the limit.
    if (c.http_proxy && !admit_forwarded(slot, c))
        return;
    switch (slot.ws.answer_request(io)) {
    case ws_request_kind::rfc6455:
    case ws_request_kind::draft76:
        c.is = conn_is::websocket;
        break;
    case ws_request_kind::http:
        c.is = conn_is::http;
        break;
    case ws_request_kind::forbidden:
        c.why = refusal::origin;
        break;
    case ws_request_kind::kind_refused:
        c.why = refusal::kind;
        break;
    case ws_request_kind::broken:
        // The request is consumed, never relayed; the connection goes on
        // as a byte stream.
        std::printf("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
        [[fallthrough]];
    case ws_request_kind::stream:
        c.received = io.verdict.kind == ws_request_kind::stream ? io.length : 0;
        // A raw or TLS byte stream of a kind not taken is refused.
        c.is = (offered & kind_of(c.tls, false)) != 0 ? conn_is::stream : conn_is::refused;
        c.why = c.is == conn_is::stream ? refusal::none : refusal::kind;
        break;
    default:
        c.why = refusal::unjudgeable;
        break;
    }
}

// Decides what the accepted connection `s` is, step by step, each step
// able to refuse it: the hub still taking peers, the address within its
// share, TLS or plain, then what its first bytes are. A step that must come
// before the first bytes are judged (a header a proxy sends first) goes
// before the TLS step; the address of the peer counts from there on.
conn_class classify(G_TASK& slot, sock_t s, bool from_proxy, int32_t active) {
    conn_class c;
    so_set_recv_timeout(s, CLASSIFY_TIMEOUT_MS);
    keepalive_socket(s);
    // A socket the record cannot carry safely was closed by attach; a
    // connection accepted in the moment the hub began to stop is closed.
    if (slot.ws.tls.attach(s, g_hub.send_ack_timeout_ms) == 0 || stop_requested.load() != 0) {
        if (from_proxy)
            print_syn_line(slot, active);
        return c;
    }
    // Behind a balancer: a trusted proxy's connection opens with a PROXY
    // header naming its client (the SYN line shows it, once read), or is an
    // HTTP reverse proxy's request. Anybody else's PROXY header would claim
    // an address it may not have. A peer silent for the window is no TLS
    // client, as the ClientHello peek would find.
    bool silent = false;
    if (from_proxy) {
        const proxy_step step = read_proxy_header(slot, &c.proxy_why);
        print_syn_line(slot, active);
        if (step == proxy_step::refused) {
            c.why = refusal::proxy;
            return c;
        }
        c.http_proxy = step == proxy_step::http;
    } else if (g_hub.proxy_from.count != 0) {
        const first_bytes f = peek_for_proxy_header(slot, CLASSIFY_TIMEOUT_MS);
        if (f == first_bytes::proxy_header) {
            c.why = refusal::proxy;
            c.proxy_why = "PROXY header from an address not in RELAY_PROXY_FROM";
            return c;
        }
        silent = f == first_bytes::none;
    }
    // Behind an HTTP reverse proxy the client is counted once its request
    // is read.
    if (!c.http_proxy) {
        c.address = addr_key_from_bytes(slot.addr_client.ip);
        c.counted = count_peer(c.address);
        if (!c.counted) {
            c.why = refusal::over_limit;
            return c;
        }
    }
    if (!silent && looks_like_client_hello(slot)) {
        // Neither TLS kind taken: refused before the handshake costs anything.
        if ((hub_kinds_offered() & (KIND_TLS | KIND_WSS)) == 0 && tls_server_enabled()) {
            c.why = refusal::tls_not_offered;
            return c;
        }
        const bool ok = slot.ws.tls.open(s) == 0 && slot.ws.tls.handshake() == 0;
        count_own(ok ? slot.counters.tls_ok : slot.counters.tls_failed);
        if (!ok) {
            c.why = refusal::tls_failed;
            return c;
        }
        c.tls = true;
    }
    classify_request(slot, c);
    if (c.is != conn_is::refused && c.is != conn_is::http && stop_requested.load() != 0) {
        c.is = conn_is::refused;
        c.why = refusal::stopping;
    }
    return c;
}

// The console line of a refused connection, and what it is still told.
void refuse(G_TASK& slot, const conn_class& c) {
    slot_counters& n = slot.counters;
    switch (c.why) {
    case refusal::over_limit:
        refuse_over_limit(slot);
        count_own(n.refused[REFUSED_ADDRESS_LIMIT]);
        break;
    case refusal::forwarded_over_limit:
        connection_line("\n!! limit(%u)  refused: the address holds %u peers already\n", slot.index,
                        g_hub.max_per_address);
        count_own(n.refused[REFUSED_ADDRESS_LIMIT]);
        break;
    case refusal::tls_not_offered:
        connection_line("\n!! kind(%u)  refused: TLS not offered\n", slot.index);
        count_own(n.refused[REFUSED_KIND]);
        break;
    case refusal::tls_failed:
        if (slot.ws.tls.certificate_refusal != nullptr) {
            connection_line("\n!! tls(%u)  client certificate refused: %s\n", slot.index,
                            slot.ws.tls.certificate_refusal);
            count_own(n.refused[REFUSED_CLIENT_CERTIFICATE]);
        }
        break;
    case refusal::origin:
        connection_line("\n!! ws(%u)  403: origin not allowed: %s\n", slot.index, c.io.verdict.refused_origin);
        count_own(n.refused[REFUSED_ORIGIN]);
        break;
    case refusal::kind:
        connection_line("\n!! kind(%u)  refused: %s not offered\n", slot.index,
                        kind_name(kind_of(c.tls, c.io.verdict.kind == ws_request_kind::kind_refused)));
        count_own(n.refused[REFUSED_KIND]);
        break;
    case refusal::proxy:
        connection_line("\n!! proxy(%u)  refused: %s\n", slot.index, c.proxy_why);
        count_own(n.refused[REFUSED_PROXY]);
        break;
    default:
        break;
    }
}

// Relays a connection that joins the room until it ends. `active` is the
// count of connections when this one's SYN line was printed.
void relay(G_TASK& slot, const conn_class& c, int32_t active) {
    slot.ws.tls.set_recv_timeout(0);
    slot.send_result = 0;
    slot.send_error = 0;
    slot.size_send = 0;
    slot.ws.tls.clear_errors();
    sock_set_last_error(0);
    join_relay(slot);
    // The kind ends the SYN line once the peer is in the relay: a line
    // that shows it means messages sent from now on reach this peer.
    if (slot.loud && active_count.load() == active) {
        line_open = 0;
        std::printf("%s\n", kind_name(kind_of(c.tls, c.is == conn_is::websocket)));
    }
    if (slot.ev_wake_w.exists.load())
        event_set(slot.ev_wake_w);
    work_r(slot, c.received);
}

// Serves one accepted connection to its end.
void serve(G_TASK& slot, sock_t s) {
    int32_t n = interlocked_increment(active_count);
    slot.connected = 1;
    count_own(slot.counters.accepted);
    slot.addr_client = slot.addr_peer;
    // The SYN line names the client: from a trusted proxy once its header
    // is read.
    const bool from_proxy = g_hub.proxy_from.count != 0 && trust_list_has(g_hub.proxy_from, slot.addr_peer);
    if (!from_proxy)
        print_syn_line(slot, n);
    const conn_class c = classify(slot, s, from_proxy, n);
    switch (c.is) {
    case conn_is::stream:
    case conn_is::websocket:
        relay(slot, c, n);
        break;
    case conn_is::http:
        answer_http(slot, c.io);
        break;
    case conn_is::refused:
        refuse(slot, c);
        break;
    }

    leave_relay(slot);
    if (c.counted)
        uncount_peer(c.address);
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
