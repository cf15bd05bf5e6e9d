// G_TASK: one seat of the hub. It carries one peer connection at a time,
// with its receive buffer, two send buffers, a reader thread, a writer
// thread and the events that coordinate them.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/net_conn.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"

struct G_TASK {
    g_event_t ev_wake_r;      // wakes the reader
    g_event_t ev_wake_w;      // wakes the writer (only with `write`)
    g_event_t ev_send_ready;  // a message waits at p_send
    g_event_t ev_send_done;   // created signalled: the send-buffer lock

    // Guarded by ev_send_done: written by the holder of the lock, the
    // writer's results read by the next holder.
    // The accept loop also clears the results for each new connection, so
    // they are atomics; send_conn tells a stale result from a current one.
    std::atomic<int32_t> send_result{0};
    std::atomic<int32_t> send_error{0};
    uint32_t send_conn = 0;  // connection id the message at p_send is for
    uint8_t send_flip = 0;
    uint8_t* p_send_base = nullptr;
    uint8_t* p_send_next = nullptr;
    uint8_t* p_send = nullptr;
    uint32_t size_send_max = 0;
    std::atomic<uint32_t> size_send{0};

    g_ws_t ws;

    std::atomic<uint8_t> connected{0};
    std::atomic<uint8_t> joined{0};
    std::atomic<uint8_t> running{0};

    g_thread_t thread_r;
    g_thread_t thread_w;

    uint32_t index = 0;
    uint8_t loud = 0;
    uint8_t write = 0;
    uint8_t* pRAM = nullptr;

    // This slot's copy of the address of the peer it accepted last.
    ipv4_addr addr_peer;

    G_TASK();
    ~G_TASK();
    G_TASK(const G_TASK&) = delete;
    G_TASK& operator=(const G_TASK&) = delete;

    // Starts the reader and (with `write`) the writer; ends the process when
    // a thread cannot be created.
    void start();
};

// Reader and writer entries and the worker loop (task_threads.cpp).
uint32_t bootstrap_r(void* slot);
uint32_t bootstrap_w(void* slot);
uint32_t bootstrap_p(void* first_slot);
void start_bootstrap_p(G_TASK* first_slot);

enum class task_role { reader, writer };
int32_t work(G_TASK& slot, g_event_t& wake, task_role role);

// Hand-off and writer loop (task_send.cpp).
// Relays one message to the slot's peer. True when handed to its writer.
bool send_packet(G_TASK& slot, const uint8_t* message, uint32_t length);
// Answers a ping of the slot's own WebSocket peer with a pong carrying the
// same payload (at most 125 bytes), through the slot's writer and in order
// with the messages relayed to it.
bool send_pong(G_TASK& slot, const uint8_t* payload, uint32_t length);
// Hands a close frame with status `code` to the slot's writer (draft-76
// peers get 0xFF 0x00), in order with what was handed to it before; nothing
// is sent to the connection after it. False when the connection is not a
// WebSocket, a close was already sent, or it could not be handed over.
// Callable from any thread; it waits only for the message in flight.
bool send_ws_close(G_TASK& slot, uint16_t code);
// Waits until the slot's writer has finished the message handed to it last
// (sent, failed, or dropped with its connection).
void wait_send_done(G_TASK& slot);
int32_t work_w(G_TASK& slot);
// Sends a TLS peer the session's close_notify, with the send lock held so
// it follows the message in flight (task_close.cpp).
bool send_tls_close(G_TASK& slot);
