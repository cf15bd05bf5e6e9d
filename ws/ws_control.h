// Control frames the hub sends on its own: the pong that answers a ping, the
// keepalive ping and the close frame of a closing handshake, in both dialects.
#pragma once

#include <cstdint>

// Close status codes.
constexpr uint16_t WS_CLOSE_NORMAL = 1000;
constexpr uint16_t WS_CLOSE_GOING_AWAY = 1001;
constexpr uint16_t WS_CLOSE_PROTOCOL = 1002;
constexpr uint16_t WS_CLOSE_INVALID_DATA = 1007;  // e.g. text that is not UTF-8
constexpr uint16_t WS_CLOSE_TOO_BIG = 1009;

// Whether a peer may send `code` in a close frame: 1000-1003, 1007-1014
// and 3000-4999. 1004-1006 and 1015 are reserved for reports that never
// travel in a frame; the rest of 1000-2999 is unassigned.
bool ws_close_code_valid(uint32_t code);

// The status code that answers a peer's close frame with this payload: the
// peer's own code when it is valid, 1000 for an empty payload, 1002 for a
// one-byte payload or an invalid code.
uint16_t ws_close_reply_code(const uint8_t* payload, uint32_t n);

// Room the largest control frame the hub sends takes.
constexpr uint32_t WS_CONTROL_FRAME_MAX = 2 + 125;

// Builds a pong carrying `n` (at most 125) payload bytes into `out` (`cap`
// bytes). Returns the frame's length, or 0 when it does not fit, the
// payload is too long, or the dialect (draft-76, version < 13) has no pong.
uint32_t ws_pong_frame(uint32_t version, const uint8_t* payload, uint32_t n, uint8_t* out, uint32_t cap);

// Builds the hub's own keepalive ping, an empty RFC 6455 ping (0x89 0x00),
// into `out` (`cap` bytes). Returns its length, 2, or 0 when it does not
// fit or the dialect (draft-76) has no ping.
uint32_t ws_ping_frame(uint32_t version, uint8_t* out, uint32_t cap);

// Builds a close frame with status `code` into `out` (`cap` bytes):
// RFC 6455 0x88 0x02 and the code; draft-76 its closing bytes 0xFF 0x00.
// Returns the frame's length, or 0 when it does not fit.
uint32_t ws_close_frame(uint32_t version, uint16_t code, uint8_t* out, uint32_t cap);
