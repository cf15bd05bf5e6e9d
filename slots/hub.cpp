/*
 * Defines the shared process state and works out which peer kinds can be served.
 */
#include "slots/hub.h"

#include "slots/hub_kinds.h"
#include "tls/tls_context.h"

hub_published g_hub;

std::atomic<int32_t> active_count{0};
std::atomic<uint8_t> stopping{0};
std::atomic<uint8_t> line_open{0};
std::atomic<sock_t> so_listen{SOCK_NONE};
std::atomic<uint8_t> stop_requested{0};

g_event_t ev_wake_p;
g_thread_t thread_p;

uint8_t hub_kinds_offered() {
    // Without TLS, a mask of 0x0F shrinks to 5.
    return tls_server_enabled() ? g_hub.kinds : static_cast<uint8_t>(g_hub.kinds & (KIND_RAW | KIND_WS));
}
