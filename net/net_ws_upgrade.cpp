// The WebSocket upgrade of a freshly accepted connection: the "GET " test,
// reading the request until its header block is complete, the answer.
#include <cstdio>
#include <cstring>

#include "net/net_conn.h"
#include "platform/process.h"
#include "ws/ws_handshake.h"

namespace {

// How long a request may take to arrive whole, from its first byte.
constexpr uint64_t REQUEST_WINDOW_MS = 500;

}  // namespace

int32_t g_ws_t::ws_handshake(uint8_t* pRAM, uint32_t packet_length_r) {
    if (!pRAM || packet_length_r < 256)
        return -1;

    // Nothing is consumed unless the peer opens with "GET ": over TLS the
    // first decrypted bytes are looked at the same way.
    uint8_t head[4];
    if (tls.peek(head, sizeof(head)) != 4 || std::memcmp(head, "GET ", 4) != 0)
        return -1;

    char c_header_server[WS_RESPONSE_CAPACITY];
    std::memset(c_header_server, 0, sizeof(c_header_server));
    incomplete = 0;
    next_frame = 0;
    fragmented = 0;
    close_sent = 0;

    // Read until the header block (and a draft-76 body) is complete or the
    // window has passed; only then judge the request.
    const uint32_t room = packet_length_r - 1;
    uint32_t n = 0;
    uint64_t deadline = 0;
    for (;;) {
        int32_t r = tls.recv(pRAM + n, room - n);
        if (r < 0 && n == 0) {
            if (trace)
                std::printf("[%i] tls.recv(pRAM, size)\n", sock_last_error());
            return -1;
        }
        if (r == 0 && n == 0) {
            if (trace)
                std::printf("\n[connection closed]");
            return -1;
        }
        if (r <= 0)
            break;
        n += static_cast<uint32_t>(r);
        pRAM[n] = 0;
        if (ws_request_complete(reinterpret_cast<const char*>(pRAM), n))
            break;
        if (n >= room)
            return WS_HANDSHAKE_REFUSED;
        uint64_t now = process_monotonic_ms();
        if (deadline == 0)
            deadline = now + REQUEST_WINDOW_MS;
        if (now >= deadline)
            break;
        tls.set_recv_timeout(static_cast<uint32_t>(deadline - now));
    }
    pRAM[n] = 0;
    if (trace)
        std::printf("%s", reinterpret_cast<const char*>(pRAM));

    int32_t r = response_rfc6455(c_header_server, reinterpret_cast<const char*>(pRAM), *this, crypt, n);
    if (r <= 0) {
        std::printf("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
        return -1;
    }
    if (trace)
        std::printf(version < 13 ? "\n\n%s\n\n" : "%s", c_header_server);
    if (tls.send(reinterpret_cast<const uint8_t*>(c_header_server), static_cast<uint32_t>(r)) <= 0) {
        std::printf("[%i] tls.send(c_header_server, c_header_server_size)\n", sock_last_error());
        return -1;
    }
    opcode = 1;
    utf8_start = 1;
    ws_on = 1;
    utf8_pending = 3;
    return 0;
}
