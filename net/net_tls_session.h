// The TLS session of a connection record: the SSL object with its two memory
// buffers, the count of its users, its lock, the writer's buffer for
// session output in transit, the handshake buffer and the text of a refused
// certificate. The record (g_tls_t) owns one; it holds no OpenSSL type, so
// only the session and tls/ files include OpenSSL.
//
// Who touches what:
//  - ssl, rbio, wbio: installed by open() under the descriptor guard with
//    users = 1, taken out by close(); every operation works on its own
//    copy, taken with a reference (see net_tls_session.cpp).
//  - lock: held around every call into the session and its buffers.
//  - out_: the writer's (send) or, while the writer is idle and the caller
//    holds the slot's send lock, send_now's; under `lock`.
//  - p_recv, certificate_refusal: the reader thread only.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/net_descriptor.h"
#include "net/net_plain_io.h"
#include "platform/event.h"
#include "platform/socket.h"

struct ssl_st;
struct bio_st;

// Size of the writer's own buffer for TLS output in transit.
constexpr uint32_t TLS_OUT_BUFFER = 16384 + 1024;

class net_tls_session {
public:
    std::atomic<ssl_st*> ssl{nullptr};   // session of the current connection
    std::atomic<int32_t> users{0};       // record's reference + running operations
    g_event_t lock;                      // created signalled: the session lock
    std::atomic<bio_st*> rbio{nullptr};  // session input
    std::atomic<bio_st*> wbio{nullptr};  // session output
    uint8_t* p_recv = nullptr;           // handshake buffer: the slot's receive buffer
    uint32_t p_recv_size = 0;
    // Why the last handshake failed when it failed on the peer's
    // certificate (static text), else null. Reader thread only.
    const char* certificate_refusal = nullptr;
    // Set by a receive that left the session's own output in wbio (the
    // answer to a key update request, an alert): nothing of the reader's
    // sends it, so the receive's caller has it sent (g_tls_t's
    // take_session_output).
    std::atomic<bool> output_waiting{false};
    // The record's error codes, shared with its plain I/O.
    std::atomic<int32_t>& err_tls;
    std::atomic<int32_t>& err_send;

    // The session of the record whose socket is `so` and whose error codes
    // are `err`; both outlive it.
    net_tls_session(net_descriptor& so, net_conn_errors& err);
    ~net_tls_session();
    net_tls_session(const net_tls_session&) = delete;
    net_tls_session& operator=(const net_tls_session&) = delete;
    using now_result = net_now_result;

    int32_t open(sock_t s);  // 0 session created, -1 otherwise
    int32_t handshake();     // 0 completed, -1 otherwise
    // The TLS transport's operations, as g_tls_t describes them. Each takes
    // its reference on the session; when the record holds no session any
    // more (closed meanwhile), the operation is the plain one, which finds
    // no socket either.
    int32_t recv(uint8_t* buf, uint32_t size);
    int32_t peek(uint8_t* buf, uint32_t size);
    int32_t send(const uint8_t* buf, uint32_t len, uint32_t id);
    now_result send_now(const so_piece* pieces, uint32_t count, uint32_t id, uint32_t* taken);
    now_result close_notify_now(uint32_t id);
    // Takes the session out of the record and drops the record's reference
    // (the last user frees it). Does nothing without one.
    void close();
    // Ends the lock: every operation waiting for it or taking it later
    // gives up. Called once the record is being destroyed.
    void close_lock();

    // The plain receive on the record's socket, for the ciphertext.
    int32_t recv_raw(uint8_t* buf, uint32_t size, bool peek = false);

private:
    friend class tls_session_ref;

    int32_t send_raw(const uint8_t* buf, uint32_t len, uint32_t id = 0);
    sock_t acquire_so(uint32_t id) { return so_.acquire(id); }
    void release_so(sock_t fd) { so_.release(fd); }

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

    net_descriptor& so_;
    net_conn_errors& err_;
    // Session output in transit: the writer's own copy, or what send_now
    // could not send at once, [out_at_, out_len_), which leaves first.
    uint8_t out_[TLS_OUT_BUFFER];
    uint32_t out_at_ = 0;
    uint32_t out_len_ = 0;
};
