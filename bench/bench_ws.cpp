/*
 * Covers both halves of the client's WebSocket handshake: ws_request makes a key and the request
 * text, and ws_check_response judges the answer against that key. The caller must keep the key
 * between the two calls, one per connection.
 */
#include "bench/bench_ws.h"

#include <openssl/rand.h>

#include "crypt/crypt.h"
#include "ws/ws_client_handshake.h"

namespace bench {

std::string ws_request(const std::string& host, uint16_t port, std::string& key) {
    unsigned char raw[16];
    // Without random bytes a fixed sequence (11, 48, 85, ...) is used, so a request can still be
    // built.
    if (RAND_bytes(raw, sizeof raw) != 1)
        for (size_t i = 0; i < sizeof raw; ++i)
            raw[i] = static_cast<unsigned char>(i * 37 + 11);
    char k[WS_CLIENT_KEY_LENGTH + 1];
    ws_client_key(k, raw);
    key = k;
    const std::string host_port = host + ":" + std::to_string(port);
    char req[WS_CLIENT_REQUEST_MAX];
    const uint32_t n = ws_client_request(req, sizeof req, host_port.c_str(), k);
    return std::string(req, n);
}

// Returns an empty string on success, otherwise the reason.
std::string ws_check_response(const std::string& head, const std::string& key) {
    G_CRYPT crypt;
    switch (ws_client_check_answer(head.data(), uint32_t(head.size()), key.c_str(), crypt)) {
    case WS_CLIENT_ACCEPTED:
        return {};
    case WS_CLIENT_NOT_101:
        // With no line break in head, find gives npos and the whole text is quoted.
        return "no 101 answer: " + head.substr(0, head.find("\r\n"));
    case WS_CLIENT_BAD_ACCEPT:
        return "wrong or missing Sec-WebSocket-Accept";
    default:
        return "SHA-1 failed";
    }
}

}  // namespace bench
