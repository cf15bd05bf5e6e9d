// The link's bytes to and from the hub: a plain socket, or a TLS session
// over it. Which of the two is decided once, when the link opens (`tls` set
// or not); nothing above this file asks again. No locks here: hub_link says
// which thread may call what, and when.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bridge/bridge_tls.h"
#include "platform/socket.h"

// Results of hub_wire::read besides a byte count.
constexpr int32_t HUB_WIRE_AGAIN = -2;  // nothing now: would block, or the receive time-out passed

struct hub_wire {
    sock_t s = SOCK_NONE;
    bridge_tls* tls = nullptr;  // null: plain WebSocket
    bool nonblocking = false;   // the upgrade is done: no call waits any more

    // Up to `len` bytes: >0 read, 0 the hub closed, HUB_WIRE_AGAIN nothing
    // now, -1 failed (sock_last_error tells why).
    int32_t read(uint8_t* buf, int32_t len);
    // On the blocking socket, before the upgrade is done: all `len` bytes.
    // Returns len, or -1.
    int32_t write_all(const uint8_t* buf, size_t len);
    // On the non-blocking socket: what the socket takes of `len` bytes now.
    // >0 bytes taken, 0 none now (offer the same bytes again), -1 failed.
    int32_t write_some(const uint8_t* buf, size_t len);
    // True when decrypted bytes wait inside the TLS session, so the socket
    // shows nothing for them.
    bool pending() const;
    // Ends the session and closes the socket; harmless when closed.
    void close();
};
