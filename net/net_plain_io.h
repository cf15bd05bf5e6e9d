// Plain socket I/O on a connection record's descriptor, and the error codes
// every transport leaves behind.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/net_descriptor.h"
#include "platform/socket.h"

// The codes of the last failed socket and TLS steps of a connection. Written
// by whichever thread made the step (relaxed: each is a report, not a
// hand-over); the accept loop clears them for each new connection.
struct net_conn_errors {
    std::atomic<int32_t> err_recv{0};
    std::atomic<int32_t> err_send{0};
    std::atomic<int32_t> err_tls{0};

    // Clears err_recv, err_send, err_tls.
    void clear_errors();
};

// What a send that never waits did.
enum class net_now_result : uint8_t {
    all,      // everything went out
    rest,     // plain: `*taken` bytes went out, the caller keeps the
              // rest; TLS: everything was encrypted, but part of the
              // session output still waits: send(nullptr, 0, id) sends it
    dropped,  // `id` is no longer current or its session is closing
    failed,   // the socket or the session failed (err_send, err_tls)
};

// >0 bytes, 0 peer closed, -1 error (code in err_recv and the thread's
// last socket error). Interrupted calls are repeated. With `peek` the
// bytes stay in the socket for the next receive.
int32_t net_plain_recv(net_descriptor& so, net_conn_errors& err, uint8_t* buf, uint32_t size, bool peek);
// Sends the whole buffer on connection `id` (0: current). >0 sent,
// -1 failed (code in err_send), 0 when `id` is no longer current.
int32_t net_plain_send(net_descriptor& so, net_conn_errors& err, const uint8_t* buf, uint32_t len, uint32_t id);
// One gathered send of the pieces on connection `id` that never waits:
// all, rest (`*taken` bytes went out), dropped (`id` not current) or
// failed (err_send). With `more` the kernel may keep the last part of a
// segment back until the next send or net_plain_push (so_send_now).
net_now_result net_plain_send_now(net_descriptor& so, net_conn_errors& err, const so_piece* pieces, uint32_t count,
                                  uint32_t id, uint32_t* taken, bool more = false);
// Sends at once what sends with `more` kept back on connection `id`;
// nothing when `id` is no longer current.
void net_plain_push(net_descriptor& so, uint32_t id);
// Bytes waiting on the socket to be received; 0 without a socket.
uint32_t net_plain_unread(net_descriptor& so);
