// The connection record's transport: its parts put together.
#include "net/net_conn.h"

g_tls_t::g_tls_t() = default;

g_tls_t::~g_tls_t() {
    // The lock goes first: an operation still waiting for it gives up.
    tls_.close_lock();
    close();
}

void g_tls_t::close() {
    // The id goes first: a hand-off for this connection that starts from
    // now on is stale and dropped, never refused by the closing session as
    // if its send had failed.
    const sock_t fd = so_.detach();
    close_session();
    so_.retire(fd);
}

int32_t g_tls_t::open(sock_t s) {
    // A record carries one session at a time; until the new one is in
    // place the connection is plain.
    ops_ = &net_transports::plain;
    if (tls_.open(s) != 0)
        return -1;
    ops_ = &net_transports::tls;
    return 0;
}

void g_tls_t::close_session() {
    ops_ = &net_transports::plain;
    tls_.close();
}

void g_tls_t::set_recv_timeout(uint32_t ms) {
    sock_t fd = so_.acquire(0);
    if (fd == SOCK_NONE)
        return;
    so_set_recv_timeout(fd, ms);
    so_.release(fd);
}
