#include "ws/ws_frame.h"

#include <cstring>

#include "ws/ws_utf8.h"

namespace {

constexpr uint8_t FIN = 0x80;
constexpr uint8_t RSV = 0x70;
constexpr uint8_t OPCODE = 0x0F;
constexpr uint8_t MASK = 0x80;
constexpr uint8_t LEN_16 = 126;
constexpr uint8_t LEN_64 = 127;
// No frame larger than this can ever lie in a receive buffer, and payload
// sizes must stay positive results.
constexpr uint64_t FRAME_MAX = 0x7FFFFFFF;

// A message lying 10 to 16 bytes above the buffer's start is framed without moving it. 10 is the
// longest header written here, so any header fits in front.
constexpr uint32_t IN_PLACE_MIN = 10;
constexpr uint32_t IN_PLACE_MAX = 16;

uint32_t load_be16(const uint8_t* p) {
    return (uint32_t{p[0]} << 8) | p[1];
}
uint32_t load_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// XORs `n` bytes with the 4-byte key, eight at a time while it can.
void unmask(uint8_t* p, uint32_t n, const uint8_t* key) {
    const uint8_t k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    uint64_t k;
    std::memcpy(&k, k8, 8);
    const uint32_t whole = n & ~7u;
    uint32_t i = 0;
    for (; i < whole; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= k;
        std::memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i)
        p[i] ^= key[i & 3];
}

// The result is avail, which looks like a payload length; only ws.incomplete tells the two apart.
int32_t incomplete(ws_block& ws, uint32_t avail) {
    ws.incomplete = 1;
    return static_cast<int32_t>(avail);
}

int32_t decrypt_rfc6455(ws_block& ws, uint8_t* frame, uint32_t avail, uint8_t** payload) {
    // Puts back the byte that the previous frame's terminating zero replaced. After a 6-byte frame
    // with 8 bytes available, byte 6 was saved and zeroed, so this call must get that position as
    // frame[0]. The flag is cleared at once, so a retry after an incomplete result does not
    // restore it again.
    if (ws.next_frame) {
        if (avail != 0)
            frame[0] = ws.saved_byte;
        ws.next_frame = 0;
    }
    if (avail == 0)
        return incomplete(ws, avail);
    const uint8_t b0 = frame[0];
    const bool fin = (b0 & FIN) != 0;
    const uint8_t op = b0 & OPCODE;
    if (b0 & RSV)
        return WS_END_PROTOCOL;
    const bool control = op == WS_OP_CLOSE || op == WS_OP_PING || op == WS_OP_PONG;
    if (op > WS_OP_BINARY && !control)
        return WS_END_PROTOCOL;  // reserved opcode
    if (control && !fin)
        return WS_END_PROTOCOL;  // control frames are never fragmented
    if (op == WS_OP_CONTINUATION && !ws.fragmented)
        return WS_END_PROTOCOL;  // nothing to continue
    if ((op == WS_OP_TEXT || op == WS_OP_BINARY) && ws.fragmented)
        return WS_END_PROTOCOL;  // a new message before the open one ended

    if (avail < 2)
        return incomplete(ws, avail);
    const bool masked = (frame[1] & MASK) != 0;
    const uint8_t code = frame[1] & 0x7F;
    if (control && code > WS_CONTROL_MAX)
        return WS_END_PROTOCOL;
    uint32_t header = 2;
    uint64_t length = code;
    if (code == LEN_16) {
        if (avail < 4)
            return incomplete(ws, avail);
        length = load_be16(frame + 2);
        header = 4;
    } else if (code == LEN_64) {
        if (avail < 10)
            return incomplete(ws, avail);
        if (frame[2] & 0x80)
            return WS_END_PROTOCOL;  // the most significant bit must be 0
        if (load_be32(frame + 2) != 0)
            return WS_END_TOO_BIG;
        length = load_be32(frame + 6);
        header = 10;
    }
    if (masked)
        header += 4;
    // The sum is 64-bit: a 32-bit length plus a header of up to 14 bytes cannot wrap before the
    // limit is tested.
    const uint64_t total = header + length;
    if (total > FRAME_MAX)
        return WS_END_TOO_BIG;
    // Set before the arrival check, so that a caller left with an incomplete frame can see how
    // many bytes it needs.
    ws.frame_len = static_cast<uint32_t>(total);
    if (avail < total)
        return incomplete(ws, avail);

    uint8_t* data = frame + header;
    *payload = data;
    ws.frame_op = op;
    ws.frame_fin = fin ? 1 : 0;
    // Changed only once the whole frame is here, so parsing an incomplete frame again meets the
    // same state. Control frames leave it alone, so a ping between fragments does not end the
    // message.
    if (!control)
        ws.fragmented = fin ? 0 : 1;
    // The next frame's first byte must be saved before the zero is written over it below.
    if (total < avail) {
        ws.next_frame = 1;
        ws.saved_byte = frame[total];
    }
    if (masked)
        unmask(data, static_cast<uint32_t>(length), data - 4);
    // When total equals avail, this writes one byte past the received data, so the buffer needs a
    // spare byte there.
    frame[total] = 0;
    return static_cast<int32_t>(length);
}

// No byte needs saving in this dialect, because the terminating zero replaces the frame's own
// 0xFF.
int32_t decrypt_draft76(ws_block& ws, uint8_t* frame, uint32_t avail, uint8_t** payload) {
    ws.next_frame = 0;
    if (avail == 0)
        return incomplete(ws, avail);
    ws.frame_fin = 1;
    if (frame[0] == 0xFF) {
        // The closing bytes 0xFF 0x00; any other 0xFF frame is not spoken here.
        if (avail < 2)
            return incomplete(ws, avail);
        if (frame[1] != 0x00)
            return WS_END_PROTOCOL;
        *payload = frame + 1;  // empty, and the 0x00 behind it ends it
        ws.frame_op = WS_OP_CLOSE;
        ws.frame_len = 2;
        ws.next_frame = avail > 2 ? 1 : 0;
        return 0;
    }
    if (frame[0] != 0x00)
        return WS_END_PROTOCOL;
    *payload = frame + 1;
    if (avail < 2)
        return incomplete(ws, avail);
    // 0xFF never occurs in UTF-8, so the first one ends the text. The search restarts from the
    // frame's beginning on each call.
    const void* end = std::memchr(frame + 1, 0xFF, avail - 1);
    if (end == nullptr)
        return incomplete(ws, avail);
    // For 00 48 69 FF, at is 3: the frame takes 4 bytes and the payload length is 2.
    const uint32_t at = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - frame);
    if (at > FRAME_MAX)
        return WS_END_TOO_BIG;
    ws.frame_op = WS_OP_TEXT;
    ws.frame_len = at + 1;
    ws.next_frame = at + 1 < avail ? 1 : 0;
    frame[at] = 0;
    return static_cast<int32_t>(at - 1);
}

// The opcode of the next outgoing RFC 6455 frame, from the receiver's state.
uint32_t choose_opcode(ws_block& ws, const uint8_t* q, uint32_t n) {
    // A forced opcode is also stored as the stream's opcode, so it stays in effect after
    // forced_opcode returns to 0.
    if (ws.forced_opcode != 0) {
        ws.opcode = ws.forced_opcode;
        return ws.opcode;
    }
    // An empty message takes the stream's kind and leaves its UTF-8 state
    // as it is.
    if (ws.opcode != WS_OP_TEXT || n == 0)
        return ws.opcode;
    // Lone zero and 0xFF bytes (and the pair) are sent as binary without
    // judging the stream by them.
    if ((n == 1 && (q[0] == 0x00 || q[0] == 0xFF)) || (n == 2 && q[0] == 0x00 && q[1] == 0xFF))
        return WS_OP_BINARY;
    switch (utf8_check(q, n, ws.utf8_pending, ws.utf8_start)) {
    case utf8_class::text:
        return WS_OP_TEXT;
    // Only this frame goes out as binary; ws.opcode stays text, so the next message is checked
    // again.
    case utf8_class::edge:
        return WS_OP_BINARY;
    case utf8_class::invalid:
        break;
    }
    // Text that fails the check turns the stream itself binary, and later messages skip the check.
    ws.opcode = WS_OP_BINARY;
    return WS_OP_BINARY;
}

}  // namespace

int32_t ws_decrypt(ws_block& ws, uint8_t* frame, uint32_t avail, uint8_t** payload) {
    uint8_t* unused = nullptr;
    if (payload == nullptr)
        payload = &unused;
    // next_frame and saved_byte are left out of this reset because the RFC 6455 path still needs
    // them from the previous call.
    ws.incomplete = 0;
    ws.frame_len = 0;
    ws.frame_op = 0;
    ws.frame_fin = 0;
    if (ws.version >= 13)
        return decrypt_rfc6455(ws, frame, avail, payload);
    return decrypt_draft76(ws, frame, avail, payload);
}

uint32_t ws_header_size(uint64_t n) {
    if (n < LEN_16)
        return 2;
    return n < 65536 ? 4 : 10;
}

uint32_t ws_frame_size(uint32_t version, uint32_t n) {
    return version >= 13 ? ws_header_size(n) + n : n + 2;
}

uint32_t ws_payload_max(uint32_t version, uint32_t cap) {
    if (version < 13)
        return cap > 2 ? cap - 2 : 0;
    // The largest n in each header class that still fits, largest class first.
    if (cap >= 10 + 65536u)
        return cap - 10;
    // The result is capped at 65535 because one more byte needs the 10-byte header: a cap of 65545
    // gives 65535, while 65546 gives 65536.
    if (cap >= 4 + 126u)
        return cap - 4 < 65535u ? cap - 4 : 65535u;
    if (cap > 2)
        return cap - 2 < 125u ? cap - 2 : 125u;
    return 0;
}

uint8_t* ws_encrypt(ws_block& ws, uint8_t* buf, const uint8_t* msg, uint32_t cap, uint32_t* len) {
    if (buf == nullptr || msg == nullptr || len == nullptr || *len == 0)
        return nullptr;
    const uint32_t n = *len;
    const bool rfc = ws.version >= 13;
    const uint32_t header = rfc ? ws_header_size(n) : 1;
    const uintptr_t b = reinterpret_cast<uintptr_t>(buf);
    const uintptr_t m = reinterpret_cast<uintptr_t>(msg);
    const bool in_place = m >= b + IN_PLACE_MIN && m <= b + IN_PLACE_MAX && m - b >= header;
    const uint32_t offset = in_place ? static_cast<uint32_t>(m - b) : header;
    // Tested first so that cap - offset cannot wrap.
    if (offset > cap)
        return nullptr;
    const uint64_t room = cap - offset;
    // The extra byte outside RFC 6455 is for the closing 0xFF.
    if (room < uint64_t{n} + (rfc ? 0 : 1))
        return nullptr;
    uint8_t* q = buf + offset;
    // msg may overlap buf, hence memmove. After it msg may be overwritten, so the code below reads
    // the payload through q.
    if (!in_place)
        std::memmove(q, msg, n);

    if (!rfc) {
        q[-1] = 0x00;
        q[n] = 0xFF;
        *len = n + 2;
        return q - 1;
    }

    // The frame need not start at buf. For 200 bytes at buf + 10 the header takes 4, so the frame
    // starts at buf + 6 and *len becomes 204.
    uint8_t* h = q - header;
    ws_frame_head(ws, q, n, h);
    *len = n + header;
    return h;
}

uint32_t ws_frame_head(ws_block& ws, const uint8_t* msg, uint32_t n, uint8_t* h) {
    if (ws.version < 13) {
        h[0] = 0x00;
        return 1;
    }
    return ws_data_head(static_cast<uint8_t>(choose_opcode(ws, msg, n)), true, n, h);
}

uint8_t ws_message_opcode(const ws_block& ws, ws_msg_kind kind, const uint8_t* msg, uint32_t n) {
    if (ws.forced_opcode != 0)
        return static_cast<uint8_t>(ws.forced_opcode);
    switch (kind) {
    case ws_msg_kind::binary:
        return WS_OP_BINARY;
    case ws_msg_kind::draft76:
        return utf8_valid(msg, n) ? WS_OP_TEXT : WS_OP_BINARY;
    case ws_msg_kind::text:
    case ws_msg_kind::stream:
        break;
    }
    return WS_OP_TEXT;
}

uint32_t ws_data_head(uint8_t opcode, bool fin, uint32_t n, uint8_t* h) {
    const uint32_t header = ws_header_size(n);
    h[0] = static_cast<uint8_t>((fin ? FIN : 0) | (opcode & OPCODE));
    if (header == 2) {
        h[1] = static_cast<uint8_t>(n);
    } else if (header == 4) {
        h[1] = LEN_16;
        h[2] = static_cast<uint8_t>(n >> 8);
        h[3] = static_cast<uint8_t>(n);
    } else {
        h[1] = LEN_64;
        h[2] = h[3] = h[4] = h[5] = 0;
        h[6] = static_cast<uint8_t>(n >> 24);
        h[7] = static_cast<uint8_t>(n >> 16);
        h[8] = static_cast<uint8_t>(n >> 8);
        h[9] = static_cast<uint8_t>(n);
    }
    return header;
}
