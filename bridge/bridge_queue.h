// The messages on their way from the NATS delivery thread to the hub link's
// thread: a ring of bytes of a fixed size, each message one contiguous
// record. Pure and not locked: the caller serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class msg_ring {
public:
    // Takes the whole buffer now; nothing is allocated afterwards. A message
    // of up to `capacity` - 4 bytes fits an empty ring.
    explicit msg_ring(size_t capacity);

    // Copies the message in. False when it does not fit now.
    bool push(const uint8_t* data, size_t len);
    // The oldest message, borrowed until pop. False when the ring is empty.
    bool front(const uint8_t*& data, size_t& len) const;
    // Drops the oldest message; the ring must not be empty.
    void pop();
    bool empty() const { return count_ == 0; }
    size_t count() const { return count_; }
    // Drops every message.
    void clear();

private:
    static constexpr size_t HEADER = 4;
    static constexpr uint32_t WRAP = UINT32_MAX;  // "the next record is at 0"

    static size_t record_size(size_t len) { return HEADER + ((len + 3) & ~size_t{3}); }

    std::vector<uint8_t> buf_;
    size_t head_ = 0;  // the oldest record
    size_t tail_ = 0;  // where the next record goes
    size_t count_ = 0;
};
