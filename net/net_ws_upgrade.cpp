// The first bytes of a freshly accepted connection: an HTTP request line
// or a raw stream; for a request, reading it until its header block is
// complete; for a WebSocket upgrade, the answer.
#include <cstdio>
#include <cstring>

#include "net/net_conn.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "ws/ws_handshake.h"
#include "ws/ws_http.h"
#include "ws/ws_origin.h"

namespace {

// While the first bytes are only the start of a request line, the next
// look comes after this pause: the bytes already there keep a peek from
// waiting, so it cannot wait for the rest by itself.
constexpr uint32_t REQUEST_LINE_PAUSE_MS = 10;

}  // namespace

int32_t g_ws_t::ws_handshake(uint8_t* pRAM, uint32_t packet_length_r, ws_handshake_io& io) {
    if (!pRAM || packet_length_r < 256)
        return -1;
    const uint32_t room = packet_length_r - 1;

    // Only a request line, or anything that opens with "GET " (a WebSocket
    // handshake attempt, however broken), is consumed; anything else stays
    // for the relay. A line split over several segments is waited for,
    // within the window.
    const uint64_t deadline = process_monotonic_ms() + io.window_ms;
    for (;;) {
        const int32_t seen = tls.peek(pRAM, room);
        if (seen <= 0)
            return -1;
        const http_start start = http_request_start(pRAM, static_cast<uint32_t>(seen));
        if (start == http_start::request)
            break;
        const bool get = seen >= 4 && std::memcmp(pRAM, "GET ", 4) == 0;
        if (start == http_start::other || process_monotonic_ms() >= deadline) {
            if (get)
                break;
            return -1;
        }
        thread_sleep_ms(REQUEST_LINE_PAUSE_MS);
    }

    char c_header_server[WS_RESPONSE_CAPACITY];
    std::memset(c_header_server, 0, sizeof(c_header_server));
    incomplete = 0;
    next_frame = 0;
    fragmented = 0;
    close_sent = 0;

    // Read until the header block (and a draft-76 body) is complete or the
    // window has passed; only then judge the request.
    uint32_t n = 0;
    bool complete = false;
    for (;;) {
        int32_t r = tls.recv(pRAM + n, room - n);
        if (r < 0 && n == 0) {
            if (trace)
                std::printf("[%i] tls.recv(pRAM, size)\n", sock_last_error());
            return WS_HANDSHAKE_REFUSED;
        }
        if (r == 0 && n == 0) {
            if (trace)
                std::printf("\n[connection closed]");
            return WS_HANDSHAKE_REFUSED;
        }
        if (r <= 0)
            break;
        n += static_cast<uint32_t>(r);
        pRAM[n] = 0;
        if (ws_request_complete(reinterpret_cast<const char*>(pRAM), n)) {
            complete = true;
            break;
        }
        if (n >= room)
            break;
        uint64_t now = process_monotonic_ms();
        if (now >= deadline)
            break;
        tls.set_recv_timeout(static_cast<uint32_t>(deadline - now));
    }
    pRAM[n] = 0;
    if (trace)
        std::printf("%s", reinterpret_cast<const char*>(pRAM));
    const char* req = reinterpret_cast<const char*>(pRAM);
    io.request_length = n;
    io.request_complete = complete;
    if (io.admit != nullptr) {
        const uint16_t status = io.admit(io.admit_context, req, n);
        if (status != 0) {
            uint32_t length = 0;
            const char* refusal = http_refusal(status, &length);
            tls.send(reinterpret_cast<const uint8_t*>(refusal), length);
            return WS_HANDSHAKE_ADMIT_REFUSED;
        }
    }

    // A browser's request from a page that is not allowed is refused before
    // anything else of it counts, whatever its dialect or form, upgrade or not.
    if (!ws_request_origin_allowed(req, n, io.allowed_origins, io.refused_origin)) {
        tls.send(reinterpret_cast<const uint8_t*>(WS_FORBIDDEN_RESPONSE), WS_FORBIDDEN_RESPONSE_LENGTH);
        return WS_HANDSHAKE_FORBIDDEN;
    }
    // A request that asks for no upgrade is answered by the caller, never
    // relayed; so is one whose header block never ended.
    const bool request_line = http_request_start(pRAM, n) == http_start::request;
    if (request_line && !http_wants_upgrade(req, n))
        return WS_HANDSHAKE_HTTP;
    if (!complete && n >= room)
        return WS_HANDSHAKE_REFUSED;

    uint32_t refusal_length = 0;
    if (!io.upgrade_allowed && http_wants_upgrade(req, n)) {
        const char* refusal = http_refusal(403, &refusal_length);
        tls.send(reinterpret_cast<const uint8_t*>(refusal), refusal_length);
        return WS_HANDSHAKE_KIND_REFUSED;
    }

    int32_t r = response_rfc6455(c_header_server, req, *this, crypt, n);
    if (r <= 0) {
        // The request is consumed, never relayed; the connection goes on
        // as a byte stream.
        std::printf("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
        return -1;
    }
    if (trace)
        std::printf(version < 13 ? "\n\n%s\n\n" : "%s", c_header_server);
    if (tls.send(reinterpret_cast<const uint8_t*>(c_header_server), static_cast<uint32_t>(r)) <= 0) {
        std::printf("[%i] tls.send(c_header_server, c_header_server_size)\n", sock_last_error());
        return WS_HANDSHAKE_REFUSED;
    }
    opcode = 1;
    utf8_start = 1;
    ws_on = 1;
    utf8_pending = 3;
    return 0;
}
