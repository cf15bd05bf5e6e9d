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
#include "slots/slot_counters.h"
#include "slots/task_send_state.h"
#include "ws/ws_frame.h"

struct G_TASK {
    g_event_t ev_wake_r;  // wakes the reader
    g_event_t ev_wake_w;  // wakes the writer (only with `write`)
    // The send lock, the send buffers and the hand-off state: owned by
    // task_send.cpp (task_send_state.h says who holds what).
    task_send_state sender;

    // The connection record: set up by the reader; its transport is shared
    // with the writer and the hand-offs (net/net_conn.h says how).
    g_ws_t ws;

    // The reader sets `connected` when it takes a connection; `joined` is
    // set (join_relay) and cleared (leave_relay, with `connected`) under
    // the send lock. Any thread reads them.
    std::atomic<uint8_t> connected{0};
    std::atomic<uint8_t> joined{0};
    std::atomic<uint8_t> running{0};

    g_thread_t thread_r;
    g_thread_t thread_w;

    // Set once at start-up, before the threads start; read-only after.
    uint32_t index = 0;
    uint8_t loud = 0;
    uint8_t write = 0;
    uint8_t* pRAM = nullptr;  // the receive buffer: the reader's alone

    // This slot's copy of the address of the peer it accepted last (the
    // reader's).
    net_addr addr_peer;
    // The client's address: addr_peer, or the one a trusted proxy named
    // (PROXY header, X-Forwarded-For). Every line after the SYN line, the
    // per-address limit and the metrics use it. Reader thread only.
    net_addr addr_client;

    // What this slot counts for /metrics.
    slot_counters counters;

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
// One message to relay, where it lies, and what it is: bytes of a raw or
// TLS peer (stream), or a WebSocket peer's message of its kind.
struct relay_msg {
    const uint8_t* data;
    uint32_t length;
    ws_msg_kind kind = ws_msg_kind::stream;
};
// Relays the messages of one receive to the slot's peer, in order, each
// whole and once, a WebSocket receiver getting each its own frame (RFC 6455:
// a WebSocket peer's message with the opcode it came with, stream bytes
// text or binary by the receiver's running UTF-8 check): while
// the slot's writer is idle they leave in one send (one gathered send, or
// one session write) as far as the send buffer holds them, further sends
// for the rest; while it is busy they are collected for it. Nothing waits
// for more messages. Empty messages are skipped. True when any of them was
// sent or taken for sending.
//
// With `more` the relaying reader's next receive is already waiting: a
// send it makes itself to a plain connection then lets the kernel keep
// the last part of a segment back until the next send to that socket.
// `*held` (when given) tells whether that happened; the caller then owes
// the slot a send without `more` or push_held(slot, id), with `*held_id`.
bool send_batch(G_TASK& slot, const relay_msg* msgs, uint32_t count, bool more = false, bool* held = nullptr,
                uint32_t* held_id = nullptr);
// Sends at once what a send_batch with `more` left held on connection `id`
// of the slot; nothing once that connection has ended.
void push_held(G_TASK& slot, uint32_t id);
// send_batch with one message.
bool send_packet(G_TASK& slot, const uint8_t* message, uint32_t length);
// Answers a ping of the slot's own WebSocket peer with a pong carrying the
// same payload (at most 125 bytes), in order with the messages relayed to
// it.
bool send_pong(G_TASK& slot, const uint8_t* payload, uint32_t length);
// Sends the slot's RFC 6455 peer the hub's keepalive ping (an empty ping),
// in order with the messages relayed to it. Never waits: when the
// collecting buffer has no room the ping is dropped. False when nothing was
// sent or taken for sending (not an RFC 6455 peer, closed, no room).
bool send_ping(G_TASK& slot);
// Sends a close frame with status `code` (draft-76 peers get 0xFF 0x00), in
// order with what was handed over before; nothing is sent to the
// connection after it. False when the connection is not a WebSocket, a
// close was already sent, or it could not be handed over. Without
// `wait_for_room` it is dropped rather than waited for when the collecting
// buffer is full. Callable from any thread.
bool send_ws_close(G_TASK& slot, uint16_t code, bool wait_for_room = true);
// Waits until everything handed over to the slot so far has been sent,
// failed, or dropped with its connection.
void wait_send_done(G_TASK& slot);
// Takes the send lock once the writer is idle, so nothing is in flight or
// collected; give it back with give_send_lock. False when the slot's
// events are gone.
bool take_send_lock_idle(G_TASK& slot);
void give_send_lock(G_TASK& slot);
int32_t work_w(G_TASK& slot);
// Takes the send lock as it is (the writer may be busy); give it back with
// give_send_lock. False when the slot's events are gone.
bool take_send_lock(G_TASK& slot);
// Sends a TLS peer the session's close_notify after everything handed over
// before (task_close.cpp). With `wait_idle` it first waits, without the
// send lock, until the slot's writer is idle; without, it gives up when the
// writer is busy. Under the lock the alert goes out only as far as the
// socket takes it at once; the writer sends the rest. False when nothing
// was handed over (no session, connection ended, writer busy).
bool send_tls_close(G_TASK& slot, bool wait_idle = true);
// Sends what the slot's TLS session wrote of its own while its reader
// decrypted (an answer to the peer's key update request, an alert), which
// would otherwise wait for the next message to this peer: at once as far
// as the socket takes it while the writer is idle, the rest by the writer;
// behind the writer's current send while it is busy (task_close.cpp).
// Called by the slot's reader when tls.take_session_output() says so.
void send_tls_output(G_TASK& slot);
// Puts the slot's connection into the relay (joined) under its send lock,
// once its id and WebSocket state are set: a hand-off never sees a
// connection half set up.
void join_relay(G_TASK& slot);
// Takes the slot's connection out of the relay: its socket is shut down
// first, so a writer blocked in a send to this peer returns; then, under
// the send lock, joined, connected and the WebSocket state are cleared, so
// no hand-off of another slot is framing for this connection while its
// state is reset.
void leave_relay(G_TASK& slot);
// Test seam: when set, called by every hand-off under the slot's send lock
// between its reads of the connection state.
extern void (*hand_off_snapshot_hook)(G_TASK& slot);
