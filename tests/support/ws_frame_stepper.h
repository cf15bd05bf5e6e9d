// Test and fuzz support: steps WebSocket frames over one receive buffer the
// way the relay loop does (incomplete frames carried to the buffer start,
// the next receive appended behind them, several frames per receive), and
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
    ws_frame_stepper(ws_block& ws, uint32_t capacity)
        : ws_(ws), buf_(new uint8_t[capacity]), cap_(capacity) {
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
        const uint32_t room = cap_ - 1 - carried_;
        if (room == 0)
            return end(END_NO_ROOM);
        const uint32_t take = n < room ? n : room;
        if (taken)
            *taken = take;
        std::memcpy(buf_.get() + carried_, data, take);
        buf_[carried_ + take] = 0xEE; // a stale byte where the room is
        uint32_t avail = carried_ + take;
        uint8_t* frame = buf_.get();
        for (uint32_t guard = 0; guard <= cap_; ++guard) {
            uint8_t* payload = nullptr;
            const int32_t m = ws_decrypt(ws_, frame, avail, &payload);
            if (ws_.incomplete) {
                check(m > 0 && static_cast<uint32_t>(m) == avail, "incomplete result is not the bytes given");
                check(!ws_.skip, "incomplete and skip together");
                check(ws_.frame_len == 0 || ws_.frame_len > avail, "incomplete frame already fits");
                if (ws_.frame_len > cap_ - 1)
                    return end(END_TOO_LARGE);
                std::memmove(buf_.get(), frame, avail);
                carried_ = avail;
                return true;
            }
            carried_ = 0;
            if (!ws_.skip && m <= 0)
                return end(m);
            check(ws_.frame_len >= 1 && ws_.frame_len <= avail, "frame_len outside the bytes given");
            check(ws_.next_frame == (ws_.frame_len < avail ? 1 : 0), "next_frame disagrees with frame_len");
            if (ws_.skip) {
                check(m == 0, "skipped frame with a result");
                ++skipped_;
            } else {
                const uint8_t* lo = frame;
                const uint8_t* hi = frame + ws_.frame_len;
                check(payload != nullptr && payload >= lo && payload + m <= hi, "payload outside its frame");
                if (payload != nullptr && payload >= lo && payload + m <= hi) {
                    check(payload[m] == 0, "payload not followed by a zero byte");
                    messages.emplace_back(reinterpret_cast<const char*>(payload), static_cast<size_t>(m));
                }
            }
            if (!ws_.next_frame)
                return true;
            frame += ws_.frame_len;
            avail -= ws_.frame_len;
        }
        check(false, "frame loop did not end");
        return end(END_NO_ROOM);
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

    static constexpr int32_t END_NO_ROOM = 1000;   // a carried frame filled the buffer
    static constexpr int32_t END_TOO_LARGE = 1001; // a frame that can never fit

    bool ended() const { return ended_; }
    int32_t ended_code() const { return code_; }
    uint32_t carried() const { return carried_; }
    uint32_t skipped() const { return skipped_; }
    const std::string& violation() const { return violation_; }

    std::vector<std::string> messages;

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
    uint32_t carried_ = 0;
    uint32_t skipped_ = 0;
    bool ended_ = false;
    int32_t code_ = 0;
    std::string violation_;
};
