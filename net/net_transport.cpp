// The plain and the TLS transport tables.
#include "net/net_transport.h"

#include "net/net_conn.h"
#include "platform/socket_client.h"

const net_transport_ops net_transports::plain = {
    false,      plain_recv,   plain_peek, plain_recv_within, plain_send, plain_send_now, plain_close_notify_now,
    plain_push, plain_unread,
};
const net_transport_ops net_transports::tls = {
    true, tls_recv, tls_peek, tls_recv_within, tls_send, tls_send_now, tls_close_notify_now, tls_push, tls_unread,
};

int32_t net_transports::plain_recv(g_tls_t& c, uint8_t* buf, uint32_t size) {
    return net_plain_recv(c.so_, c, buf, size, false);
}

int32_t net_transports::plain_peek(g_tls_t& c, uint8_t* buf, uint32_t size) {
    return net_plain_recv(c.so_, c, buf, size, true);
}

int32_t net_transports::plain_recv_within(g_tls_t& c, uint8_t* buf, uint32_t size, uint32_t ms) {
    // The wait is on the socket, which then has bytes to take.
    sock_t s = c.so_.acquire(0);
    if (s == SOCK_NONE)
        return -1;
    const int32_t ready = so_wait_readable(s, ms);
    c.so_.release(s);
    if (ready <= 0)
        return -1;
    return net_plain_recv(c.so_, c, buf, size, false);
}

int32_t net_transports::plain_send(g_tls_t& c, const uint8_t* buf, uint32_t len, uint32_t id) {
    // A stale hand-off is dropped; len 0 asks only for session output,
    // which a plain connection never holds.
    if (len == 0)
        return 0;
    return net_plain_send(c.so_, c, buf, len, id);
}

net_now_result net_transports::plain_send_now(g_tls_t& c, const so_piece* pieces, uint32_t count, uint32_t id,
                                              uint32_t* taken, bool more) {
    return net_plain_send_now(c.so_, c, pieces, count, id, taken, more);
}

void net_transports::plain_push(g_tls_t& c, uint32_t id) {
    net_plain_push(c.so_, id);
}

uint32_t net_transports::plain_unread(g_tls_t& c) {
    return net_plain_unread(c.so_);
}

net_now_result net_transports::plain_close_notify_now(g_tls_t&, uint32_t) {
    return net_now_result::dropped;  // no session, no closing alert
}

int32_t net_transports::tls_recv(g_tls_t& c, uint8_t* buf, uint32_t size) {
    return c.tls_.recv(buf, size);
}

int32_t net_transports::tls_peek(g_tls_t& c, uint8_t* buf, uint32_t size) {
    return c.tls_.peek(buf, size);
}

int32_t net_transports::tls_recv_within(g_tls_t& c, uint8_t* buf, uint32_t size, uint32_t ms) {
    // The session may hold decrypted bytes or part of a record already; it
    // waits on the socket only for what it still lacks.
    c.set_recv_timeout(ms);
    return c.tls_.recv(buf, size);
}

int32_t net_transports::tls_send(g_tls_t& c, const uint8_t* buf, uint32_t len, uint32_t id) {
    return c.tls_.send(buf, len, id);
}

net_now_result net_transports::tls_send_now(g_tls_t& c, const so_piece* pieces, uint32_t count, uint32_t id,
                                            uint32_t* taken, bool) {
    // Every send of a session's records is a send without `more`: nothing
    // is kept back, so nothing needs a push.
    return c.tls_.send_now(pieces, count, id, taken);
}

void net_transports::tls_push(g_tls_t&, uint32_t) {}

uint32_t net_transports::tls_unread(g_tls_t&) {
    // What the socket holds is ciphertext, and the session may hold
    // plaintext besides: no count of what the next receive returns.
    return 0;
}

net_now_result net_transports::tls_close_notify_now(g_tls_t& c, uint32_t id) {
    return c.tls_.close_notify_now(id);
}
