// The client side of the RFC 6455 opening handshake: the upgrade request
// and the check of the server's answer. Plain functions over text.
#pragma once

#include <cstdint>

#include "crypt/crypt.h"

constexpr uint32_t WS_CLIENT_KEY_LENGTH = 24;    // base64 of 16 bytes
constexpr uint32_t WS_CLIENT_REQUEST_MAX = 512;  // request capacity for a host of up to 255 bytes

// Sec-WebSocket-Key from 16 random bytes into `out` (25 bytes, NUL-terminated).
void ws_client_key(char* out, const uint8_t random16[16]);

// Writes the upgrade request for `host_port` ("host:port", as the Host
// header carries it) and `key` into `out` of `cap` bytes, NUL-terminated.
// Returns its length, or 0 when it does not fit.
uint32_t ws_client_request(char* out, uint32_t cap, const char* host_port, const char* key);

// The length of the answer's header block (up to and including the blank
// line) in the `n` bytes at `answer`, or 0 when it has not ended yet. Bytes
// behind it are the first frames.
uint32_t ws_client_answer_length(const char* answer, uint32_t n);

// Results of ws_client_check_answer.
constexpr int32_t WS_CLIENT_ACCEPTED = 0;
constexpr int32_t WS_CLIENT_NOT_101 = 1;     // the status line is not "HTTP/1.1 101"
constexpr int32_t WS_CLIENT_BAD_ACCEPT = 2;  // Sec-WebSocket-Accept missing or wrong
constexpr int32_t WS_CLIENT_NO_DIGEST = 3;   // the SHA-1 could not be computed

// Judges the header block of `n` bytes at `answer` for the request sent
// with `key`: status 101 and the accept value SHA-1(key || GUID) in base64
// (header names compared without regard to case). Uses `crypt` for the digest.
int32_t ws_client_check_answer(const char* answer, uint32_t n, const char* key, G_CRYPT& crypt);
