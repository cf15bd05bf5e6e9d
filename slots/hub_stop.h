// The orderly stop of a running hub, asked for by the operator.
#pragma once

#include <cstdint>

// How long the whole stop may take: what the peers have not taken by then
// is abandoned and their connections closed.
constexpr uint32_t STOP_BOUND_MS = 2000;

// Accepts nothing more, sends every WebSocket peer a close frame with 1001
// (going away) and every TLS peer a close_notify (a secure WebSocket peer
// after the peer's close frame, or at the bound), closes raw peers and the
// connections still being classified, waits for the peers to go (at most
// `bound_ms`), then closes whatever is left. Each slot's reader prints its
// fin line as its connection ends and returns once it sees `stopping`.
void hub_stop(uint32_t bound_ms);
