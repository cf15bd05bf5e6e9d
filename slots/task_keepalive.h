// Keepalive of a slot's peer connection: what finds a peer that vanished
// (a phone that lost its network, a closed laptop: no FIN, no RST) and what
// keeps a quiet link open through proxies and NAT that drop idle ones.
//
// - Every peer socket gets TCP keepalive at the interval and, with a send
//   stall bound, TCP_USER_TIMEOUT of it: the kernel cuts a peer that
//   answers no probe or acknowledges no data, and the reader's next call
//   fails with SOCK_ETIMEDOUT. This is all raw, TLS and draft-76 peers get.
// - An RFC 6455 peer (WS, WSS) is also sent an empty ping every interval,
//   also while it is sending itself, and is closed (1001) once nothing at
//   all arrived from it for two intervals. Its reader waits one interval
//   per receive: a wait that runs out is a silent interval.
#pragma once

#include <cstdint>

#include "platform/socket.h"

struct G_TASK;

// The reader's keepalive state for one connection.
struct ws_keepalive {
    uint32_t interval_ms = 0;   // 0: this connection is not pinged
    uint64_t last_ping_ms = 0;  // coarse clock
    uint32_t silent = 0;        // receive waits in a row that ran out
};

// The keepalive options every accepted peer socket gets before anything is
// read from it (g_hub.keepalive_ms, g_hub.send_ack_timeout_ms).
void keepalive_socket(sock_t s);

// At the start of the relay: an RFC 6455 peer with the interval set gets a
// receive time-out of one interval and its pings; any other peer's state
// stays off.
void keepalive_start(G_TASK& self, ws_keepalive& k);

// After a receive that brought bytes: the peer is alive; it is pinged when
// an interval has passed since its last ping.
void keepalive_heard(G_TASK& self, ws_keepalive& k);

// After a receive whose wait of one interval ran out. True: the reader
// receives again (the peer was pinged, or the hub is stopping and ends it
// itself). False: nothing arrived for two intervals; the peer was sent a
// close frame (1001) and, over TLS, the closing alert, as far as its
// socket takes them without waiting, one console line says so, and the
// reader ends the connection.
bool keepalive_silent(G_TASK& self, ws_keepalive& k);
