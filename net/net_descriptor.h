// The socket of a connection record and the rule that closes it.
//
// Descriptor rule: close (detach, then retire) takes the socket out of the
// record and shuts it down at once, but the descriptor is closed by its
// last user. Every socket call holds a use on the descriptor it loaded
// (acquire / release), so a number the kernel hands to the next accept
// never receives bytes meant for the old connection.
//
// Connection ids: attach() gives every connection stored in the record a new
// id. A hand-off made for one connection carries its id, and the writer's
// send only touches the socket or session when that id is still current.
//
// Everything here is guarded by `guard()`, a mutex held only for moments
// and never around a socket call; any thread may call any function.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/socket.h"

class net_descriptor {
public:
    net_descriptor() = default;
    net_descriptor(const net_descriptor&) = delete;
    net_descriptor& operator=(const net_descriptor&) = delete;

    // Stores a new connection's socket; returns its id. 0 when `s` is
    // SOCK_NONE, or when four closed descriptors of this record still have
    // users, so `s` would have no use entry: it is then shut down and closed
    // here and the record carries no connection. With
    // `send_stall_ms` every send on this socket fails once the peer took
    // nothing for that long (so_send); 0 leaves its sends unbounded.
    uint32_t attach(sock_t s, uint32_t send_stall_ms);
    // The id of the connection the record carries now (0: none).
    uint32_t current_id();
    // The id given to the latest connection, open or already closed.
    uint32_t latest_id();
    // Shuts connection `id` down in both directions if it is still the
    // current one, so its reader ends it; the descriptor stays for the
    // reader's close().
    void abort(uint32_t id);
    // The socket of the current connection, or SOCK_NONE.
    sock_t socket();
    // Takes a use on the socket of connection `id` (0: the current one).
    // Returns SOCK_NONE, with SOCK_ENOTSOCK as the thread's last socket
    // error, when there is none.
    // *send_stall_ms, when given, receives the socket's send stall bound.
    sock_t acquire(uint32_t id, uint32_t* send_stall_ms = nullptr);
    // Drops a use taken by acquire; the last user of a closed socket
    // closes its descriptor.
    void release(sock_t fd);
    // First half of closing: takes the socket and the id out of the record,
    // so a hand-off for this connection that starts from now on is stale.
    // Returns the socket for retire (SOCK_NONE: there was none).
    sock_t detach();
    // Second half: shuts `fd` down in both directions at once, so a call
    // blocked on it in another thread returns; the descriptor itself is
    // closed now when it has no user, else by its last release.
    void retire(sock_t fd);

    // The guard, for a caller that must take something of its own together
    // with the connection check (the TLS session reference).
    std::mutex& guard() { return guard_; }
    // The current id; the caller holds guard().
    uint32_t id_held() const { return id_; }

private:
    struct fd_use {
        sock_t fd;
        int32_t uses;
        bool closing;
    };
    std::mutex guard_;
    sock_t so_ = SOCK_NONE;
    uint32_t so_stall_ms_ = 0;  // the send stall bound of so_
    uint32_t id_ = 0;
    uint32_t id_counter_ = 0;
    fd_use fds_[4] = {{SOCK_NONE, 0, false}, {SOCK_NONE, 0, false}, {SOCK_NONE, 0, false}, {SOCK_NONE, 0, false}};
};
