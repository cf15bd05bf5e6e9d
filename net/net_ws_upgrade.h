// What the accept loop tells the upgrade handshake (g_ws_t::ws_handshake),
// and what it learns back.
#pragma once

#include <cstdint>

#include "ws/ws_request_verdict.h"

struct ws_handshake_io {
    ws_request_rules rules;
    uint32_t window_ms = 500;  // how long the request may take to arrive
    // The judgement, with the refused origin (forbidden) and whether the
    // header block ended (http).
    ws_request_verdict verdict;
    // Bytes kept at pRAM: the request (http), or the stream's first bytes,
    // already taken from the connection, which the relay sends on first
    // (stream). 0 for every other verdict.
    uint32_t length = 0;
};
