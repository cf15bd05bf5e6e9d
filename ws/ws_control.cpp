#include "ws/ws_control.h"

#include <cstring>

#include "ws/ws_frame.h"

bool ws_close_code_valid(uint32_t code) {
    if (code >= 1000 && code <= 1003)
        return true;
    if (code >= 1007 && code <= 1014)
        return true;
    return code >= 3000 && code <= 4999;
}

uint16_t ws_close_reply_code(const uint8_t* payload, uint32_t n) {
    if (n == 0)
        return WS_CLOSE_NORMAL;
    if (n == 1 || payload == nullptr)
        return WS_CLOSE_PROTOCOL;
    const uint32_t code = (uint32_t{payload[0]} << 8) | payload[1];
    // The bytes 0x03 0xED give 1005, which may not travel in a frame, so the answer is 1002.
    return ws_close_code_valid(code) ? static_cast<uint16_t>(code) : WS_CLOSE_PROTOCOL;
}

uint32_t ws_pong_frame(uint32_t version, const uint8_t* payload, uint32_t n, uint8_t* out, uint32_t cap) {
    // The limit on n is tested before 2 + n is formed, so that sum cannot wrap.
    if (version < 13 || out == nullptr || n > WS_CONTROL_MAX || cap < 2 + n || (n != 0 && payload == nullptr))
        return 0;
    out[0] = 0x80 | WS_OP_PONG;
    out[1] = static_cast<uint8_t>(n);
    // The payload may overlap out, but must not cover its first two bytes, which are already
    // overwritten.
    if (n != 0)
        std::memmove(out + 2, payload, n);
    return 2 + n;
}

uint32_t ws_ping_frame(uint32_t version, uint8_t* out, uint32_t cap) {
    if (version < 13 || out == nullptr || cap < 2)
        return 0;
    out[0] = 0x80 | WS_OP_PING;
    out[1] = 0;
    return 2;
}

uint32_t ws_close_frame(uint32_t version, uint16_t code, uint8_t* out, uint32_t cap) {
    if (out == nullptr)
        return 0;
    if (version < 13) {
        if (cap < 2)
            return 0;
        out[0] = 0xFF;
        out[1] = 0x00;
        return 2;
    }
    if (cap < 4)
        return 0;
    out[0] = 0x80 | WS_OP_CLOSE;
    out[1] = 2;
    out[2] = static_cast<uint8_t>(code >> 8);
    out[3] = static_cast<uint8_t>(code);
    return 4;
}
