// Test and fuzz support: steps WebSocket frames over one receive buffer the
// way the relay loop does (fragments gathered at the buffer start, an
// incomplete frame carried behind them, the next receive appended behind
// that, several frames per receive, pings answered, a close ending it), and
// checks every decoder result against the decoder's contract.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ws/ws_frame.h"

class ws_frame_stepper {
public:
    // `capacity` is the receive buffer size; receives take at most
    // capacity - 1 bytes, so one byte of room is always left.
    // `message_max` is the largest message relayed (the relay: what one
    // frame to any receiver carries); 0 means the buffer is the only limit.
    ws_frame_stepper(ws_block& ws, uint32_t capacity, uint32_t message_max = 0)
        : ws_(ws), buf_(new uint8_t[capacity]), cap_(capacity),
          message_max_(message_max != 0 ? message_max : capacity) {
        std::memset(buf_.get(), 0xEE, capacity);
    }

    // Hands one receive to the loop. Returns false once the connection has
    // ended (ended_code() says why). `max_take` caps what this receive takes
    // (0: as much as fits); bytes beyond it are left in `data`'s tail and
    // reported through `taken`.
    bool receive(const uint8_t* data, uint32_t n, uint32_t* taken = nullptr) {
        if (taken)
            *taken = 0;
        if (ended_)
            return false;
        const uint32_t kept = collected_ + carried_;
        const uint32_t room = cap_ - 1 - kept;
        check(room != 0, "a kept frame left no room");
        if (room == 0)
            return end(END_TOO_LARGE);
        const uint32_t take = n < room ? n : room;
        if (taken)
            *taken = take;
        std::memcpy(buf_.get() + kept, data, take);
        buf_[kept + take] = 0xEE; // a stale byte where the room is
        uint32_t avail = carried_ + take;
        uint8_t* frame = buf_.get() + collected_;
        for (uint32_t guard = 0; guard <= cap_; ++guard) {
            uint8_t* payload = nullptr;
            const int32_t m = ws_decrypt(ws_, frame, avail, &payload);
            if (ws_.incomplete) {
                check(m >= 0 && static_cast<uint32_t>(m) == avail, "incomplete result is not the bytes given");
                check(ws_.frame_len == 0 || ws_.frame_len > avail, "incomplete frame already fits");
                std::memmove(buf_.get() + collected_, frame, avail);
                carried_ = avail;
                const uint64_t need = ws_.frame_len != 0 ? ws_.frame_len : uint64_t{avail} + 1;
                if (collected_ + need > cap_ - 1)
                    return end(END_TOO_LARGE);
                return true;
            }
            carried_ = 0;
            if (m < 0)
                return end(m == WS_END_TOO_BIG ? END_TOO_LARGE : END_PROTOCOL);
            check(ws_.frame_len >= 1 && ws_.frame_len <= avail, "frame_len outside the bytes given");
            check(ws_.next_frame == (ws_.frame_len < avail ? 1 : 0), "next_frame disagrees with frame_len");
            const uint8_t* lo = frame;
            const uint8_t* hi = frame + ws_.frame_len;
            const bool inside = payload != nullptr && payload >= lo && payload + m <= hi;
            check(inside, "payload outside its frame");
            if (!inside)
                return end(END_PROTOCOL);
            check(payload[m] == 0, "payload not followed by a zero byte");
            const std::string body(reinterpret_cast<const char*>(payload), static_cast<size_t>(m));
            switch (ws_.frame_op) {
            case WS_OP_PING:
                check(m <= 125, "ping payload beyond 125 bytes");
                pongs.push_back(body);
                break;
            case WS_OP_PONG:
                ++skipped_;
                break;
            case WS_OP_CLOSE:
                close_payload = body;
                return end(END_PEER_CLOSE);
            default:
                if (ws_.frame_op != WS_OP_CONTINUATION && ws_.frame_fin) {
                    if (static_cast<uint32_t>(m) > message_max_)
                        return end(END_TOO_LARGE);
                    if (m != 0)
                        messages.push_back(body);
                    else
                        ++skipped_;
                } else {
                    if (uint64_t{collected_} + static_cast<uint32_t>(m) > message_max_)
                        return end(END_TOO_LARGE);
                    std::memmove(buf_.get() + collected_, payload, static_cast<size_t>(m));
                    collected_ += static_cast<uint32_t>(m);
                    if (ws_.frame_fin) {
                        if (collected_ != 0)
                            messages.emplace_back(reinterpret_cast<const char*>(buf_.get()), collected_);
                        collected_ = 0;
                    }
                }
                break;
            }
            if (!ws_.next_frame)
                return true;
            frame += ws_.frame_len;
            avail -= ws_.frame_len;
        }
        check(false, "frame loop did not end");
        return end(END_PROTOCOL);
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
    static constexpr int32_t END_PEER_CLOSE = 1000; // answered with the reply code
    static constexpr int32_t END_PROTOCOL = 1002;
    static constexpr int32_t END_TOO_LARGE = 1009;  // a frame or message that can never fit

    bool ended() const { return ended_; }
    int32_t ended_code() const { return code_; }
    uint32_t carried() const { return carried_; }
    uint32_t collected() const { return collected_; }
    uint32_t skipped() const { return skipped_; }
    const std::string& violation() const { return violation_; }

    std::vector<std::string> messages;
    std::vector<std::string> pongs;   // payloads of the pings answered, in order
    std::string close_payload;        // the peer's close frame, once it came

private:
    bool end(int32_t code) {
        ended_ = true;
        code_ = code;
        return false;
    }
    void check(bool ok, const char* what) {
        if (!ok && violation_.empty())
            violation_ = what;
    }

    ws_block& ws_;
    std::unique_ptr<uint8_t[]> buf_; // exactly the receive buffer, so overruns show
    uint32_t cap_;
    uint32_t message_max_;
    uint32_t collected_ = 0; // fragments of an unfinished message at the buffer start
    uint32_t carried_ = 0;   // bytes of an incomplete frame behind them
    uint32_t skipped_ = 0;
    bool ended_ = false;
    int32_t code_ = 0;
    std::string violation_;
};
