/*
 * Classifies the opening bytes of a new connection by peeking at them, so they stay on the stream
 * for whatever reads next. Both functions peek again from the first byte on each pass, pausing
 * between looks, until the bytes are decisive, the receive ends or a deadline passes. Only a
 * complete, well-formed PROXY header is ever consumed.
 */
#include "slots/task_proxy.h"

#include "net/net_proxy_header.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "slots/hub.h"
#include "slots/task.h"
#include "ws/ws_http.h"

namespace {

// While the first bytes are only the start of a header, the next look
// comes after this pause: bytes already there keep a peek from waiting.
constexpr uint32_t PEEK_PAUSE_MS = 10;

}  // namespace

proxy_step read_proxy_header(G_TASK& slot, const char** why) {
    g_tls_t& tls = slot.ws.tls;
    const uint32_t room = g_hub.packet_length_r - 1;
    const uint64_t deadline = process_monotonic_ms() + PROXY_HEADER_TIMEOUT_MS;
    *why = "no PROXY header within 3 s";
    for (;;) {
        const int32_t seen = tls.recv_raw(slot.pRAM, room, true);
        // Read after the receive, so time spent blocked in it counts toward the deadline.
        const uint64_t now = process_monotonic_ms();
        if (seen == 0) {
            *why = "closed before a PROXY header";
            return proxy_step::refused;
        }
        if (seen < 0) {
            // A receive that timed out waits again, up to the bound.
            if (now >= deadline || !sock_err_timed_out(tls.err_recv.load()))
                return proxy_step::refused;
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(seen);
        // A start still too short to rule out a PROXY header goes to the parser below; only a
        // definite mismatch is tried as HTTP. An undecided result from either falls through to the
        // pause and another peek.
        if (proxy_header_start(slot.pRAM, n) == proxy_start::other) {
            const http_start h = http_request_start(slot.pRAM, n);
            if (h == http_start::request)
                return proxy_step::http;
            if (h == http_start::other) {
                *why = "no PROXY header";
                return proxy_step::refused;
            }
        } else {
            const proxy_header p = proxy_header_parse(slot.pRAM, n, room);
            if (p.result == proxy_result::malformed) {
                *why = p.reason;
                return proxy_step::refused;
            }
            if (p.result == proxy_result::header) {
                // Exactly the header's bytes leave the stream.
                for (uint32_t taken = 0; taken < p.length;) {
                    // Without the peek flag this consumes. A 28-byte header may come off as 20 and
                    // then 8; asking for the remainder only keeps the client's bytes unread.
                    const int32_t r = tls.recv_raw(slot.pRAM, p.length - taken);
                    if (r <= 0) {
                        *why = "closed inside the PROXY header";
                        return proxy_step::refused;
                    }
                    taken += static_cast<uint32_t>(r);
                }
                if (p.source == proxy_source::address)
                    slot.addr_client = p.addr;
                return proxy_step::header;
            }
        }
        // Tested after parsing, so a header that completes on the last look is still accepted.
        if (now >= deadline)
            return proxy_step::refused;
        thread_sleep_ms(PEEK_PAUSE_MS);
    }
}

first_bytes peek_for_proxy_header(G_TASK& slot, uint32_t window_ms) {
    uint8_t head[PROXY_V2_FIXED];
    const uint64_t deadline = process_monotonic_ms() + window_ms;
    for (;;) {
        const int32_t seen = slot.ws.tls.recv_raw(head, sizeof head, true);
        if (seen <= 0)
            return first_bytes::none;
        const proxy_start s = proxy_header_start(head, static_cast<uint32_t>(seen));
        // A start still undecided at the deadline counts as other.
        if (s != proxy_start::more || process_monotonic_ms() >= deadline)
            return s == proxy_start::header ? first_bytes::proxy_header : first_bytes::other;
        thread_sleep_ms(PEEK_PAUSE_MS);
    }
}
