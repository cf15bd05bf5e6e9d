// Sockets: IPv4 or IPv6, blocking, with the error numbering of the console.
//
// Every wrapper stores the thread's last socket error, mapped to the numbers
// the rest of the program tells apart (socket_errors.h), and keeps the
// original errno beside it for the printed text. Only these wrappers write
// the last socket error.
#pragma once

#include <cstdint>

#include "platform/net_addr.h"
#include "platform/socket_errors.h"

using sock_t = int;
constexpr sock_t SOCK_NONE = -1;

uint16_t net_htons(uint16_t v);

int32_t sock_last_error();
void sock_set_last_error(int32_t code);
// errno that produced the last error (for its system text), 0 if none.
int sock_last_errno();
// The system ran out of descriptors or memory for a new socket (EMFILE,
// ENFILE, ENOBUFS, ENOMEM): a later attempt may succeed once some are freed.
bool sock_err_out_of_resources(int32_t code);

// A socket of the family `v6` says. An IPv6 socket takes IPv4 peers too
// (IPV6_V6ONLY off): bound to "::" it listens on both families, and it can
// reach an IPv4 address in its ::ffff: form.
sock_t so_socket(int32_t so_type, int32_t so_protocol, bool v6);
// The options every listening and client socket gets, in order, results
// ignored: SO_RCVBUF, SO_SNDBUF, TCP_NODELAY 1, SO_REUSEADDR 1. A buffer size
// of 0 is not set: the kernel sizes that buffer itself and keeps tuning it.
void so_set_standard_options(sock_t s, uint32_t rcvbuf, uint32_t sndbuf);
// Prepares `s` for a send stall bound of `ms` (see so_send): the socket gets
// a send time-out of a slice of the bound, at whose ends progress is judged.
// 0 leaves the socket as it is.
void so_limit_send_stall(sock_t s, uint32_t ms);
// TCP keepalive for a peer that may vanish without a FIN or RST: the first
// probe after `interval_ms` without a byte from the peer (rounded up to
// whole seconds, at least 1 s), then up to three probes a third of that
// apart (at least 1 s), so a peer that answers none is cut within about two
// intervals and its next socket call fails with SOCK_ETIMEDOUT. A live
// peer's kernel answers the probes. 0 leaves the socket as it is.
void so_keepalive(sock_t s, uint32_t interval_ms);
// TCP_USER_TIMEOUT: data or keepalive probes the peer has not acknowledged
// for `ms` end the connection (SOCK_ETIMEDOUT), even while no send blocks.
// 0 leaves the socket as it is.
void so_limit_unacked(sock_t s, uint32_t ms);
// The last error was a receive whose SO_RCVTIMEO ran out (nothing arrived),
// not a connection the kernel timed out: both are SOCK_ETIMEDOUT.
bool sock_last_error_was_wait();
// SO_RCVTIMEO in ms, 0 for no limit. Returns 0 or -1.
int32_t so_set_recv_timeout(sock_t s, uint32_t ms);
int32_t so_bind(sock_t s, const net_addr& a);
int32_t so_listen_start(sock_t s, int32_t backlog);
int32_t so_connect(sock_t s, const net_addr& a);
// Accept with the listener's own errors sorted: a wake-up by shutdown and
// EINTR are SOCK_EINTR, connections lost before they were accepted and the
// pending network errors Linux passes through are SOCK_ECONNRESET. The
// peer's address keeps the listener's family in `v6`.
sock_t so_accept(sock_t listener, net_addr* peer);
// One recv call (MSG_PEEK when `peek`). >0 bytes, 0 orderly close, -1 error.
int32_t so_recv(sock_t s, void* buf, int32_t len, bool peek);
// Sends the whole buffer (repeating partial sends) without SIGPIPE.
// Returns len, or -1 with the error stored. With `stall_ms` (the bound the
// socket was prepared for by so_limit_send_stall) the send fails with
// SOCK_ETIMEDOUT once the peer took not a single byte for that long: a peer
// that keeps reading, however slowly, is never cut off; one that vanished
// or takes nothing is. 0: unbounded.
int32_t so_send(sock_t s, const void* buf, int32_t len, uint32_t stall_ms = 0);
// One piece of a gathered send.
struct so_piece {
    const void* data;
    uint32_t size;
};
// Most pieces one gathered send takes.
constexpr uint32_t SO_SEND_PIECES_MAX = 128;
// Sends what the socket takes at once of the pieces (at most
// SO_SEND_PIECES_MAX; any beyond are not sent), in order,
// in one call and without waiting, without SIGPIPE. Returns the bytes taken
// (0 when the socket's buffer is full), or -1 with the error stored.
// With `more` the caller says another send follows at once: the kernel may
// keep the last part of a segment back (MSG_MORE) until the next send
// without it on this socket, or so_push.
int32_t so_send_now(sock_t s, const so_piece* pieces, uint32_t count, bool more = false);
// Sends at once what sends with `more` kept back.
void so_push(sock_t s);
// Bytes received on the socket and not yet read; 0 when it cannot say.
uint32_t so_unread(sock_t s);
// select() for writable or exceptional, no time limit. >0 ready, else failed.
int32_t so_wait_writable(sock_t s);
void so_shutdown_both(sock_t s);
void so_close(sock_t s);
