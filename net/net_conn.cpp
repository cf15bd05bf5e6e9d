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
    // While the session changes, the TLS table finds no session and acts
    // as the plain one; afterwards the table says what the record holds.
    const int32_t r = tls_.open(s);
    if (tls_.ssl.load() == nullptr) {
        ops_ = &net_transports::plain;
        return r;
    }
    ops_ = &net_transports::tls;
    // A close() from another thread takes the session out before it sets
    // the plain table; if it did so just before the store above, the
    // check sees the session gone and the table follows.
    if (tls_.ssl.load() == nullptr)
        ops_ = &net_transports::plain;
    return r;
}

void g_tls_t::close_session() {
    // The session goes first, then the table (see open()).
    tls_.close();
    ops_ = &net_transports::plain;
}

void g_tls_t::set_recv_timeout(uint32_t ms) {
    sock_t fd = so_.acquire(0);
    if (fd == SOCK_NONE)
        return;
    so_set_recv_timeout(fd, ms);
    so_.release(fd);
}
