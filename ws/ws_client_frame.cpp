/*
 * Encodes and decodes WebSocket frame headers and masks payloads, working only on buffers and
 * state the caller passes in. A frame is written as header, then payload copied behind it, then
 * masked in place with the same key. Reading takes the header alone and reports where the payload
 * starts; ws_client_mask also unmasks, since applying the same XOR twice restores the bytes.
 */
#include "ws/ws_client_frame.h"

#include <cstring>

// Counts the four key bytes too: 2 + 4, 4 + 4 or 10 + 4.
uint32_t ws_client_header_size(uint64_t len) {
    return len < 126 ? 6 : (len < 65536 ? 8 : 14);
}

uint32_t ws_client_put_header(uint8_t* out, uint8_t b0, uint64_t len, uint32_t key, bool masked, uint8_t wide) {
    uint32_t h = 0;
    out[h++] = b0;
    const uint8_t mask_bit = masked ? 0x80 : 0;
    // A nonzero `wide` overrides the shortest length form: 127 writes even a length of 5 in eight
    // bytes.
    uint8_t code = wide;
    if (code == 0)
        code = len < 126 ? static_cast<uint8_t>(len) : (len < 65536 ? 126 : 127);
    out[h++] = static_cast<uint8_t>(mask_bit | code);
    if (code == 126) {
        out[h++] = static_cast<uint8_t>(len >> 8);
        out[h++] = static_cast<uint8_t>(len);
    } else if (code == 127) {
        for (int s = 56; s >= 0; s -= 8)
            out[h++] = static_cast<uint8_t>(len >> s);
    }
    if (masked) {
        out[h++] = static_cast<uint8_t>(key >> 24);
        out[h++] = static_cast<uint8_t>(key >> 16);
        out[h++] = static_cast<uint8_t>(key >> 8);
        out[h++] = static_cast<uint8_t>(key);
    }
    return h;
}

// `phase` is the payload offset of p[0], so a payload can be masked in pieces: a piece starting at
// offset 5 begins with wire[1].
void ws_client_mask(uint8_t* p, size_t len, uint32_t key, size_t phase) {
    // The key's bytes in wire order, rotated to the phase, then repeated
    // twice in memory order: XOR 8 bytes at a time whatever the byte order.
    const uint8_t wire[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                             static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    uint8_t k[8];
    for (size_t i = 0; i < 8; ++i)
        k[i] = wire[(phase + i) & 3];
    uint64_t k8;
    std::memcpy(&k8, k, 8);
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= k8;
        std::memcpy(p + i, &w, 8);
    }
    // Here i is a multiple of 8, so k[i & 7] carries on the key without a break.
    for (; i < len; ++i)
        p[i] ^= k[i & 7];
}

// Xorshift step: a state of 0 stays 0 forever, so the seed must be nonzero.
uint32_t ws_client_next_key(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

size_t ws_client_put_frame(uint8_t* out, uint8_t b0, const uint8_t* payload, size_t len, uint32_t key) {
    const uint32_t h = ws_client_put_header(out, b0, len, key);
    if (len != 0)
        std::memcpy(out + h, payload, len);
    ws_client_mask(out + h, len, key);
    return h + len;
}

// `h` is written only on DONE; after MORE, call again with the bytes from the frame's start.
int32_t ws_client_read_header(const uint8_t* p, size_t avail, ws_client_header& h) {
    if (avail < 2)
        return WS_CLIENT_HEADER_MORE;
    const uint8_t opcode = p[0] & 0x0F;
    const bool fin = (p[0] & 0x80) != 0;
    if ((p[0] & 0x70) != 0)
        return WS_CLIENT_HEADER_BAD;
    if ((opcode > 2 && opcode < 8) || opcode > 10)
        return WS_CLIENT_HEADER_BAD;
    const bool control = opcode >= 8;
    const uint8_t code = p[1] & 0x7F;
    // Control frames may be neither fragmented nor longer than 125 bytes.
    if (control && (!fin || code > 125))
        return WS_CLIENT_HEADER_BAD;
    size_t need = 2;
    uint64_t len = code;
    if (code == 126) {
        need = 4;
        if (avail < need)
            return WS_CLIENT_HEADER_MORE;
        len = (uint64_t(p[2]) << 8) | p[3];
    } else if (code == 127) {
        need = 10;
        if (avail < need)
            return WS_CLIENT_HEADER_MORE;
        if (p[2] & 0x80)
            return WS_CLIENT_HEADER_BAD;
        len = 0;
        for (int b = 0; b < 8; ++b)
            len = (len << 8) | p[2 + b];
    }
    const bool masked = (p[1] & 0x80) != 0;
    uint32_t key = 0;
    if (masked) {
        if (avail < need + 4)
            return WS_CLIENT_HEADER_MORE;
        key = (uint32_t(p[need]) << 24) | (uint32_t(p[need + 1]) << 16) | (uint32_t(p[need + 2]) << 8) | p[need + 3];
        // Bytes 81 FE 01 2C give length 300 and need = 4; the key makes it 8, the payload's
        // offset.
        need += 4;
    }
    h.opcode = opcode;
    h.fin = fin;
    h.masked = masked;
    h.header_len = static_cast<uint32_t>(need);
    h.payload_len = len;
    h.key = key;
    return WS_CLIENT_HEADER_DONE;
}
