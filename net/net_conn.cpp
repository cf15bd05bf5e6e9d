// The connection record's descriptor handling and plain socket I/O.
#include "net/net_conn.h"

#include "platform/debug_assert.h"
#include "platform/socket.h"

g_tls_t::g_tls_t() {
    event_create(lock, true);
}

g_tls_t::~g_tls_t() {
    event_close(lock);
    close();
}

uint32_t g_tls_t::attach(sock_t s, uint32_t send_stall_ms) {
    if (s != SOCK_NONE)
        so_limit_send_stall(s, send_stall_ms);
    bool refused = false;
    {
        std::lock_guard<std::mutex> g(so_guard_);
        fd_use* entry = nullptr;
        for (fd_use& u : fds_) {
            if (u.fd == SOCK_NONE) {
                entry = &u;
                break;
            }
        }
        // Without a use entry the descriptor could not outlive its closing
        // until its last user let go: the connection is refused rather than
        // served without that guarantee.
        refused = s != SOCK_NONE && entry == nullptr;
        so_ = refused ? SOCK_NONE : s;
        so_stall_ms_ = send_stall_ms;
        if (++id_counter_ == 0)
            ++id_counter_;
        id_ = so_ == SOCK_NONE ? 0 : id_counter_;
        if (entry != nullptr && so_ != SOCK_NONE)
            *entry = {s, 0, false};
    }
    if (refused) {
        so_shutdown_both(s);
        so_close(s);
    }
    return id_;
}

uint32_t g_tls_t::current_id() {
    std::lock_guard<std::mutex> g(so_guard_);
    return id_;
}

sock_t g_tls_t::socket() {
    std::lock_guard<std::mutex> g(so_guard_);
    return so_;
}

sock_t g_tls_t::acquire_so(uint32_t id, uint32_t* send_stall_ms) {
    std::lock_guard<std::mutex> g(so_guard_);
    if (send_stall_ms != nullptr)
        *send_stall_ms = so_stall_ms_;
    if (so_ == SOCK_NONE || (id != 0 && id != id_)) {
        sock_set_last_error(SOCK_ENOTSOCK);
        return SOCK_NONE;
    }
    // A send for connection `id` only ever reaches that connection's socket.
    RELAY_ASSERT(id == 0 || id == id_);
    for (fd_use& u : fds_) {
        if (u.fd == so_) {
            ++u.uses;
            return so_;
        }
    }
    // attach() never stores a socket without its use entry.
    RELAY_ASSERT(false);
    sock_set_last_error(SOCK_ENOTSOCK);
    return SOCK_NONE;
}

void g_tls_t::release_so(sock_t fd) {
    sock_t to_close = SOCK_NONE;
    {
        std::lock_guard<std::mutex> g(so_guard_);
        for (fd_use& u : fds_) {
            // A use released twice would let the descriptor close under
            // another user.
            RELAY_ASSERT(u.fd != fd || u.uses > 0);
            if (u.fd == fd && u.uses > 0) {
                if (--u.uses == 0 && u.closing) {
                    to_close = u.fd;
                    u = {SOCK_NONE, 0, false};
                }
                break;
            }
        }
    }
    if (to_close != SOCK_NONE)
        so_close(to_close);
}

void g_tls_t::close() {
    sock_t fd;
    bool close_now = true;
    {
        // The id goes first: a hand-off for this connection that starts
        // from now on is stale and dropped, never refused by the closing
        // session as if its send had failed.
        std::lock_guard<std::mutex> g(so_guard_);
        fd = so_;
        so_ = SOCK_NONE;
        id_ = 0;
    }
    close_session();
    if (fd == SOCK_NONE)
        return;
    {
        std::lock_guard<std::mutex> g(so_guard_);
        for (fd_use& u : fds_) {
            if (u.fd == fd) {
                if (u.uses > 0) {
                    u.closing = true;
                    close_now = false;
                } else {
                    u = {SOCK_NONE, 0, false};
                }
                break;
            }
        }
    }
    // Both directions at once, so a call blocked on the socket in the other
    // thread returns; the descriptor itself goes with its last user.
    so_shutdown_both(fd);
    if (close_now)
        so_close(fd);
}

void g_tls_t::clear_errors() {
    err_recv.store(0, std::memory_order_relaxed);
    err_send.store(0, std::memory_order_relaxed);
    err_tls.store(0, std::memory_order_relaxed);
}

int32_t g_tls_t::recv_raw(uint8_t* buf, uint32_t size, bool peek) {
    sock_t fd = acquire_so(0);
    if (fd == SOCK_NONE) {
        err_recv.store(sock_last_error(), std::memory_order_relaxed);
        return -1;
    }
    int32_t n = so_recv(fd, buf, static_cast<int32_t>(size), peek);
    while (n <= 0) {
        int32_t e = sock_last_error();
        err_recv.store(e, std::memory_order_relaxed);
        if (n == 0 || !sock_err_interrupted(e))
            break;
        sock_set_last_error(0);
        n = so_recv(fd, buf, static_cast<int32_t>(size), peek);
    }
    release_so(fd);
    return n;
}

int32_t g_tls_t::send_raw(const uint8_t* buf, uint32_t len, uint32_t id) {
    uint32_t stall_ms = 0;
    sock_t fd = acquire_so(id, &stall_ms);
    if (fd == SOCK_NONE) {
        if (id != 0)
            return 0;  // the hand-off's connection has ended: dropped
        err_send.store(sock_last_error(), std::memory_order_relaxed);
        return -1;
    }
    int32_t n = so_send(fd, buf, static_cast<int32_t>(len), stall_ms);
    while (n <= 0) {
        int32_t e = sock_last_error();
        err_send.store(e, std::memory_order_relaxed);
        if (!sock_err_no_buffers(e) || so_wait_writable(fd) <= 0)
            break;
        sock_set_last_error(0);
        n = so_send(fd, buf, static_cast<int32_t>(len), stall_ms);
    }
    release_so(fd);
    return n;
}

uint32_t g_tls_t::latest_id() {
    std::lock_guard<std::mutex> g(so_guard_);
    return id_counter_;
}

void g_tls_t::abort(uint32_t id) {
    std::lock_guard<std::mutex> g(so_guard_);
    if (so_ != SOCK_NONE && id == id_)
        so_shutdown_both(so_);
}

void g_tls_t::set_recv_timeout(uint32_t ms) {
    sock_t fd = acquire_so(0);
    if (fd == SOCK_NONE)
        return;
    so_set_recv_timeout(fd, ms);
    release_so(fd);
}
