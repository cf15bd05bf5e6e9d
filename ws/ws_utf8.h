// The outgoing UTF-8 check: decides per message whether a WebSocket
// receiver may be sent it as a text frame.
#pragma once

#include <cstdint>

enum class utf8_class : uint8_t {
    text,    // complete, valid UTF-8 on its own
    edge,    // valid except at its edges: it finishes a character cut at the
             // end of the message before, or ends inside a character
    invalid, // holds a byte or sequence that can never be UTF-8 (RFC 3629):
             // 0x00, 0xC0, 0xC1, 0xF5-0xFF, overlong forms, surrogates, code
             // points above U+10FFFF, a misplaced continuation byte, or a
             // character left unfinished inside the stream
};

// Classifies the `n` bytes at `s` as the next message of one receiver's
// outgoing stream. The state lives with the receiver and runs across its
// messages:
//   pending  continuation bytes that a character cut at the end of the
//            previous message still owes (0..3); -1 once the stream was
//            found invalid. Starts at 3.
//   start    1 while nothing has been classified since the handshake: the
//            stream may then begin inside a character, so `pending` is only
//            an upper bound for its leading continuation bytes. Starts at 1.
// A message may begin with the continuation bytes owed (or all of its bytes
// may be owed ones); a message that starts with no continuation byte drops a
// character the previous message left open. Invalid sets pending to -1.
utf8_class utf8_check(const uint8_t* s, uint32_t n, int32_t& pending, uint32_t& start);
