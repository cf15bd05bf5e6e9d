// Process-wide values: published by the application object's constructor
// before any slot thread starts, read without locks afterwards; plus the
// interlocked counters and flags every thread shares.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/net_trust_list.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"

struct G_TASK;

struct hub_published {
    G_TASK* tasks = nullptr;  // the first of the 32 slots
    uint8_t listen = 1;
    uint16_t connections = 0;
    uint32_t packet_length_r = 0;  // after the clamps
    uint32_t size_send_area = 0;   // 2 x packet_length_r
    uint32_t thread_stack_size = 0;
    uint32_t send_ack_timeout_ms = 0;
    uint32_t keepalive_ms = 0;         // WebSocket ping and TCP keepalive interval; 0: off
    uint32_t socket_buffer = 0;        // SO_RCVBUF of peer sockets, SO_SNDBUF 2x; 0: the kernel's
    const char* allowed_origins = "";  // comma list; empty: any origin
    uint32_t max_per_address = 0;      // joined or joining peers per address; 0: no limit
    uint8_t kinds = 0x0F;              // KIND_* mask of the kinds taken
    uint64_t start_ms = 0;             // monotonic time of the start, for the uptime
    uint64_t start_wall_s = 0;         // Unix time of the start
    trust_list proxy_from;             // trusted proxies; empty: no PROXY header is read
    trust_list metrics_from;           // addresses /metrics answers
};

extern hub_published g_hub;

extern std::atomic<int32_t> active_count;    // live connections
extern std::atomic<uint8_t> stopping;        // no further connection is served
extern std::atomic<uint8_t> line_open;       // a SYN line still owes its line break
extern std::atomic<sock_t> so_listen;        // the listening socket, or SOCK_NONE
extern std::atomic<uint8_t> stop_requested;  // the operator asked the hub to stop

extern g_event_t ev_wake_p;
extern g_thread_t thread_p;

// The kinds a peer can be taken as now: the built-in ones, less TLS and WSS
// while no certificate is loaded (KIND_* mask).
uint8_t hub_kinds_offered();
