// The PROXY protocol header a balancer in TCP mode writes before the
// client's first byte (version 1, one text line; version 2, binary): a pure
// judgement of the bytes that arrived so far, no socket.
#pragma once

#include <cstdint>

#include "platform/net_addr.h"

// Longest version 1 line, its CRLF included.
constexpr uint32_t PROXY_V1_MAX = 107;
// Version 2: the fixed part (signature, version and command, family, length).
constexpr uint32_t PROXY_V2_FIXED = 16;

// Whether the first bytes of a connection open a PROXY header.
enum class proxy_start : uint8_t {
    more,    // a proper prefix of "PROXY " or of the v2 signature: wait
    header,  // "PROXY " or the 12-byte v2 signature
    other,   // neither
};

// Judges the `n` bytes at `p`. Allocates nothing.
proxy_start proxy_header_start(const uint8_t* p, uint32_t n);

enum class proxy_result : uint8_t {
    more,       // no judgement yet: read more bytes
    header,     // a whole header of `length` bytes
    malformed,  // never a header: `reason` says why
};

// Whose address the connection carries after a header.
enum class proxy_source : uint8_t {
    address,  // the client's, in `addr` (TCP4 / TCP6, v2 INET / INET6 stream)
    local,    // v2 LOCAL: the balancer's own connection (a health check)
    unknown,  // v1 UNKNOWN, v2 UNSPEC, a unix socket or another transport
};

struct proxy_header {
    proxy_result result = proxy_result::more;
    uint32_t length = 0;  // header: the bytes to take off the stream
    uint8_t version = 0;  // header: 1 or 2
    proxy_source source = proxy_source::unknown;
    net_addr addr;                 // source == address: address and port
    const char* reason = nullptr;  // malformed: static text
};

// Judges the first `n` bytes a trusted proxy sent. `capacity` is the most
// the caller can hold: a version 2 header longer than that is malformed
// (as is a version 1 line past PROXY_V1_MAX). A version 1 line is TCP4 /
// TCP6 with both addresses, both ports (decimal, 0 to 65535) and single
// spaces, or UNKNOWN followed by anything up to the CRLF. A version 2
// header needs version 2, command LOCAL or PROXY, a known family and
// transport, and a length that covers its family's address block; what
// follows the addresses (TLVs) is skipped. The result only changes from
// `more` as bytes are added, never for bytes past `length`. Allocates
// nothing.
proxy_header proxy_header_parse(const uint8_t* p, uint32_t n, uint32_t capacity);
