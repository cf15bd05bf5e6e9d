// The first step of a connection on a hub behind a balancer: the PROXY
// header a trusted proxy writes before its client's bytes, and the refusal
// of one from anybody else.
#pragma once

#include <cstdint>

struct G_TASK;

// What the first bytes of a connection from a trusted proxy were.
enum class proxy_step : uint8_t {
    header,   // a PROXY header, taken off the stream; addr_client is set
    http,     // an HTTP request with no header: an HTTP reverse proxy
    refused,  // malformed, another start, closed, or nothing within the bound
};

// How long a trusted proxy may take to send its whole header.
constexpr uint32_t PROXY_HEADER_TIMEOUT_MS = 3000;

// Reads the PROXY header of the slot's connection from a trusted proxy, as
// many receives as it takes within PROXY_HEADER_TIMEOUT_MS, and takes
// exactly its bytes off the stream, so the client's first bytes are
// classified as on a direct connection. A header naming a client sets
// slot.addr_client; LOCAL and UNKNOWN leave it. `*why` receives the reason
// of a refusal (static text). The connection's receive time-out is the
// classification window.
proxy_step read_proxy_header(G_TASK& slot, const char** why);

// What the first bytes of a connection from anybody else were.
enum class first_bytes : uint8_t {
    none,          // nothing arrived within the receive time-out
    proxy_header,  // "PROXY " or the version 2 signature
    other,
};

// Peeks at the connection's first bytes, as far as they arrive within
// `window_ms`, to tell whether they open a PROXY header. Consumes nothing.
first_bytes peek_for_proxy_header(G_TASK& slot, uint32_t window_ms);
