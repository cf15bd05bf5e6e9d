// The link's sending side: messages from NATS framed and masked, written at
// once by the delivery thread when the link is idle, otherwise queued in
// the ring for the link thread, with the flow control between the two.
#include <cstring>

#include "bridge/bridge_args.h"
#include "bridge/bridge_hub.h"
#include "ws/ws_client_frame.h"
#include "ws/ws_frame.h"
#include "ws/ws_utf8.h"

namespace {

// Frames waiting for the socket: messages are taken from the ring only
// while fewer bytes than this wait, so a slow hub leaves them in the ring.
constexpr size_t OUT_HIGH = 256u << 10;
// Frames a direct write leaves waiting for the next message, at most.
constexpr size_t OUT_BATCH = 64u << 10;

constexpr uint8_t FIN = 0x80;

}  // namespace

bool hub_link::send_message(const uint8_t* data, size_t len, bool more) {
    if (write_directly(data, len, more))
        return true;
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        if (!up_ || close_asked_)
            return false;
        const bool was_empty = ring_.empty();
        if (ring_.push(data, len)) {
            if (was_empty)
                wake_signal(wake_);
            return true;
        }
        if (was_empty)
            return false;  // larger than the whole ring
        room_.wait(lock);
    }
}

void hub_link::request_close(uint32_t wait_ms) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        close_asked_ = true;
        close_wait_ms_ = wait_ms;
    }
    room_.notify_all();
    wake_signal(wake_);
}

bool hub_link::write_directly(const uint8_t* data, size_t len, bool more) {
    std::lock_guard<std::mutex> io(io_);
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Behind queued messages it would overtake them; behind a large
        // backlog it would only add to it.
        if (!up_ || close_asked_ || !ring_.empty() || out_closed_ || !io_error_.empty() ||
            out_len_ - out_off_ >= OUT_HIGH)
            return false;
    }
    // While io_ is held the link cannot be closed under us.
    put_message_io(data, len);
    counts_.nats_to_hub.fetch_add(1, std::memory_order_relaxed);
    // The next message comes at once and takes this one along. Should it
    // not come (the subscription ended), the link thread's next pass, at
    // most one idle wait later, writes what waits.
    if (more && out_len_ - out_off_ < OUT_BATCH)
        return true;
    // A failure is left for the link thread, which ends the link with it.
    write_out_io(io_error_);
    if (out_off_ != out_len_ || !io_error_.empty())
        wake_signal(wake_);
    return true;
}

bool hub_link::take_queued_io() {
    bool took = false, more;
    {
        std::lock_guard<std::mutex> lock(lock_);
        const uint8_t* data;
        size_t len;
        while (out_len_ - out_off_ < OUT_HIGH && ring_.front(data, len)) {
            put_message_io(data, len);
            ring_.pop();
            took = true;
            counts_.nats_to_hub.fetch_add(1, std::memory_order_relaxed);
        }
        more = !ring_.empty();
    }
    if (took)
        room_.notify_all();
    return more;
}

void hub_link::put_message_io(const uint8_t* data, size_t len) {
    // A message longer than the hub takes in one frame would make the hub
    // end this link (1009). It goes as several messages instead, cut at
    // character boundaries so text stays text, as the hub itself cuts a long
    // raw receive for its WebSocket receivers.
    const uint32_t max = args_.message_max;
    while (len > max) {
        const uint32_t n = len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len);
        uint32_t cut = utf8_split_point(data, n, max);
        if (cut == 0)
            cut = max;
        put_frame_io(FIN | WS_OP_BINARY, data, cut);
        data += cut;
        len -= cut;
    }
    put_frame_io(FIN | WS_OP_BINARY, data, len);
}

uint8_t* hub_link::out_room_io(size_t len) {
    if (out_off_ != 0) {
        std::memmove(out_.data(), out_.data() + out_off_, out_len_ - out_off_);
        out_len_ -= out_off_;
        out_off_ = 0;
    }
    if (out_.size() < out_len_ + len)
        out_.resize(out_len_ + len);
    return out_.data() + out_len_;
}

void hub_link::put_frame_io(uint8_t b0, const uint8_t* data, size_t len) {
    if ((b0 & 0x0F) == WS_OP_CLOSE)
        out_closed_ = true;
    uint8_t* at = out_room_io(len + WS_CLIENT_HEADER_MAX);
    out_len_ += ws_client_put_frame(at, b0, data, len, ws_client_next_key(mask_state_));
}

void hub_link::put_built_frame_io(const uint8_t* frame, size_t len) {
    if (out_closed_)
        return;
    if ((frame[0] & 0x0F) == WS_OP_CLOSE)
        out_closed_ = true;
    std::memcpy(out_room_io(len), frame, len);
    out_len_ += len;
}

bool hub_link::write_out_io(std::string& why) {
    while (out_off_ < out_len_) {
        const int32_t n = wire_.write_some(out_.data() + out_off_, out_len_ - out_off_);
        if (n == 0)
            return true;  // the socket is full: the loop waits for room
        if (n < 0) {
            const int32_t e = sock_last_error();
            why = sock_err_peer_gone(e) || wire_.tls ? "closed by the hub" : "send failed: error " + std::to_string(e);
            return false;
        }
        out_off_ += static_cast<size_t>(n);
    }
    out_off_ = out_len_ = 0;
    return true;
}
