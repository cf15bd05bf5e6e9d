/*
 * Composes a client's upgrade request and checks the server's reply against the key that was sent.
 * The same key text must go into ws_client_request and ws_client_check_answer, because the
 * expected accept value is computed from it. ws_client_answer_length finds where the header block
 * ends, which gives the length to check.
 */
#include "ws/ws_client_handshake.h"

#include <cstdio>
#include <cstring>

#include "ws/ws_base64.h"
#include "ws/ws_handshake.h"

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of header `name` (without colon) on a line of its own in the
// `n` bytes at `text`, blanks trimmed; sets *len. Null when absent.
const char* header_value(const char* text, uint32_t n, const char* name, uint32_t* len) {
    const uint32_t name_len = static_cast<uint32_t>(std::strlen(name));
    // The bound leaves room for CRLF, the name and its colon, so the comparisons below stay inside
    // the n bytes. The status line has no CRLF before it and is never matched.
    for (uint32_t at = 0; at + 2 + name_len + 1 <= n; ++at) {
        if (text[at] != '\r' || text[at + 1] != '\n')
            continue;
        const char* line = text + at + 2;
        uint32_t i = 0;
        while (i < name_len && lower(line[i]) == lower(name[i]))
            ++i;
        // Requiring the colon right after the name rejects longer names that merely begin with it.
        if (i != name_len || line[name_len] != ':')
            continue;
        const char* end = text + n;
        const char* v = line + name_len + 1;
        while (v < end && (*v == ' ' || *v == '\t'))
            ++v;
        const char* e = v;
        while (e < end && *e != '\r')
            ++e;
        while (e > v && (e[-1] == ' ' || e[-1] == '\t'))
            --e;
        *len = static_cast<uint32_t>(e - v);
        return v;
    }
    return nullptr;
}

}  // namespace

void ws_client_key(char* out, const uint8_t random16[16]) {
    // 16 bytes make six groups of four characters, 24 in all, plus the terminator.
    base64_encode(out, 16, random16);
}

uint32_t ws_client_request(char* out, uint32_t cap, const char* host_port, const char* key) {
    const int n = std::snprintf(out, cap,
                                "GET / HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                host_port, key);
    // snprintf returns the length the full text needs, so n >= cap means it was cut short.
    return (n < 0 || static_cast<uint32_t>(n) >= cap) ? 0 : static_cast<uint32_t>(n);
}

uint32_t ws_client_answer_length(const char* answer, uint32_t n) {
    for (uint32_t i = 0; i + 4 <= n; ++i)
        if (std::memcmp(answer + i, "\r\n\r\n", 4) == 0)
            return i + 4;
    return 0;
}

int32_t ws_client_check_answer(const char* answer, uint32_t n, const char* key, G_CRYPT& crypt) {
    if (n < 12 || std::memcmp(answer, "HTTP/1.1 101", 12) != 0)
        return WS_CLIENT_NOT_101;
    uint32_t got_len = 0;
    const char* got = header_value(answer, n, "Sec-WebSocket-Accept", &got_len);
    if (!got)
        return WS_CLIENT_BAD_ACCEPT;
    char want[WS_ACCEPT_LENGTH + 1];
    const uint32_t want_len = accept_key(want, crypt, key, static_cast<uint32_t>(std::strlen(key)));
    if (want_len == 0)
        return WS_CLIENT_NO_DIGEST;
    // Comparing lengths first keeps memcmp within the received value. The match is exact, as case
    // matters in base64.
    if (got_len != want_len || std::memcmp(got, want, want_len) != 0)
        return WS_CLIENT_BAD_ACCEPT;
    return WS_CLIENT_ACCEPTED;
}
