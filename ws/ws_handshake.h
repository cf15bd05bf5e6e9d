// The WebSocket upgrade answers, RFC 6455 and draft-76, as pure functions
// over the request text. The socket-driving handshake lives with the
// connection record and calls these.
#pragma once

#include <cstdint>

#include "crypt/crypt.h"
#include "ws/ws_block.h"

constexpr uint32_t WS_RESPONSE_CAPACITY = 2048;  // c_header_server
constexpr uint32_t WS_ACCEPT_LENGTH = 28;        // base64 of a SHA-1 digest
constexpr uint32_t WS_FIELD_CAPACITY = 128;      // draft-76 Origin, Host, key digits (with NUL)

// The value of header `name` (colon included) in the `n` bytes at
// `request`: the first occurrence of the name anywhere (case-sensitive, not
// bound to a line start), past the next ':', past every byte whose signed
// value is 32 or less. Never beyond request + n; null when the name is absent.
const char* ws_header_value(const char* request, uint32_t n, const char* name);

// 1 when the request in the `n` bytes at `req` can be judged: its header
// block has ended ("\r\n\r\n") and, for a draft-76 request (a
// Sec-WebSocket-Key1 header and no Sec-WebSocket-Key), the 8-byte body has
// arrived behind it. Else 0.
int32_t ws_request_complete(const char* req, uint32_t n);

// Builds the answer to the upgrade request in the `n` bytes at `request`
// into `c_header_server` (WS_RESPONSE_CAPACITY bytes, NUL-terminated) and
// returns its length. A request without Sec-WebSocket-Key is passed to
// response_draft76. Sets ws.version to 13 once a key is found. Returns 0
// when the accept value cannot be computed. The first protocol of a
// Sec-WebSocket-Protocol list is echoed unless it would not fit.
int32_t response_rfc6455(char* c_header_server, const char* request, ws_block& ws, G_CRYPT& crypt, uint32_t n);

// The draft-76 answer: the response text, then the 16-byte MD5 answer
// (followed by a zero byte that is not counted). Returns its length, or 0
// when the request is not a usable draft-76 request: a header of Key1, Key2,
// Origin, Host missing, a key without spaces, an Origin, Host or key digit
// string longer than 127 bytes, no 8-byte body, or a failed digest. The
// challenge body is the request's last 8 bytes. Sets ws.version to 8 on
// success.
int32_t response_draft76(char* c_header_server, const char* request, ws_block& ws, G_CRYPT& crypt, uint32_t n);

// Sec-WebSocket-Accept for `key`: base64(SHA-1(key || GUID)) into `out`
// (WS_ACCEPT_LENGTH + 1 bytes, NUL-terminated). Returns its length, or 0 when
// the digest failed.
uint32_t accept_key(char* out, G_CRYPT& crypt, const char* key, uint32_t key_length);

// MD5 of the 16 challenge bytes into `out` (16 bytes and a zero byte).
// Returns 0, or -1 when the digest failed.
int32_t challenge_md5(G_CRYPT& crypt, const uint8_t* challenge, uint8_t* out);
