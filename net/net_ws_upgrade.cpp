// The first bytes of a freshly accepted connection, plain or inside TLS:
// gathered piece by piece until they are judged (ws/ws_request_verdict),
// then the answer the verdict carries.
#include "net/net_ws_upgrade.h"

#include <cstdio>

#include "net/net_conn.h"
#include "platform/process.h"
#include "platform/socket_client.h"
#include "ws/ws_frame.h"
#include "ws/ws_utf8.h"

int32_t g_ws_t::request_bytes(uint8_t* at, uint32_t size, uint32_t ms) {
    if (tls.ssl.load() == nullptr) {
        // Plain: the wait is on the socket, which then has bytes to take.
        sock_t s = tls.acquire_so(0);
        if (s == SOCK_NONE)
            return -1;
        const int32_t ready = so_wait_readable(s, ms);
        tls.release_so(s);
        if (ready <= 0)
            return -1;
    } else {
        // TLS: the session may hold decrypted bytes or part of a record
        // already; it waits on the socket only for what it still lacks.
        tls.set_recv_timeout(ms);
    }
    return tls.recv(at, size);
}

ws_request_kind g_ws_t::read_request(uint8_t* pRAM, uint32_t packet_length_r, ws_handshake_io& io) {
    io.length = 0;
    io.verdict = ws_request_verdict{};
    if (!pRAM || packet_length_r < 256) {
        io.verdict.kind = ws_request_kind::stream;
        return io.verdict.kind;
    }
    const uint32_t room = packet_length_r - 1;
    incomplete = 0;
    next_frame = 0;
    fragmented = 0;
    close_sent = 0;

    // Every piece the peer sends is taken and the whole judged again, so
    // the verdict never depends on where the pieces (or TLS records) were
    // cut; nothing is waited for beyond the window or the buffer.
    const uint64_t deadline = process_monotonic_ms() + io.window_ms;
    uint32_t n = 0;
    ws_request_end end = ws_request_end::open;
    pRAM[0] = 0;
    for (;;) {
        ws_request_judge(pRAM, n, end, io.rules, *this, crypt, io.answer, io.verdict);
        if (io.verdict.kind != ws_request_kind::more)
            break;
        const uint64_t now = process_monotonic_ms();
        const int32_t r = now < deadline ? request_bytes(pRAM + n, room - n, static_cast<uint32_t>(deadline - now)) : 0;
        if (r <= 0) {
            end = process_monotonic_ms() >= deadline ? ws_request_end::window : ws_request_end::closed;
            continue;
        }
        n += static_cast<uint32_t>(r);
        pRAM[n] = 0;
        if (n >= room)
            end = ws_request_end::full;
    }
    io.length = n;
    return io.verdict.kind;
}

ws_request_kind g_ws_t::answer_request(ws_handshake_io& io) {
    const ws_request_verdict& v = io.verdict;
    if (v.kind != ws_request_kind::rfc6455 && v.kind != ws_request_kind::draft76) {
        if (v.answer_length != 0)
            tls.send(v.answer, v.answer_length);
        return v.kind;
    }
    if (tls.send(v.answer, v.answer_length) <= 0) {
        std::printf("[%i] tls.send(c_header_server, c_header_server_size)\n", sock_last_error());
        io.verdict.kind = ws_request_kind::refused;
        return io.verdict.kind;
    }
    opcode = WS_OP_TEXT;
    utf8_start = UTF8_START_FRESH;
    utf8_pending = UTF8_PENDING_FRESH;
    ws_on = 1;
    return v.kind;
}

ws_request_kind g_ws_t::ws_handshake(uint8_t* pRAM, uint32_t packet_length_r, ws_handshake_io& io) {
    read_request(pRAM, packet_length_r, io);
    return answer_request(io);
}
