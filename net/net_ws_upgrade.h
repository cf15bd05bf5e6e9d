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
    // The bytes gathered at pRAM: the request, or the first bytes of a
    // stream, taken from the connection already, which the relay sends on
    // first (stream).
    uint32_t length = 0;
    // The 101 answer the verdict points to.
    char answer[WS_RESPONSE_CAPACITY];
};
