// The judgement of a connection's first bytes: a raw byte stream, a plain
// HTTP request, or a WebSocket upgrade request and its answer. A pure
// function over the bytes gathered so far; the caller reads them (from the
// socket, or decrypted from a TLS session, in whatever pieces they come),
// judges again after every piece while the verdict is `more`, and acts on
// the verdict (sends the answer, relays or closes).
#pragma once

#include <cstdint>

#include "crypt/crypt.h"
#include "ws/ws_block.h"
#include "ws/ws_handshake.h"
#include "ws/ws_origin.h"

enum class ws_request_kind : uint8_t {
    more,          // a request may still be forming: gather more bytes, judge again
    stream,        // no request: a byte stream, the bytes so far its first bytes
    broken,        // opens with "GET " but is no usable request or upgrade: the
                   // bytes are dropped and the connection goes on as a stream
    rfc6455,       // an RFC 6455 upgrade, answered with 101
    draft76,       // a draft-76 upgrade, answered with 101 and the MD5 answer
    http,          // an HTTP request that asks for no upgrade (the caller answers)
    refused,       // a request that can never be judged (it fills the buffer
                   // without ending its header block): closed, no answer
    forbidden,     // a request from an origin that is not allowed: 403
    kind_refused,  // an upgrade while upgrades are not taken: the refusal the
                   // rules name (403: WebSocket peers of this kind not taken)
};

// Why no more bytes will be gathered.
enum class ws_request_end : uint8_t {
    open,    // more bytes may come
    full,    // the bytes fill the room the caller has for them
    window,  // the time the request may take has passed
    closed,  // the peer closed or the read failed
};

// What the hub accepts of a request.
struct ws_request_rules {
    const char* allowed_origins = nullptr;  // comma list; null or empty: any
    bool upgrade_allowed = true;            // false: an upgrade is kind_refused
    uint16_t upgrade_refusal = 403;         // kind_refused answers with this status
};

// The verdict and what goes with it.
struct ws_request_verdict {
    ws_request_kind kind = ws_request_kind::more;
    // The bytes to send before anything else: the 101 answer (in the
    // caller's answer buffer) or a 403 (static text); none for the others.
    const uint8_t* answer = nullptr;
    uint32_t answer_length = 0;
    // The header block ended (http: the answer is 400 when it did not).
    bool complete = false;
    // forbidden: the refused origin, printable.
    char refused_origin[WS_ORIGIN_SHOWN_CAPACITY] = {0};
};

// Judges the `n` bytes at `req`, the first bytes the peer sent, with
// `end` telling whether more can come. The caller keeps a zero byte at
// req[n]. `more` only while `end` is open: while the bytes are a prefix of a
// request line (see http_request_start), or while a request line, or bytes
// that open with "GET ", lack the end of their header block (and a
// draft-76 request its 8-byte body). Then, in this order: an Origin that
// `rules` does not allow is forbidden; a request line that asks for no
// upgrade is http; a request that fills the room without ending is refused;
// an upgrade (one that asks for it, or any request an upgrade answer can be
// built for) while upgrades are not allowed is kind_refused; an upgrade the
// answer can be built for is rfc6455 or draft76, with the answer written
// into `answer` (WS_RESPONSE_CAPACITY bytes) and ws.version set; anything
// else that opens with "GET " is broken, and all the rest a stream.
// `crypt` computes the accept value and is left as it was found.
void ws_request_judge(const uint8_t* req, uint32_t n, ws_request_end end, const ws_request_rules& rules, ws_block& ws,
                      G_CRYPT& crypt, char* answer, ws_request_verdict& out);
