// UTF-8 checks: the incoming one that a WebSocket text message must pass,
// and the outgoing one that decides per message whether a WebSocket
// receiver may be sent it as a text frame.
#pragma once

#include <cstdint>

enum class utf8_class : uint8_t {
    text,     // complete, valid UTF-8 on its own
    edge,     // valid except at its edges: it finishes a character cut at the
              // end of the message before, or ends inside a character
    invalid,  // holds a byte or sequence that can never be UTF-8 (RFC 3629):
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
// The state of an outgoing stream nothing of which has been classified yet.
constexpr int32_t UTF8_PENDING_FRESH = 3;
constexpr uint32_t UTF8_START_FRESH = 1;

utf8_class utf8_check(const uint8_t* s, uint32_t n, int32_t& pending, uint32_t& start);

// The count (1-3) of bytes at the end of `s` that begin a character the
// bytes do not complete (a lead byte and fewer continuation bytes than it
// needs), or 0 when the bytes end on a character boundary or are not text
// there.
uint32_t utf8_cut_tail(const uint8_t* s, uint32_t n);

// Where to cut `n` bytes into a first piece of at most `max` bytes
// (0 < max < n): `max` when that is a character boundary, else the start
// of the character it would cut (at most 3 bytes earlier), so text stays
// text on both sides. Bytes that are not text there are cut at `max`.
uint32_t utf8_split_point(const uint8_t* s, uint32_t n, uint32_t max);

// The incoming check of one text message, fed piece by piece (fragment by
// fragment) as it arrives. Strict UTF-8 (RFC 3629): overlong forms,
// surrogates, code points above U+10FFFF, 0xC0, 0xC1 and 0xF5-0xFF fail;
// U+0000 is a character like any other. A character may be cut between
// pieces.
struct utf8_scan {
    uint8_t need = 0;   // continuation bytes the open character still needs
    uint8_t lo = 0x80;  // the range the next continuation byte must lie in
    uint8_t hi = 0xBF;
};

// Feeds the next `n` bytes of the message. False as soon as the bytes so far
// can no longer begin valid UTF-8; the state is then undefined.
bool utf8_scan_feed(utf8_scan& st, const uint8_t* s, uint32_t n);

// True when the message fed so far ends on a character boundary.
inline bool utf8_scan_complete(const utf8_scan& st) {
    return st.need == 0;
}

// The whole of `n` bytes is valid UTF-8.
bool utf8_valid(const uint8_t* s, uint32_t n);
