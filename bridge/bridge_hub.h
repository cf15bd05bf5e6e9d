// The bridge's link to its hub: one RFC 6455 client connection, over TLS
// when asked, served by one thread (the link thread) that waits on the
// socket and on a wake-up at once. Reads never wait for a write nor writes
// for a read. Messages for the hub come from the NATS delivery thread
// through a bounded ring.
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

    // NATS delivery thread: queues one message for the hub. While the ring
    // is full and the link up, waits for room: the library meanwhile holds
    // what arrives, within its own pending limits. False when the link is
    // down or closing, or the message can never fit; the caller counts it.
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
    void put_message(const uint8_t* data, size_t len);
    void put_frame(uint8_t b0, const uint8_t* data, size_t len);
    int32_t write_all(const uint8_t* buf, size_t len);
    int32_t read_some(uint8_t* buf, int32_t len);
    void close();

    const bridge_args& args_;
    bridge_counts& counts_;
    sock_t s_ = SOCK_NONE;       // link thread only
    bridge_tls* tls_ = nullptr;  // link thread only
    bool nonblocking_ = false;   // link thread only: the upgrade is done
    wake_t wake_;                // the ring or a close request has news

    // Shared with the senders, under lock_.
    std::mutex lock_;
    std::condition_variable room_;  // the ring has room, or the link went down
    msg_ring ring_;
    bool up_ = false;
    bool close_asked_ = false;
    uint32_t close_wait_ms_ = 0;

    // Link thread only.
    std::vector<uint8_t> out_;  // frames not yet written: [out_off_, out_len_)
    size_t out_off_ = 0, out_len_ = 0;
    uint32_t mask_state_;
    G_CRYPT crypt_;            // the accept check
    std::vector<uint8_t> in_;  // bytes received, not yet framed
    size_t in_len_ = 0;
    std::vector<uint8_t> msg_;  // a fragmented message being joined
    bool joining_ = false;      // a fragmented message is open in msg_
    bool close_sent_ = false;
    bool close_heard_ = false;
};
