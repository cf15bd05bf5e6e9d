// The bridge's link to its hub: one RFC 6455 client connection, over TLS
// when asked, served by one thread (the link thread) that waits on the
// socket and on a wake-up at once. Reads never wait for a write nor writes
// for a read. A message for the hub that finds the link with nothing queued
// is written by the NATS delivery thread itself, without blocking; the rest
// go through a bounded ring to the link thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_counts.h"
#include "bridge/bridge_queue.h"
#include "bridge/bridge_tls.h"
#include "crypt/crypt.h"
#include "platform/socket.h"
#include "platform/wake.h"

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
    // can never fit; the caller counts it.
    bool send_message(const uint8_t* data, size_t len);

    // Any thread: asks for the closing handshake. The link sends a close
    // frame 1000 behind what it already took, keeps relaying what the hub
    // sends until the hub's own close frame (at most `wait_ms`), and ends.
    // Nothing more is taken from the ring. Harmless when the link is down.
    void request_close(uint32_t wait_ms);

    // "WS" or "WSS".
    const char* kind() const;

private:
    bool parse_frames(on_message_fn on_message, void* ctx, std::string& why);
    bool read_more(std::string& why);
    bool write_out(std::string& why);
    // Moves queued messages into the frames to write while fewer than
    // OUT_HIGH bytes wait there. True when the ring still holds messages.
    bool take_queued();
    // The delivery thread's way in: false when the message must be queued.
    bool write_directly(const uint8_t* data, size_t len);
    void put_message(const uint8_t* data, size_t len);
    void put_frame(uint8_t b0, const uint8_t* data, size_t len);
    int32_t write_all(const uint8_t* buf, size_t len);
    int32_t read_some(uint8_t* buf, int32_t len);
    void close();

    const bridge_args& args_;
    bridge_counts& counts_;
    // Set by the link thread while the link is down; used by the delivery
    // thread only while it is up, under io_.
    sock_t s_ = SOCK_NONE;
    bridge_tls* tls_ = nullptr;
    bool nonblocking_ = false;  // link thread only: the upgrade is done
    wake_t wake_;               // the ring, a direct write or a close request has news

    // The sending side of the socket and, over TLS, the whole session (an
    // OpenSSL session takes one caller at a time). Held only around calls
    // that do not block: by the link thread while it frames, writes and
    // reads, by the delivery thread while it writes to an idle link.
    // Taken before lock_.
    std::mutex io_;
    std::vector<uint8_t> out_;  // frames not yet written: [out_off_, out_len_)
    size_t out_off_ = 0, out_len_ = 0;
    uint32_t mask_state_;
    bool out_closed_ = false;  // a close frame is in out_: no message may follow it
    std::string io_error_;     // why a write by the delivery thread failed

    // Shared with the senders, under lock_.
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
    std::vector<uint8_t> msg_;  // a fragmented message being joined
    bool joining_ = false;      // a fragmented message is open in msg_
    bool close_sent_ = false;
    bool close_heard_ = false;
};
