// Plain HTTP requests on the hub's port: the request-line recogniser that
// tells a request from a raw byte stream, and the answers a request without
// a WebSocket upgrade gets (a health report, or a refusal). Pure functions
// over bytes; the caller reads the socket and sends the answer.
#pragma once

#include <cstdint>

// What the first bytes of a connection are.
enum class http_start : uint8_t {
    more,     // a request line may still follow: wait for more bytes
    request,  // an HTTP/1.x request line: a method token, a space, a
              // request target, " HTTP/1."
    other,    // not a request: a raw byte stream
};

// Longest method token taken for one; a longer run of token characters is
// a raw stream.
constexpr uint32_t HTTP_METHOD_MAX = 24;

// Judges the `n` bytes at `p`, the first bytes the peer sent. `more` only
// while they are a proper prefix of a request line whose method is known
// by then: while the method is still being read, only a prefix of a common
// method (GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH, CONNECT, TRACE) is
// waited for; once it is followed by a space, any token counts. So a raw
// stream is told apart as soon as one byte breaks the form (a line end, a
// control byte, a second space before "HTTP/1."), and a raw peer's first
// word is not held back.
http_start http_request_start(const uint8_t* p, uint32_t n);

// True when the request in the `n` bytes at `req` asks for a WebSocket
// upgrade: a GET with an Upgrade header naming websocket, or with a
// Sec-WebSocket-Key or Sec-WebSocket-Key1 header (names in any case, at a
// line start within the header block).
bool http_wants_upgrade(const char* req, uint32_t n);

// What the hub reports on /health.
struct http_health {
    uint32_t peers = 0;      // peers joined now
    uint32_t slots = 0;      // slots in use
    uint32_t uptime_s = 0;   // seconds since start
    const char* kinds = "";  // the kinds offered, e.g. "RAW,TLS,WS,WSS"
};

// The body of the health answer: one line of JSON, e.g.
// {"peers":3,"slots":32,"kinds":["RAW","TLS","WS","WSS"],"uptime_s":4211}.
// Written NUL-terminated into `out` of `capacity` bytes; returns its length,
// or 0 when it does not fit.
uint32_t http_health_json(const http_health& h, char* out, uint32_t capacity);

// Room the answer of http_answer needs at most.
constexpr uint32_t HTTP_ANSWER_CAPACITY = 512;

// The answer to the request in the `n` bytes at `req` (its header block
// read as far as it came), which asks for no upgrade:
//  - GET or HEAD of /health (a query allowed): 200 with the JSON of `h`
//    (HEAD: headers only);
//  - GET or HEAD of anything else: 426 Upgrade Required, Upgrade: websocket;
//  - another method: 405 Method Not Allowed, Allow: GET, HEAD;
//  - a request whose header block never ended (`complete` false): 400.
// Every answer has Content-Length and Connection: close. Written into `out`
// (HTTP_ANSWER_CAPACITY bytes, NUL-terminated); returns its length, and the
// status in `*status`.
uint32_t http_answer(const char* req, uint32_t n, bool complete, const http_health& h, char* out, uint16_t* status);

// True when the request in the `n` bytes at `req` is a GET or HEAD of
// `path` (a query allowed); `*head` tells which.
bool http_asks_for(const char* req, uint32_t n, const char* path, bool* head);

// The answer to a WebSocket request that is refused: 400, 403 or 503, with
// Content-Length 0 and Connection: close. Static text; its length in `*n`.
const char* http_refusal(uint16_t status, uint32_t* n);

// The method and target of the request line at `req` (`n` bytes) in
// printable form for the console ("GET /health"), cut to fit `capacity`
// bytes (at least 32), NUL-terminated.
void http_request_shown(const char* req, uint32_t n, char* out, uint32_t capacity);
