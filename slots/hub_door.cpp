#include "slots/hub_door.h"

#include <atomic>
#include <cstdio>

#include "platform/clock_coarse.h"
#include "platform/socket_client.h"
#include "platform/thread.h"
#include "slots/hub.h"
#include "slots/slot_counters.h"
#include "ws/ws_http.h"

namespace {

// How long the door waits on the listening socket before it looks at the
// stop again.
constexpr uint32_t DOOR_WAIT_MS = 200;
// A connection waiting while slots are free is the readers' to accept: the
// door looks again after this pause.
constexpr uint32_t DOOR_YIELD_MS = 5;
// How long a refused connection may take to show a request (as the
// per-address refusal).
constexpr uint32_t FULL_PEEK_MS = 100;
// Refusal lines under a flood: at most one per this long.
constexpr uint64_t LINE_EVERY_MS = 1000;
// Room for the start of a request: enough to find its request line.
constexpr uint32_t PEEK_BYTES = 1024;
// After accepts failed for want of descriptors.
constexpr uint32_t RETRY_MS = 100;

// What the door did, for /metrics: written by the door thread alone.
std::atomic<uint64_t> accepted_by_door{0};

bool full() {
    return active_count.load() >= static_cast<int32_t>(g_hub.connections);
}

// Tells a WebSocket or HTTP request that arrives at once that the room is
// full; anything else is just closed.
void refuse(sock_t s) {
    uint8_t head[PEEK_BYTES];
    so_set_recv_timeout(s, FULL_PEEK_MS);
    const int32_t n = so_recv(s, head, sizeof(head), false);
    if (n > 0 && http_request_start(head, static_cast<uint32_t>(n)) == http_start::request) {
        uint32_t length = 0;
        const char* refusal = http_refusal(503, &length);
        so_send(s, refusal, static_cast<int32_t>(length));
    }
    so_shutdown_both(s);
    so_close(s);
}

}  // namespace

void door_run() {
    uint64_t last_line = 0;
    uint32_t unsaid = 0;  // refusals since the last line
    bool said = false;
    for (;;) {
        if (stopping.load() || stop_requested.load())
            return;
        const sock_t listener = so_listen.load();
        if (listener == SOCK_NONE)
            return;
        const int32_t ready = so_wait_readable(listener, DOOR_WAIT_MS);
        if (ready <= 0) {
            if (ready < 0)
                thread_sleep_ms(DOOR_WAIT_MS);
            continue;
        }
        if (!full()) {
            thread_sleep_ms(DOOR_YIELD_MS);
            continue;
        }
        net_addr peer;
        const sock_t s = so_accept(listener, &peer);
        if (s == SOCK_NONE) {
            if (sock_err_out_of_resources(sock_last_error()))
                thread_sleep_ms(RETRY_MS);
            continue;
        }
        count_own(accepted_by_door);
        refuse(s);
        const uint64_t now = clock_coarse_ms();
        if (said && now - last_line < LINE_EVERY_MS) {
            ++unsaid;
            continue;
        }
        line_open = 0;
        char shown[NET_ADDR_TEXT_SIZE];
        if (unsaid != 0)
            std::printf("\n!! full  refused %s: all %u slots are taken (%u more refused since the last line)\n",
                        net_addr_format(peer, shown, sizeof shown), g_hub.connections, unsaid);
        else
            std::printf("\n!! full  refused %s: all %u slots are taken\n", net_addr_format(peer, shown, sizeof shown),
                        g_hub.connections);
        said = true;
        last_line = now;
        unsaid = 0;
    }
}

uint64_t door_accepted() {
    return accepted_by_door.load(std::memory_order_relaxed);
}
