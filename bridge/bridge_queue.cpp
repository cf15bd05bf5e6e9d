/*
 * Keeps messages in arrival order in one fixed buffer, each as a 4-byte length and its bytes
 * padded to a multiple of 4. push writes at tail_, front reads at head_, and pop moves head_ on. A
 * record is never split: when the end is too short, push leaves the WRAP marker there and front
 * follows it to offset 0.
 */
#include "bridge/bridge_queue.h"

#include <cstring>

msg_ring::msg_ring(size_t capacity) : buf_((capacity + 3) & ~size_t{3}) {}

bool msg_ring::push(const uint8_t* data, size_t len) {
    const size_t need = record_size(len);
    if (len >= WRAP || need > buf_.size())
        return false;
    if (count_ == 0)
        head_ = tail_ = 0;  // an empty ring starts over: the most room in one piece
    size_t at = tail_;
    // Equal offsets with records present mean a full ring: the room is then 0 and every push is
    // refused.
    if (count_ != 0 && tail_ <= head_) {
        // Written up to the oldest record: room only before it.
        if (head_ - tail_ < need)
            return false;
    } else if (buf_.size() - tail_ < need) {
        // No room at the end: the record goes to the start, before the oldest.
        if (count_ != 0 && head_ < need)
            return false;
        if (buf_.size() - tail_ >= HEADER) {
            const uint32_t wrap = WRAP;
            std::memcpy(buf_.data() + tail_, &wrap, HEADER);
        }
        at = 0;
    }
    const uint32_t len32 = static_cast<uint32_t>(len);
    std::memcpy(buf_.data() + at, &len32, HEADER);
    if (len != 0)
        std::memcpy(buf_.data() + at + HEADER, data, len);
    tail_ = at + need;
    if (tail_ == buf_.size())
        tail_ = 0;
    ++count_;
    return true;
}

bool msg_ring::front(const uint8_t*& data, size_t& len) const {
    if (count_ == 0)
        return false;
    size_t at = head_;
    uint32_t len32 = WRAP;
    if (buf_.size() - at >= HEADER)
        std::memcpy(&len32, buf_.data() + at, HEADER);
    if (len32 == WRAP) {
        at = 0;
        std::memcpy(&len32, buf_.data(), HEADER);
    }
    data = buf_.data() + at + HEADER;
    len = len32;
    return true;
}

void msg_ring::pop() {
    const uint8_t* data;
    size_t len;
    if (!front(data, len))
        return;
    // Measured from where front found the record, so a marker before it is skipped too.
    head_ = static_cast<size_t>(data - buf_.data()) - HEADER + record_size(len);
    if (head_ == buf_.size())
        head_ = 0;
    if (--count_ == 0)
        head_ = tail_ = 0;
}

void msg_ring::clear() {
    head_ = tail_ = count_ = 0;
}
