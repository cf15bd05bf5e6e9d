// The bridge's link to its hub: one RFC 6455 client connection, over TLS
// when asked. Reads never wait for a write nor writes for a read. A message
// for the hub that finds the link with nothing queued is written by the
// NATS delivery thread itself, without blocking; the rest go through a
// bounded ring to the link thread.
//
// Threads:
// - The link thread is the process's main thread (serve_hub in
//   bridge_main.cpp). It alone calls open and run, one after the other,
//   again after each end, and it alone writes the wire and the reader.
// - The NATS delivery thread (libnats') calls send_message.
// - The stop watcher calls request_close; any thread may.
//
// Who owns what:
// - wire_ (socket and TLS session): written by the link thread only while
//   the link is down (up_ false): in open before up_ is set, in close under
//   io_ after up_ is cleared. Setting up_ under io_ and lock_ publishes it:
//   the delivery thread touches wire_ only with io_ held after it saw up_
//   under lock_. The link thread reads and writes through it without io_
//   before up_ is set (the blocking upgrade); afterwards it holds io_ around
//   every call that could meet the delivery thread's (the writes, and over
//   TLS the reads too: an OpenSSL session takes one caller at a time).
// - io_ guards the frames on their way out (out_, out_off_, out_len_,
//   mask_state_, out_closed_, io_error_) and the use of wire_ after the
//   upgrade. Held only around calls that never wait. Taken before lock_.
// - lock_ guards what the senders share with the link thread: the ring, up_,
//   close_asked_ and close_wait_ms_; room_ is signalled under it.
// - The rest (the reader, in_, the close handshake's flags, the deadline)
//   belongs to the link thread alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_counts.h"
#include "bridge/bridge_hub_wire.h"
#include "bridge/bridge_queue.h"
#include "crypt/crypt.h"
#include "platform/wake.h"
#include "ws/ws_client_frame_reader.h"

struct bridge_args;

class hub_link {
public:
    // Receives each whole message the hub sends (borrowed for the call).
    using on_message_fn = void (*)(void* ctx, const uint8_t* data, size_t len);

    // Counts what it sends to the hub (nats_to_hub) and what it could not
    // (lost_to_hub) in `counts`.
    hub_link(const bridge_args& args, bridge_counts& counts);
    ~hub_link();

    // Link thread: connects (TCP, TLS with --tls), upgrades to WebSocket and
    // marks the link up. False with the reason in `why` when any step
    // failed; the link is then closed again.
    bool open(std::string& why);

    // Link thread: serves the link until it ends: reads frames, giving each
    // data message to `on_message` and answering pings and a close, and
    // writes the queued messages. Returns the reason the link ended; the
    // link is closed on return and what was still queued is counted lost.
    std::string run(on_message_fn on_message, void* ctx);

    // NATS delivery thread: sends one message to the hub. With nothing
    // queued before it, it is framed and written at once, as far as the
    // socket takes it without waiting (the link thread writes the rest);
    // otherwise it is queued. While the ring is full and the link up, waits
    // for room: the library meanwhile holds what arrives, within its own
    // pending limits. False when the link is down or closing, or the message
    // can never fit; the caller counts it. With `more` (the next message
    // follows at once) a directly framed message may wait in the frames on
    // their way out for the next ones, up to 64 KiB, so a burst reaches the
    // hub in few writes; the last message of a burst comes without it and
    // writes them all.
    bool send_message(const uint8_t* data, size_t len, bool more = false);

    // Any thread: asks for the closing handshake. The link sends a close
    // frame 1000 behind what it already took, keeps relaying what the hub
    // sends until the hub's own close frame (at most `wait_ms`), and ends.
    // Nothing more is taken from the ring. Harmless when the link is down.
    void request_close(uint32_t wait_ms);

    // "WS" or "WSS".
    const char* kind() const;

private:
    class frame_sink;
    // What one pass of the loop decided before its wait.
    struct pass {
        bool want_write = false;  // frames wait for room in the socket
        bool pending = false;     // decrypted bytes wait inside the session
        uint32_t wait_ms = 0;
    };

    // open's steps, link thread, link down: each returns why it failed
    // ("" when it did not); open then closes whatever they left open.
    std::string may_open();
    std::string connect_socket();
    std::string start_tls();
    std::string upgrade();
    std::string read_upgrade_answer(const char* key);
    std::string go_nonblocking();
    void mark_up();

    // run's two halves, link thread. Before the wait: the close request,
    // the queued messages, the writes, and whether the link ends now (false
    // with why). After it: the wake-up consumed and the frames read.
    bool before_wait(pass& p, std::string& why);
    bool after_wait(const pass& p, frame_sink& sink, std::string& why);
    // Link thread: receives what the wire has; reads the whole frames in in_.
    bool read_more(std::string& why);
    bool read_frames(frame_sink& sink, std::string& why);

    // The sending side; each needs io_ held.
    // Moves queued messages into the frames to write while fewer than
    // OUT_HIGH bytes wait there (takes lock_). True when the ring still
    // holds messages.
    bool take_queued_io();
    void put_message_io(const uint8_t* data, size_t len);
    void put_frame_io(uint8_t b0, const uint8_t* data, size_t len);
    // A frame built already (the reader's answers); dropped after a close.
    void put_built_frame_io(const uint8_t* frame, size_t len);
    // Room for `len` more bytes at out_len_, written ones dropped first.
    uint8_t* out_room_io(size_t len);
    // Writes what the socket takes of out_. False with why when it failed.
    bool write_out_io(std::string& why);

    // The delivery thread's way in: false when the message must be queued.
    bool write_directly(const uint8_t* data, size_t len, bool more);
    // Marks the link down, counts the ring lost and closes the wire (takes
    // io_, then lock_).
    void close();

    const bridge_args& args_;
    bridge_counts& counts_;
    hub_wire wire_;
    wake_t wake_;  // the ring, a direct write or a close request has news

    // Under io_.
    std::mutex io_;
    std::vector<uint8_t> out_;  // frames not yet written: [out_off_, out_len_)
    size_t out_off_ = 0, out_len_ = 0;
    uint32_t mask_state_;
    bool out_closed_ = false;  // a close frame is in out_: no frame may follow it
    std::string io_error_;     // why a write by the delivery thread failed

    // Under lock_.
    std::mutex lock_;
    std::condition_variable room_;  // the ring has room, or the link went down
    msg_ring ring_;
    bool up_ = false;
    bool close_asked_ = false;
    uint32_t close_wait_ms_ = 0;

    // Link thread only.
    G_CRYPT crypt_;            // the accept check
    std::vector<uint8_t> in_;  // bytes received, not yet framed
    size_t in_len_ = 0;
    ws_client_reader reader_;  // the frames of in_; reader_.closed: the hub's close came
    bool close_sent_ = false;
    uint64_t deadline_ = 0;  // while closing: when the link ends regardless
};
