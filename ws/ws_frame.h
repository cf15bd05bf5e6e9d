// WebSocket frames, in place: the decoder for what a peer sends and the
// encoder for what a receiver is sent. The names ws_decrypt / ws_encrypt
// are the codebase's own: they unwrap and wrap frames (unmasking, headers),
// nothing is enciphered. Both dialects: RFC 6455 frames when
// ws.version >= 13, draft-76 frames (0x00 payload 0xFF) below.
#pragma once

#include <cstdint>

#include "ws/ws_block.h"

// Opcodes of RFC 6455 frames. A draft-76 data frame decodes as WS_OP_TEXT,
// its closing bytes 0xFF 0x00 as WS_OP_CLOSE.
constexpr uint8_t WS_OP_CONTINUATION = 0;
constexpr uint8_t WS_OP_TEXT = 1;
constexpr uint8_t WS_OP_BINARY = 2;
constexpr uint8_t WS_OP_CLOSE = 8;
constexpr uint8_t WS_OP_PING = 9;
constexpr uint8_t WS_OP_PONG = 10;

// ws_block::version of the two dialects.
constexpr uint32_t WS_VERSION_DRAFT76 = 8;
constexpr uint32_t WS_VERSION_RFC6455 = 13;

// Largest payload of a control frame (ping, pong, close).
constexpr uint32_t WS_CONTROL_MAX = 125;

// Results of ws_decrypt that end the connection.
constexpr int32_t WS_END_PROTOCOL = -1;  // a frame no peer may send: RSV bit
                                         // set, reserved opcode, continuation
                                         // with nothing to continue, a new
                                         // message inside a fragmented one,
                                         // fragmented or oversized control
                                         // frame, 64-bit length with its high
                                         // half set; draft-76: a first byte
                                         // that starts no frame. Close 1002.
constexpr int32_t WS_END_TOO_BIG = -2;   // a length no buffer here can hold. Close 1009.

// Decodes the frame whose first byte is at `frame`, `avail` bytes of which
// have arrived. The caller leaves at least one writable byte behind them.
// Sets ws.incomplete, ws.next_frame, ws.frame_len, ws.frame_op, ws.frame_fin:
//  - incomplete = 1: the frame has not fully arrived. Returns `avail`;
//    frame_len is the frame's declared total size once it is known (RFC 6455
//    header lengths complete), else 0. Keep the bytes and call again with
//    more behind them.
//  - result >= 0, incomplete = 0: a whole frame whose payload of `result`
//    bytes lies at *payload, unmasked where it lies and followed by a zero
//    byte (draft-76: the payload without its 0x00 and 0xFF; the 0xFF is
//    overwritten). frame_op is its opcode, frame_fin its FIN bit (draft-76:
//    always 1). frame_len is what the frame occupies from `frame`, so the
//    next frame starts at frame + frame_len; next_frame = 1 when bytes
//    follow. Data frames keep ws.fragmented: set by a first fragment, cleared
//    by the final continuation.
//  - result < 0: end the connection (WS_END_*).
// RFC 6455 mode: when next_frame is set on entry, the zero written behind the
// previous payload is replaced by the saved first byte of this frame, so the
// call must be at frame + frame_len of the previous one.
int32_t ws_decrypt(ws_block& ws, uint8_t* frame, uint32_t avail, uint8_t** payload);

// Size of the header of an unmasked RFC 6455 frame carrying `n` payload
// bytes: 2 up to 125, 4 up to 65535, else 10.
uint32_t ws_header_size(uint64_t n);

// Bytes of the whole frame carrying `n` payload bytes to a receiver:
// RFC 6455 (version >= 13) ws_header_size(n) + n, draft-76 n + 2.
uint32_t ws_frame_size(uint32_t version, uint32_t n);

// Largest payload one frame to a receiver may carry when the frame must fit
// `cap` bytes: RFC 6455 (version >= 13) the largest n with
// ws_header_size(n) + n <= cap, draft-76 cap - 2. 0 when nothing fits.
uint32_t ws_payload_max(uint32_t version, uint32_t cap);

// Frames the `*len` bytes at `msg` into the send buffer `buf` of `cap`
// bytes. When msg already lies 10 to 16 bytes after buf it stays in place
// and the header goes in front of it; otherwise it is moved (the areas may
// overlap) behind a header written at buf itself, so the frame starts at
// buf and only the header it needs is taken from `cap`. Returns the frame's
// first byte inside buf and sets *len to the frame's length; returns null
// with *len unchanged when an argument is null or *len is 0, or the frame
// does not fit.
// RFC 6455: one unmasked FIN frame with a 2, 4 or 10 byte header; text or
// binary from the receiver's running UTF-8 check (ws.opcode, utf8_pending,
// utf8_start). Draft-76: 0x00, the message, 0xFF.
uint8_t* ws_encrypt(ws_block& ws, uint8_t* buf, const uint8_t* msg, uint32_t cap, uint32_t* len);

// What a relayed message is, which decides the opcode of its frames to an
// RFC 6455 receiver.
enum class ws_msg_kind : uint8_t {
    stream,   // bytes of a raw or TLS peer: the receiver's running UTF-8 check
              // decides (ws.opcode, utf8_pending, utf8_start), as ws_encrypt
    text,     // an RFC 6455 text message, checked as UTF-8 when it arrived
    binary,   // an RFC 6455 binary message
    draft76,  // a draft-76 message: text when it is valid UTF-8 on its own,
              // else binary; the receiver's UTF-8 state is left alone
};

// Writes the header of the frame ws_encrypt would build around the `n`
// bytes at `msg` into `head` (room for 10 bytes) and returns its size, so a
// caller can send header and payload as two pieces without moving the
// payload. RFC 6455: 2, 4 or 10 bytes, text or binary chosen (and the
// receiver's UTF-8 state advanced) exactly as ws_encrypt does. Draft-76: the
// single 0x00; the frame then ends with one 0xFF behind the payload.
uint32_t ws_frame_head(ws_block& ws, const uint8_t* msg, uint32_t n, uint8_t* head);

// The opcode a whole message of `kind` (not stream) goes out with to an
// RFC 6455 receiver: text or binary as it came, a draft-76 message text when
// the `n` bytes at `msg` are valid UTF-8. ws.forced_opcode, when set, wins.
uint8_t ws_message_opcode(const ws_block& ws, ws_msg_kind kind, const uint8_t* msg, uint32_t n);

// Writes the header of one unmasked RFC 6455 data frame of `n` payload
// bytes with `opcode` (WS_OP_CONTINUATION for a later fragment) and the FIN
// bit `fin` into `head` (room for 10 bytes); returns its size, 2, 4 or 10.
uint32_t ws_data_head(uint8_t opcode, bool fin, uint32_t n, uint8_t* head);
