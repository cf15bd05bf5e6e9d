// The hub's counters in the Prometheus text exposition format (version
// 0.0.4): a pure function from one snapshot to the text; the caller sums
// the slots' counters into the snapshot and sends the answer.
#pragma once

#include <cstdint>

// Why a connection was refused before it joined the room, as counted in
// relayhub_refused_total{reason}.
enum refusal_reason : uint8_t {
    REFUSED_ORIGIN,              // a web page's origin not allowed (403)
    REFUSED_ADDRESS_LIMIT,       // the address holds its share of peers
    REFUSED_KIND,                // a kind of peer not taken
    REFUSED_CLIENT_CERTIFICATE,  // TLS: no certificate, or not from the CA
    REFUSED_PROXY,               // a PROXY header not from a trusted proxy, malformed, or missing
    REFUSED_FULL,                // every slot busy (a refusing full room)
    REFUSED_COUNT,
};

// Why the hub itself ended a joined peer's connection, as counted in
// relayhub_cut_total{reason}.
enum cut_reason : uint8_t {
    CUT_SEND_STALL,      // the peer took no byte within the send stall bound
    CUT_KEEPALIVE,       // the peer answered no keepalive
    CUT_PROTOCOL_ERROR,  // WebSocket close 1002
    CUT_INVALID_UTF8,    // WebSocket close 1007
    CUT_TOO_BIG,         // WebSocket close 1009
    CUT_COUNT,
};

// The label values of the two families, in the order of the enums.
const char* refusal_reason_name(uint8_t reason);
const char* cut_reason_name(uint8_t reason);

struct metrics_snapshot {
    uint64_t peers[4] = {};  // joined peers: RAW, TLS, WS, WSS
    uint64_t slots = 0;
    uint64_t accepted = 0;
    uint64_t refused[REFUSED_COUNT] = {};
    uint64_t received_messages = 0;
    uint64_t received_bytes = 0;
    uint64_t delivered_messages = 0;
    uint64_t delivered_bytes = 0;
    uint64_t cut[CUT_COUNT] = {};
    uint64_t tls_ok = 0;
    uint64_t tls_failed = 0;
    int64_t certificate_expiry_s = 0;  // Unix time of notAfter; 0: no certificate
    const char* version = "";          // build_info's label (escaped when printed)
    uint64_t resident_bytes = 0;
    uint64_t open_fds = 0;
    uint64_t start_time_s = 0;  // Unix time
};

// Room metrics_text needs at most.
constexpr uint32_t METRICS_TEXT_CAPACITY = 6144;

// Writes the exposition text of `s` into `out` (`capacity` bytes,
// NUL-terminated): every family with its # HELP and # TYPE lines, each
// label value of a labelled family (the gauge of certificate expiry only
// with a certificate). Returns the length, or 0 when it did not fit.
// Allocates nothing.
uint32_t metrics_text(const metrics_snapshot& s, char* out, uint32_t capacity);

// Room metrics_answer needs at most.
constexpr uint32_t METRICS_ANSWER_CAPACITY = METRICS_TEXT_CAPACITY + 256;

// The whole HTTP answer to a scrape: 200 with Content-Type text/plain;
// version=0.0.4, Content-Length, Cache-Control: no-store, Connection: close
// and the text of `s` (with `head`, the headers alone; Content-Length
// still the text's). Into `out` (`capacity` bytes, NUL-terminated);
// returns its length, or 0 when it did not fit.
uint32_t metrics_answer(const metrics_snapshot& s, bool head, char* out, uint32_t capacity);
