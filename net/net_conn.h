// The connection record: hash service, WebSocket state and the transport,
// which holds the socket, the optional TLS session and the error codes of
// the last socket and TLS steps.
//
// Descriptor rule: tls.close() takes the socket out of the record and shuts
// it down at once, but the descriptor is closed by its last user. Every
// socket call holds a use on the descriptor it loaded (acquire_so /
// release_so), so a number the kernel hands to the next accept never
// receives bytes meant for the old connection.
//
// Connection ids: attach() gives every connection stored in the record a new
// id. A hand-off made for one connection carries its id, and the writer's
// send only touches the socket or session when that id is still current.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "crypt/crypt.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "ws/ws_block.h"
#include "ws/ws_origin.h"

struct ssl_st;
struct bio_st;

// Size of the writer's own buffer for TLS output in transit.
constexpr uint32_t TLS_OUT_BUFFER = 16384 + 1024;

struct g_tls_t {
    std::atomic<ssl_st*> ssl{nullptr};   // session of the current connection
    std::atomic<int32_t> users{0};       // record's reference + running operations
    g_event_t lock;                      // created signalled: the session lock
    std::atomic<bio_st*> rbio{nullptr};  // session input
    std::atomic<bio_st*> wbio{nullptr};  // session output
    std::atomic<int32_t> err_recv{0};
    std::atomic<int32_t> err_send{0};
    std::atomic<int32_t> err_tls{0};
    uint8_t* p_recv = nullptr;  // handshake buffer: the slot's receive buffer
    uint32_t p_recv_size = 0;
    // Why the last handshake failed when it failed on the peer's
    // certificate (static text), else null. Reader thread only.
    const char* certificate_refusal = nullptr;

    g_tls_t();
    ~g_tls_t();
    g_tls_t(const g_tls_t&) = delete;
    g_tls_t& operator=(const g_tls_t&) = delete;

    // --- connection and descriptor --------------------------------------
    // Stores a new connection's socket; returns its id. 0 when `s` is
    // SOCK_NONE, or when four closed descriptors of this record still have
    // users, so `s` would have no use entry: it is then shut down and closed
    // here and the record carries no connection. With
    // `send_stall_ms` every send on this socket fails once the peer took
    // nothing for that long (so_send); 0 leaves its sends unbounded.
    uint32_t attach(sock_t s, uint32_t send_stall_ms = 0);
    // The id of the connection the record carries now (0: none).
    uint32_t current_id();
    // The id given to the latest connection, open or already closed.
    uint32_t latest_id();
    // Shuts connection `id` down in both directions if it is still the
    // current one, so its reader ends it; the descriptor stays for the
    // reader's close(). Used by the writer after a failed send.
    void abort(uint32_t id);
    // SO_RCVTIMEO of the current socket, ms (0: no limit).
    void set_recv_timeout(uint32_t ms);
    // The socket of the current connection, or SOCK_NONE.
    sock_t socket();
    // Takes a use on the socket of connection `id` (0: the current one).
    // Returns SOCK_NONE, with SOCK_ENOTSOCK as the thread's last socket
    // error, when there is none.
    // *send_stall_ms, when given, receives the socket's send stall bound.
    sock_t acquire_so(uint32_t id, uint32_t* send_stall_ms = nullptr);
    // Drops a use taken by acquire_so; the last user of a closed socket
    // closes its descriptor.
    void release_so(sock_t fd);
    // Ends the current connection: drops the session reference, shuts the
    // socket down at once. Safe from two threads at once; repeats do nothing.
    void close();

    // --- plain I/O (Part of every transport) -----------------------------
    // >0 bytes, 0 peer closed, -1 error (code in err_recv and the thread's
    // last socket error). Interrupted calls are repeated. With `peek` the
    // bytes stay in the socket for the next receive.
    int32_t recv_raw(uint8_t* buf, uint32_t size, bool peek = false);
    // Sends the whole buffer on connection `id` (0: current). >0 sent,
    // -1 failed (code in err_send), 0 when `id` is no longer current.
    int32_t send_raw(const uint8_t* buf, uint32_t len, uint32_t id = 0);

    // --- TLS session (net_tls_session.cpp) ------------------------------
    // recv, peek and send are every connection's transport, plain or TLS:
    // without a session they go straight to the socket.
    int32_t open(sock_t s);  // 0 session created, -1 otherwise
    int32_t handshake();     // 0 completed, -1 otherwise
    // Plaintext into buf (also used for the ciphertext on its way in): on a
    // session, every whole record the last socket receive brought, as far
    // as buf holds them.
    int32_t recv(uint8_t* buf, uint32_t size);
    // Like recv, but leaves the bytes in place (first decrypted bytes or
    // the socket's). >0 bytes, 0 closed, <0 failure.
    int32_t peek(uint8_t* buf, uint32_t size);
    // Sends on connection `id` (0: current); len on success, -1 or less on
    // failure; 0 when the connection is already ending (`id` no longer
    // current, its session closing or closed): the bytes are dropped.
    // On a TLS connection the session output send_now left behind goes
    // first; len 0 sends only that (and whatever else the session holds).
    int32_t send(const uint8_t* buf, uint32_t len, uint32_t id = 0);
    // What a send that never waits did.
    enum class now_result : uint8_t {
        all,      // everything went out
        rest,     // plain: `*taken` bytes went out, the caller keeps the
                  // rest; TLS: everything was encrypted, but part of the
                  // session output still waits: send(nullptr, 0, id) sends it
        dropped,  // `id` is no longer current or its session is closing
        failed,   // the socket or the session failed (err_send, err_tls)
    };
    // Sends the pieces on connection `id` as far as that is possible
    // without waiting on the socket; used by a thread other than the
    // slot's writer while the writer has nothing in flight (the caller
    // holds the slot's send lock). Plain: one gathered non-blocking send.
    // TLS: each piece encrypted (one piece makes one write of records),
    // then the session output sent without waiting; what the socket did
    // not take stays for the writer's next send.
    now_result send_now(const so_piece* pieces, uint32_t count, uint32_t id, uint32_t* taken);
    // Sends the session's closing alert (close_notify) on connection `id`
    // with whatever output the session still holds. The caller holds the
    // slot's send lock, so no message is in flight. Returns as send does;
    // a plain connection has nothing to send (0).
    int32_t send_close_notify(uint32_t id);
    // Writes the closing alert into the session of connection `id` and
    // sends it with whatever output the session holds, without waiting, as
    // send_now does: `rest` leaves the remainder for send(nullptr, 0, id).
    // The caller holds the slot's send lock with the writer idle.
    now_result close_notify_now(uint32_t id);

    // Clears err_recv, err_send, err_tls.
    void clear_errors();

    // Takes the session out of the record and drops the record's reference
    // (the last user frees it). Part of close(); does nothing without one.
    void close_session();

private:
    friend class tls_session_ref;

    // Notes in certificate_refusal why the handshake of `s` failed when the
    // peer's certificate was missing or refused.
    void note_certificate_refusal(ssl_st* s);
    // Sends everything pending in the session output `wb` through p_recv.
    // False when a send failed.
    bool flush_handshake_output(bio_st* wb);

    // How flush_wbio ended. With lock_gone the session lock is no longer
    // held; in every other case it is held again.
    enum class flush_end { empty, send_failed, lock_gone, session_gone };
    // Sends everything pending in the session output `wb` on connection
    // `id`, piece by piece through out_. Called with `lock` held; each piece
    // is taken out of wbio under the lock and sent with the lock released,
    // so output the reader adds meanwhile lands behind it and leaves next.
    // Adds the bytes sent to `sent_total`; a failed send's result goes to
    // `failed_send`. Stops early when the record no longer holds `s`.
    flush_end flush_wbio(ssl_st* s, bio_st* wb, uint32_t id, int32_t& sent_total, int32_t& failed_send);
    // Sends the session output in `wb` on connection `id` without waiting,
    // with `lock` held: all, rest (what the socket did not take is kept in
    // out_), dropped or failed. Output still kept from before goes first,
    // so then nothing is sent here and the result is rest.
    now_result flush_now(bio_st* wb, uint32_t id);
    // send() on a session, called with `lock` held: encrypts `buf` chunk by
    // chunk and sends each chunk's output before the next is encrypted.
    // Returns as send does; `held` turns false when the lock was lost.
    int32_t send_locked(ssl_st* s, bio_st* wb, const uint8_t* buf, uint32_t len, uint32_t id, bool& held);

    struct fd_use {
        sock_t fd;
        int32_t uses;
        bool closing;
    };
    std::mutex so_guard_;
    sock_t so_ = SOCK_NONE;
    uint32_t so_stall_ms_ = 0;  // the send stall bound of so_
    uint32_t id_ = 0;
    uint32_t id_counter_ = 0;
    fd_use fds_[4] = {{SOCK_NONE, 0, false}, {SOCK_NONE, 0, false}, {SOCK_NONE, 0, false}, {SOCK_NONE, 0, false}};
    // Session output in transit: the writer's own copy, or what send_now
    // could not send at once, [out_at_, out_len_), which leaves first.
    uint8_t out_[TLS_OUT_BUFFER];
    uint32_t out_at_ = 0;
    uint32_t out_len_ = 0;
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
