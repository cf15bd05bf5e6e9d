// The client side's reading of what a server sends: frames decoded,
// fragments joined into messages, pings answered with masked pongs, the
// server's close frame seen and answered. A pure function over the bytes
// received so far; the caller owns the socket, sends the answers it is
// handed, and keeps the bytes not yet read for the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Receives what the frames carry, in stream order.
class ws_client_frame_sink {
public:
    // A whole data message; an empty one too. Borrowed for the call.
    virtual void message(const uint8_t* data, size_t n) = 0;
    // A frame to send back, masked and ready for the wire: the pong that
    // answers a ping (same payload), or the answer to the server's close
    // frame (its status code, without the reason), after which nothing more
    // comes. Borrowed for the call.
    virtual void reply(const uint8_t* frame, size_t n) = 0;

protected:
    ~ws_client_frame_sink() = default;
};

// How a call ended.
enum class ws_client_read_end : uint8_t {
    none,              // every whole frame was read; more may follow
    closed,            // the server's close frame was read and answered; nothing behind it is read
    bad_frame,         // a header no server may send (see ws_client_read_header)
    frame_too_long,    // a frame whose payload is longer than message_max
    out_of_order,      // a continuation with no message open, or a new message inside one
    message_too_long,  // the fragments of one message add up to more than message_max
};

// What the reader keeps between calls, for one connection.
struct ws_client_reader {
    // The longest message taken, and so the longest frame.
    size_t message_max = 1u << 20;
    // The state of the reply masking keys (ws_client_next_key); not 0. The
    // caller seeds it unpredictably, as RFC 6455 asks of a client's keys.
    uint32_t key_state = 1;
    bool joining = false;         // a fragmented message is open in `joined`
    std::vector<uint8_t> joined;  // its fragments so far
    bool closed = false;          // the server's close frame was read

    // For a new connection (the key state goes on).
    void restart() {
        joining = closed = false;
        joined.clear();
    }
};

struct ws_client_read {
    ws_client_read_end end = ws_client_read_end::none;
    // Bytes from the start of the input that were read (whole frames): the
    // caller drops them and keeps the rest in front of the next receive.
    size_t used = 0;
    // With `none`: the whole length of the frame that starts at used when its
    // header has arrived, so the caller can make room for it; 0 when not.
    size_t need = 0;
    // With frame_too_long: that frame's payload length.
    uint64_t payload_len = 0;
};

// Reads the whole frames at `in` (`len` bytes; a frame a server masked
// anyway is unmasked in place), hands their messages and the answers to
// `sink`, and stops at the first incomplete frame, at the close frame, or
// at the first fault. What was handed to `sink` before a fault stays handed.
// After `closed`, every call reads nothing and returns `closed` again.
ws_client_read ws_client_read_frames(ws_client_reader& r, uint8_t* in, size_t len, ws_client_frame_sink& sink);
