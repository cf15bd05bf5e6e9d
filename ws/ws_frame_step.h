// The relay loop's view of a WebSocket connection, as a pure function over
// one receive buffer: whole messages out, pings to answer, how much of the
// buffer to keep for the next receive, and how the connection ends.
//
// Layout of the receive buffer `buf`:
//   [0, collected)                 the fragments of an unfinished message,
//                                  gathered in order
//   [collected, collected+pending) the start of a frame not yet complete
//   behind them                    room for the next receive
// A message therefore never outgrows the buffer the connection already has.
#pragma once

#include <cstdint>

#include "ws/ws_block.h"
#include "ws/ws_control.h"
#include "ws/ws_frame.h"
#include "ws/ws_utf8.h"

// How a WebSocket connection ends from inside the frame loop.
enum class ws_step_end : uint8_t {
    none,        // the connection goes on
    peer_close,  // the peer sent a close frame: answer with `reply`
    protocol,    // a frame no peer may send: close 1002
    too_big,     // a message that cannot fit the buffer: close 1009
    bad_utf8,    // a text message or close reason that is not UTF-8: close 1007
    broken,      // the decoder's result does not fit the bytes: end at once
};

// What the loop keeps between receives of one connection.
struct ws_step_state {
    uint32_t collected = 0;
    uint32_t pending = 0;
    uint16_t reply = WS_CLOSE_NORMAL;  // the answer to the peer's close
    // The message being gathered is text (RFC 6455): its UTF-8 is checked
    // fragment by fragment as they arrive.
    uint8_t text = 0;
    utf8_scan scan;
    // With ws_step_end::broken: the decoder's result and the bytes it had.
    int32_t broken_result = 0;
    uint32_t broken_avail = 0;

    // Bytes at the buffer start the next receive goes behind.
    uint32_t carried() const { return collected + pending; }
};

// Receives what the frames carry, in stream order. The pointers lie inside
// the receive buffer and are valid until the sink's moving() or the next
// receive into the buffer, whichever comes first.
class ws_step_sink {
public:
    // A whole message to relay; an empty one too (n = 0). `kind` is text or
    // binary as the peer sent it (RFC 6455; text was checked as UTF-8), or
    // draft76 for a draft-76 peer's message, which is not checked.
    virtual void message(const uint8_t* data, uint32_t n, ws_msg_kind kind) = 0;
    // A ping (at most 125 payload bytes) to answer with a pong.
    virtual void ping(const uint8_t* payload, uint32_t n) = 0;
    // Called before bytes are moved inside the buffer (fragments gathered,
    // an incomplete frame kept): the messages handed over before may be
    // overwritten, so a sink that holds on to them uses them now.
    virtual void moving() {}

protected:
    ~ws_step_sink() = default;
};

// Steps through the `avail` bytes of frames at buf + st.collected (what was
// pending plus the latest receive): hands whole messages and pings to
// `sink`, gathers fragments at the buffer start, moves an incomplete frame
// behind them. `room` is what receives may fill (the buffer size less the
// one byte of room the decoder needs); `message_max` is the largest message
// relayed. A text message (RFC 6455) is failed with bad_utf8 at the first
// frame whose payload makes it invalid UTF-8, and nothing of it reaches
// `sink`; so is a close frame whose reason is not UTF-8. Returns
// ws_step_end::none while the connection goes on; the next
// receive then goes to buf + st.carried(), at most room - st.carried()
// bytes. Allocates nothing.
ws_step_end ws_step_frames(ws_block& ws, uint8_t* buf, uint32_t room, uint32_t message_max, ws_step_state& st,
                           uint32_t avail, ws_step_sink& sink);
