// WebSocket frames, in place: the decoder for what a peer sends and the
// encoder for what a receiver is sent. Both dialects: RFC 6455 frames when
// ws.version >= 13, draft-76 frames (0x00 payload 0xFF) below.
#pragma once

#include <cstdint>

#include "ws/ws_block.h"

// Results of ws_decrypt that end the connection.
constexpr int32_t WS_END_CLOSE = -8;        // a close frame; ws.version is set to 0
constexpr int32_t WS_END_BAD_FIRST = -1;    // RSV bit set; draft-76: first byte not 0x00
constexpr int32_t WS_END_CONTINUATION = -2; // continuation while no message is open
constexpr int32_t WS_END_UNSUPPORTED = 0;   // reserved opcode, close without FIN, a
                                            // fragmented or oversized control frame,
                                            // a length no frame here can have

// Decodes the frame whose first byte is at `frame`, `avail` bytes of which
// have arrived. The caller leaves at least one writable byte behind them.
// Sets ws.incomplete, ws.skip, ws.next_frame and ws.frame_len:
//  - incomplete = 1: the frame has not fully arrived. Returns `avail`;
//    frame_len is the frame's declared total size once it is known (RFC 6455
//    header lengths complete), else 0. Keep the bytes and call again with
//    more behind them.
//  - skip = 1: a whole frame that carries no message (ping, pong, a data
//    frame with an empty payload). Returns 0; *payload is set; frame_len is
//    the frame's size; next_frame = 1 when bytes follow it.
//  - result > 0, neither flag: a data payload of `result` bytes at *payload,
//    unmasked where it lies and followed by a zero byte (draft-76: the
//    payload without its 0x00 and 0xFF; the 0xFF is overwritten).
//    frame_len is what the frame occupies from `frame`, so the next frame
//    starts at frame + frame_len; next_frame = 1 when bytes follow.
//  - result <= 0, neither flag: end the connection (WS_END_*).
// RFC 6455 mode: when next_frame is set on entry, the zero written behind the
// previous payload is replaced by the saved first byte of this frame, so the
// call must be at frame + frame_len of the previous one.
int32_t ws_decrypt(ws_block& ws, uint8_t* frame, uint32_t avail, uint8_t** payload);

// Frames the `*len` bytes at `msg` into the send buffer `buf` of `cap`
// bytes. When msg already lies 10 to 16 bytes after buf it stays in place;
// otherwise it is moved (the areas may overlap) to buf + 10 (RFC 6455) or
// buf + 1 (draft-76). Returns the frame's first byte inside buf and sets
// *len to the frame's length; returns null with *len unchanged when an
// argument is null or *len is 0, or the frame does not fit.
// RFC 6455: one unmasked FIN frame with a 2, 4 or 10 byte header; text or
// binary from the receiver's running UTF-8 check (ws.opcode, utf8_pending,
// utf8_start). Draft-76: 0x00, the message, 0xFF.
uint8_t* ws_encrypt(ws_block& ws, uint8_t* buf, const uint8_t* msg, uint32_t cap, uint32_t* len);
