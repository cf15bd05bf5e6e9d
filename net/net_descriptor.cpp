// The socket of a connection record: ids, the use table, closing.
#include "net/net_descriptor.h"

#include "platform/debug_assert.h"

uint32_t net_descriptor::attach(sock_t s, uint32_t send_stall_ms) {
    if (s != SOCK_NONE)
        so_limit_send_stall(s, send_stall_ms);
    bool refused = false;
    {
        std::lock_guard<std::mutex> g(guard_);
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

uint32_t net_descriptor::current_id() {
    std::lock_guard<std::mutex> g(guard_);
    return id_;
}

uint32_t net_descriptor::latest_id() {
    std::lock_guard<std::mutex> g(guard_);
    return id_counter_;
}

void net_descriptor::abort(uint32_t id) {
    std::lock_guard<std::mutex> g(guard_);
    if (so_ != SOCK_NONE && id == id_)
        so_shutdown_both(so_);
}

sock_t net_descriptor::socket() {
    std::lock_guard<std::mutex> g(guard_);
    return so_;
}

sock_t net_descriptor::acquire(uint32_t id, uint32_t* send_stall_ms) {
    std::lock_guard<std::mutex> g(guard_);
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

void net_descriptor::release(sock_t fd) {
    sock_t to_close = SOCK_NONE;
    {
        std::lock_guard<std::mutex> g(guard_);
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

sock_t net_descriptor::detach() {
    std::lock_guard<std::mutex> g(guard_);
    const sock_t fd = so_;
    so_ = SOCK_NONE;
    id_ = 0;
    return fd;
}

void net_descriptor::retire(sock_t fd) {
    if (fd == SOCK_NONE)
        return;
    bool close_now = true;
    {
        std::lock_guard<std::mutex> g(guard_);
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
