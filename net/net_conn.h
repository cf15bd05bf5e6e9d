// The connection record: hash service, WebSocket state and the transport.
//
// g_tls_t is the transport, put together from one part per concern:
//  - net_descriptor (net_descriptor.h): the socket, the connection ids, the
//    use table and the descriptor rule (closed by its last user);
//  - net_tls_session (net_tls_session.h): the TLS session with its buffers,
//    users, lock and handshake;
//  - net_transport_ops (net_transport.h): the operations of what the
//    connection is, plain or TLS, chosen when the session opens and reset
//    when it closes;
//  - net_conn_errors (net_plain_io.h): the codes the last steps left.
// Its public operations forward to these; nothing above net/ sees a session.
#pragma once

#include <atomic>
#include <cstdint>

#include "crypt/crypt.h"
#include "net/net_descriptor.h"
#include "net/net_plain_io.h"
#include "net/net_tls_session.h"
#include "net/net_transport.h"
#include "platform/socket.h"
#include "ws/ws_block.h"
#include "ws/ws_origin.h"

struct g_tls_t : net_conn_errors {
    g_tls_t();
    ~g_tls_t();
    g_tls_t(const g_tls_t&) = delete;
    g_tls_t& operator=(const g_tls_t&) = delete;

    // --- connection and descriptor (net_descriptor) ----------------------
    // Stores a new connection's socket; returns its id. 0 when `s` is
    // SOCK_NONE, or when four closed descriptors of this record still have
    // users, so `s` would have no use entry: it is then shut down and closed
    // here and the record carries no connection. With
    // `send_stall_ms` every send on this socket fails once the peer took
    // nothing for that long (so_send); 0 leaves its sends unbounded. The
    // connection starts plain.
    uint32_t attach(sock_t s, uint32_t send_stall_ms = 0) { return so_.attach(s, send_stall_ms); }
    // The id of the connection the record carries now (0: none).
    uint32_t current_id() { return so_.current_id(); }
    // The id given to the latest connection, open or already closed.
    uint32_t latest_id() { return so_.latest_id(); }
    // Shuts connection `id` down in both directions if it is still the
    // current one, so its reader ends it; the descriptor stays for the
    // reader's close(). Used by the writer after a failed send.
    void abort(uint32_t id) { so_.abort(id); }
    // SO_RCVTIMEO of the current socket, ms (0: no limit).
    void set_recv_timeout(uint32_t ms);
    // The socket of the current connection, or SOCK_NONE.
    sock_t socket() { return so_.socket(); }
    // Takes a use on the socket of connection `id` (0: the current one).
    // Returns SOCK_NONE, with SOCK_ENOTSOCK as the thread's last socket
    // error, when there is none.
    sock_t acquire_so(uint32_t id) { return so_.acquire(id); }
    // Drops a use taken by acquire_so; the last user of a closed socket
    // closes its descriptor.
    void release_so(sock_t fd) { so_.release(fd); }
    // Ends the current connection: takes its id and socket out, drops the
    // session reference, shuts the socket down at once. Safe from two
    // threads at once; repeats do nothing.
    void close();

    // --- plain I/O (every connection, before and beside its transport) ---
    // >0 bytes, 0 peer closed, -1 error (code in err_recv and the thread's
    // last socket error). Interrupted calls are repeated. With `peek` the
    // bytes stay in the socket for the next receive.
    int32_t recv_raw(uint8_t* buf, uint32_t size, bool peek = false) {
        return net_plain_recv(so_, *this, buf, size, peek);
    }
    // Sends the whole buffer on connection `id` (0: current). >0 sent,
    // -1 failed (code in err_send), 0 when `id` is no longer current.
    int32_t send_raw(const uint8_t* buf, uint32_t len, uint32_t id = 0) {
        return net_plain_send(so_, *this, buf, len, id);
    }

    // --- TLS session (net_tls_session) -----------------------------------
    // Opens a session on the current connection, which is TLS from then
    // on. 0 session created, -1 otherwise (the connection stays plain).
    int32_t open(sock_t s);
    int32_t handshake() { return tls_.handshake(); }  // 0 completed, -1 otherwise
    // The buffer the handshake moves the ciphertext through: the slot's
    // receive buffer. Set once before the first handshake.
    void set_handshake_buffer(uint8_t* buf, uint32_t size) {
        tls_.p_recv = buf;
        tls_.p_recv_size = size;
    }
    // Why the last handshake failed when it failed on the peer's
    // certificate (static text), else null. Reader thread only.
    const char* certificate_refusal() const { return tls_.certificate_refusal; }
    // Takes the session out of the record and drops the record's reference
    // (the last user frees it); the connection is plain again. Part of
    // close(); does nothing without one.
    void close_session();

    // --- transport (net_transport_ops) ------------------------------------
    // What the connection is: true while it carries a TLS session.
    bool is_tls() const { return ops_.load()->tls; }
    // Plaintext into buf (also used for the ciphertext on its way in): on a
    // session, every whole record the last socket receive brought, as far
    // as buf holds them.
    int32_t recv(uint8_t* buf, uint32_t size) { return ops_.load()->recv(*this, buf, size); }
    // Like recv, but leaves the bytes in place (first decrypted bytes or
    // the socket's). >0 bytes, 0 closed, <0 failure.
    int32_t peek(uint8_t* buf, uint32_t size) { return ops_.load()->peek(*this, buf, size); }
    // Like recv, but waits at most `ms` for the first bytes: -1 when none
    // came (plain: the socket stayed silent; TLS: the receive timed out
    // with the session as it was). On a TLS connection it sets the socket's
    // receive time-out; the caller resets it.
    int32_t recv_within(uint8_t* buf, uint32_t size, uint32_t ms) {
        return ops_.load()->recv_within(*this, buf, size, ms);
    }
    // Sends on connection `id` (0: current); len on success, -1 or less on
    // failure; 0 when the connection is already ending (`id` no longer
    // current, its session closing or closed): the bytes are dropped.
    // On a TLS connection the session output send_now left behind goes
    // first; len 0 sends only that (and whatever else the session holds).
    int32_t send(const uint8_t* buf, uint32_t len, uint32_t id = 0) { return ops_.load()->send(*this, buf, len, id); }
    using now_result = net_now_result;
    // Sends the pieces on connection `id` as far as that is possible
    // without waiting on the socket; used by a thread other than the
    // slot's writer while the writer has nothing in flight (the caller
    // holds the slot's send lock). Plain: one gathered non-blocking send.
    // TLS: each piece encrypted (one piece makes one write of records),
    // then the session output sent without waiting; what the socket did
    // not take stays for the writer's next send.
    // With `more` (plain only) the caller's next send to this connection
    // follows at once, or push(id): the kernel may keep the last part of a
    // segment back until then, so a run of receives leaves in few segments.
    now_result send_now(const so_piece* pieces, uint32_t count, uint32_t id, uint32_t* taken, bool more = false) {
        return ops_.load()->send_now(*this, pieces, count, id, taken, more);
    }
    // Sends at once what sends with `more` kept back on connection `id`.
    void push(uint32_t id) { ops_.load()->push(*this, id); }
    // Plain: the bytes the next receive can take at once (0 when it would
    // wait or cannot tell). TLS: always 0.
    uint32_t unread() { return ops_.load()->unread(*this); }
    // Writes the closing alert into the session of connection `id` and
    // sends it with whatever output the session holds, without waiting, as
    // send_now does: `rest` leaves the remainder for send(nullptr, 0, id).
    // A plain connection has none: dropped. The caller holds the slot's
    // send lock with the writer idle.
    now_result close_notify_now(uint32_t id) { return ops_.load()->close_notify_now(*this, id); }

    // True once after a receive left the TLS session's own output waiting
    // (an answer to the peer's key update request, an alert): the caller
    // has it sent, with send_now(nullptr, 0, id, ...) under the slot's send
    // lock. Always false on a plain connection.
    bool take_session_output() {
        return tls_.output_waiting.load(std::memory_order_relaxed) &&
               tls_.output_waiting.exchange(false, std::memory_order_relaxed);
    }

    // Test seam: the session itself, for the session's own tests.
    net_tls_session& session_for_test() { return tls_; }

private:
    friend struct net_transports;

    net_descriptor so_;
    net_tls_session tls_{so_, *this};
    // The operations of what the connection is. Any thread reads it; the
    // reader sets it (open, close_session) and so does close() from any
    // thread. Each operation checks the connection id and the session
    // again, so a table read just before a change still does the right
    // thing: a stale hand-off is dropped either way.
    std::atomic<const net_transport_ops*> ops_{&net_transports::plain};
};

struct ws_handshake_io;
enum class ws_request_kind : uint8_t;

struct g_ws_t : ws_block {
    G_CRYPT crypt;
    g_tls_t tls;

    g_ws_t() = default;
    ~g_ws_t() { ws_on = 0; }

    // The first bytes of the freshly accepted connection, read, judged and
    // answered: read_request, then answer_request. `io` is in
    // net/net_ws_upgrade.h.
    ws_request_kind ws_handshake(uint8_t* pRAM, uint32_t packet_length_r, ws_handshake_io& io);
    // Gathers the first bytes of the connection at pRAM (over TLS: the
    // session's decrypted bytes) until ws_request_judge reaches a verdict,
    // waiting for each next piece at most until `io.window_ms` has passed
    // since the call. Returns the verdict's kind, never `more`; sends
    // nothing, so a step may judge the request further (a header it
    // names) before it is answered.
    ws_request_kind read_request(uint8_t* pRAM, uint32_t packet_length_r, ws_handshake_io& io);
    // Sends the answer `io.verdict` carries; for an upgrade, then sets the
    // connection's WebSocket state. Returns the verdict's kind: `refused`
    // when the 101 answer could not be sent.
    ws_request_kind answer_request(ws_handshake_io& io);

private:
    // Waits up to `ms` (at least 1) for the next bytes of the request and
    // takes up to `size` of them into `at`: >0 bytes, else none came
    // (time is up, the peer closed or the read failed).
    int32_t request_bytes(uint8_t* at, uint32_t size, uint32_t ms);
};
