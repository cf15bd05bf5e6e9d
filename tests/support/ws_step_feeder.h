// Test and fuzz support: feeds a byte stream to ws_step_frames in receives
// of chosen sizes, over one receive buffer exactly as large as the relay
// loop's, and records what the frames asked for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ws/ws_frame.h"
#include "ws/ws_frame_step.h"

class ws_step_feeder final : ws_step_sink {
public:
    // `capacity` is the receive buffer size; receives take at most
    // capacity - 1 bytes. `message_max` is the largest message relayed;
    // 0 means the buffer is the only limit.
    ws_step_feeder(ws_block& ws, uint32_t capacity, uint32_t message_max = 0)
        : ws_(ws), buf_(new uint8_t[capacity]), cap_(capacity),
          message_max_(message_max != 0 ? message_max : capacity) {
        std::memset(buf_.get(), 0xEE, capacity);
    }

    // Hands one receive of `n` bytes at most to the loop, as the relay loop
    // does: behind what it carries, into the room left. Returns false once
    // the connection has ended. *taken: the bytes the receive took.
    bool receive(const uint8_t* data, uint32_t n, uint32_t* taken = nullptr) {
        if (taken)
            *taken = 0;
        if (ended_)
            return false;
        const uint32_t room = cap_ - 1;
        const uint32_t kept = st_.carried();
        if (kept >= room) {
            violation_ = "a kept frame left no room";
            return end(END_TOO_LARGE);
        }
        const uint32_t take = std::min(n, room - kept);
        if (taken)
            *taken = take;
        std::memcpy(buf_.get() + kept, data, take);
        buf_[kept + take] = 0xEE;  // a stale byte where the room is
        switch (ws_step_frames(ws_, buf_.get(), room, message_max_, st_, st_.pending + take, *this)) {
        case ws_step_end::none:
            return true;
        case ws_step_end::peer_close:
            return end(END_PEER_CLOSE);
        case ws_step_end::protocol:
            return end(END_PROTOCOL);
        case ws_step_end::too_big:
            return end(END_TOO_LARGE);
        case ws_step_end::bad_utf8:
            return end(END_BAD_UTF8);
        case ws_step_end::broken:
            violation_ = "decoder result beyond the bytes given";
            return end(END_PROTOCOL);
        }
        return false;
    }

    // Feeds `stream` in receives of the given sizes (the last size repeats).
    void feed(const std::string& stream, const std::vector<uint32_t>& sizes) {
        size_t at = 0;
        size_t k = 0;
        while (at < stream.size() && !ended_) {
            const uint32_t want = sizes.empty() ? 1u : sizes[k < sizes.size() ? k : sizes.size() - 1];
            ++k;
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(want == 0 ? 1 : want, stream.size() - at));
            uint32_t taken = 0;
            receive(reinterpret_cast<const uint8_t*>(stream.data()) + at, n, &taken);
            at += taken;
        }
    }

    // How the connection ended: the close code the relay sends.
    static constexpr int32_t END_PEER_CLOSE = 1000;  // answered with reply_code()
    static constexpr int32_t END_PROTOCOL = 1002;
    static constexpr int32_t END_TOO_LARGE = 1009;  // a frame or message that can never fit
    static constexpr int32_t END_BAD_UTF8 = 1007;   // text or a close reason that is not UTF-8

    bool ended() const { return ended_; }
    int32_t ended_code() const { return code_; }
    uint16_t reply_code() const { return st_.reply; }
    uint32_t carried() const { return st_.carried(); }
    const std::string& violation() const { return violation_; }

    std::vector<std::string> messages;
    std::vector<ws_msg_kind> kinds;  // each message's kind, in order
    std::vector<std::string> pongs;  // payloads of the pings answered, in order

private:
    void message(const uint8_t* data, uint32_t n, ws_msg_kind kind) override {
        check_payload(data, n);
        messages.emplace_back(reinterpret_cast<const char*>(data), n);
        kinds.push_back(kind);
    }
    void ping(const uint8_t* payload, uint32_t n) override {
        check_payload(payload, n);
        if (n > WS_CONTROL_MAX && violation_.empty())
            violation_ = "ping payload beyond 125 bytes";
        pongs.emplace_back(reinterpret_cast<const char*>(payload), n);
    }
    // What a sink is promised: the bytes lie in the receive buffer, below
    // the byte of room the decoder keeps.
    void check_payload(const uint8_t* p, uint32_t n) {
        const bool inside = p >= buf_.get() && p + n < buf_.get() + cap_;
        if (!inside && violation_.empty())
            violation_ = "payload outside the buffer";
    }
    bool end(int32_t code) {
        ended_ = true;
        code_ = code;
        return false;
    }

    ws_block& ws_;
    std::unique_ptr<uint8_t[]> buf_;  // exactly the receive buffer, so overruns show
    uint32_t cap_;
    uint32_t message_max_;
    ws_step_state st_;
    bool ended_ = false;
    int32_t code_ = 0;
    std::string violation_;
};
