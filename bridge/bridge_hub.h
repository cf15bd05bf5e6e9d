// The bridge's link to its hub: one RFC 6455 client connection, over TLS
// when asked. One thread (the reader) opens it, reads it and closes it;
// any thread may send a message while it is up.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_tls.h"
#include "crypt/crypt.h"
#include "platform/socket.h"

struct bridge_args;

class hub_link {
public:
    // Receives each whole message the hub sends (borrowed for the call).
    using on_message_fn = void (*)(void* ctx, const uint8_t* data, size_t len);

    explicit hub_link(const bridge_args& args);
    ~hub_link();

    // Reader: connects (TCP, TLS with --tls), upgrades to WebSocket and marks
    // the link up. False with the reason in `why` when any step failed; the
    // link is then closed again.
    bool open(std::string& why);

    // Reader: reads frames until the link ends, giving each data message to
    // `on_message`, answering pings, and answering a close. Returns the
    // reason the link ended; the link is closed on return.
    std::string run(on_message_fn on_message, void* ctx);

    // Any thread: sends `len` bytes as one masked binary message. False when
    // the link is down or the send failed (the link is then shut down, and
    // the reader notices).
    bool send_message(const uint8_t* data, size_t len);

    // "WS" or "WSS".
    const char* kind() const;

private:
    bool send_frame(uint8_t b0, const uint8_t* data, size_t len);
    bool tls_pending();
    int32_t read_some(uint8_t* buf, int32_t len);
    int32_t write_all(const uint8_t* buf, size_t len);
    void close();

    const bridge_args& args_;
    std::mutex io_;  // sends, TLS reads, and the link's state below
    sock_t s_ = SOCK_NONE;
    bridge_tls* tls_ = nullptr;
    bool up_ = false;
    std::vector<uint8_t> out_;  // frame being sent, under io_
    uint32_t mask_state_;       // masking keys, under io_
    G_CRYPT crypt_;             // reader only: the accept check
    std::vector<uint8_t> in_;   // reader only: bytes received, not yet framed
    size_t in_len_ = 0;
    std::vector<uint8_t> msg_;  // reader only: a fragmented message being joined
};
