// The WebSocket state of a connection: framing flags, and the text/binary
// choice for the raw and TLS bytes it is sent, with its running UTF-8 check.
#pragma once

#include <atomic>
#include <cstdint>

#include "ws/ws_utf8.h"

struct ws_block {
    uint8_t saved_byte = 0;  // first byte of the next frame, under the payload's zero
    uint8_t trace = 0;       // handshake trace; nothing switches it on
    // Read by other slots' hand-offs while the owner may change them, hence
    // atomic.
    std::atomic<uint8_t> ws_on{0};  // the connection speaks WebSocket
    uint8_t incomplete = 0;         // decrypt: the frame has not fully arrived
    uint8_t next_frame = 0;         // decrypt: more bytes follow this frame
    uint8_t fragmented = 0;         // decrypt: a fragmented message has begun
    uint8_t frame_op = 0;           // decrypt: opcode of the whole frame decoded
    uint8_t frame_fin = 0;          // decrypt: its FIN bit
    // A close frame has been handed to this connection's writer: nothing is
    // sent to it afterwards. Set under the send-buffer lock, cleared by the
    // handshake.
    std::atomic<uint8_t> close_sent{0};
    uint32_t frame_len = 0;                     // decrypt: bytes the frame occupies from its first byte
                                                // (when incomplete: its declared size once known, else 0)
    uint32_t forced_opcode = 0;                 // outgoing opcode when not 0; nothing sets it
    uint32_t opcode = 1;                        // opcode of stream bytes sent: 1 text, 2 binary (sticky)
    int32_t utf8_pending = UTF8_PENDING_FRESH;  // UTF-8 check state of the stream bytes sent
    uint32_t utf8_start = UTF8_START_FRESH;
    std::atomic<uint32_t> version{0};  // 0 none, 8 draft-76, 13 RFC 6455
};
