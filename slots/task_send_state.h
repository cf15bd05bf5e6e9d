// A slot's send state: the send lock, its two send buffers and what the
// hand-offs and the writer tell each other about them. G_TASK holds one
// (`sender`); slots/task_send.cpp owns it: only its hand-off and writer read
// or write the fields, and everything else (the accept loop, the close
// path, the start-up, the tests) goes through the functions below.
//
// Who holds what:
//  - ev_send_done is the send lock (created signalled). It guards every
//    field below except the two atomics, and is held only for moments:
//    while a hand-off sends without waiting or appends to the collecting
//    buffer, and while the writer takes that buffer over.
//  - send_result / send_error are atomics: the accept loop clears them for
//    each new connection without the lock.
//  - p_send / size_send / send_conn are the writer's bytes in flight:
//    written under the lock when the writer takes a buffer, then read by
//    the writer alone while it sends.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/event.h"

struct task_send_state {
    g_event_t ev_send_ready;  // the writer has work: taken from idle to busy
    g_event_t ev_send_done;   // created signalled: the send lock
    g_event_t ev_send_room;   // the writer took the collected bytes or went idle

    // send_result is -1 with the code in send_error once a send for
    // connection fail_conn failed, whoever made it.
    std::atomic<int32_t> send_result{0};
    std::atomic<int32_t> send_error{0};
    uint32_t fail_conn = 0;
    // The connection whose send failure has been printed: one report per
    // connection, however many hand-offs meet the failure.
    uint32_t fail_reported = 0;
    // The writer's side: the bytes in flight and their connection.
    uint32_t send_conn = 0;
    uint8_t* p_send = nullptr;
    std::atomic<uint32_t> size_send{0};
    // The collecting side: p_send_next is the buffer that is not in flight,
    // size_next the bytes gathered in it for connection next_conn, and
    // next_flush tells that session output (TLS) waits for the writer.
    uint8_t* p_send_base = nullptr;
    uint8_t* p_send_next = nullptr;
    uint32_t size_send_max = 0;
    uint32_t size_next = 0;
    uint32_t next_conn = 0;
    uint8_t next_flush = 0;
    uint8_t send_flip = 0;
    // The writer has been handed work and has not yet found everything
    // sent. While it is clear nothing is collected and a hand-off sends
    // itself.
    uint8_t send_busy = 0;
    // Hand-offs waiting on ev_send_room.
    uint32_t room_waiters = 0;
    // The hand-off whose WebSocket message is out in part, as continuation
    // frames still to be finished: no other data frame may come between
    // them, so other data hand-offs wait for room until it is cleared.
    const void* cut_owner = nullptr;

    task_send_state();
    ~task_send_state();
    task_send_state(const task_send_state&) = delete;
    task_send_state& operator=(const task_send_state&) = delete;

    // The two send buffers, `max` bytes each, at `area` and `area + max`.
    // Set once before the slot's threads start.
    void set_buffers(uint8_t* area, uint32_t max);
    // For a new connection, before it joins the relay: no failure, nothing
    // in flight.
    void clear_result();
    // Closes the three events: every hand-off, writer and waiter gives up.
    void close_events();
    // Closes ev_send_ready only: the writer's loop (work_w) returns.
    void end_writer();

    // The send lock. lock() is false when the events are gone (then
    // nothing is held).
    bool lock();
    void unlock();

    // With the lock held and the writer idle: the writer sends what is left
    // for connection `id`, the bytes collected in p_send_next (size_next)
    // and, with `session_output`, the output the TLS session still holds.
    void hand_to_writer(uint32_t id, bool session_output);
    // With the lock held and the writer busy: once its current send is out,
    // the writer also sends the output the TLS session of connection `id`
    // holds. Bytes collected for an earlier connection are dropped.
    void flush_behind_writer(uint32_t id);
    // With the lock held: connection `id` failed with `error`; what was
    // collected for it is dropped. The caller ends the connection.
    void mark_failed(uint32_t id, int32_t error);
    // Test seam, with the lock held: `n` bytes collected for connection
    // `id` while the writer is busy and not yet woken, as hand-offs leave
    // them when the writer's send is slow.
    void seed_collected_for_test(uint32_t id, const uint8_t* data, uint32_t n);

    // What a test or the close path may ask, with the lock held.
    bool writer_busy() const { return send_busy != 0; }
    uint32_t collected() const { return size_next; }
    uint32_t hand_offs_waiting_for_room() const { return room_waiters; }
    // Any thread.
    int32_t result() const { return send_result.load(); }
    int32_t error() const { return send_error.load(); }
};
