// Test and fuzz support: the frames a WebSocket client sends, as strings,
// built by the client framer in ws/.
#pragma once

#include <cstdint>
#include <string>

#include "ws/ws_client_frame.h"

// One RFC 6455 frame: first byte `b0`, the payload, masked with `key` when
// `masked`. The length takes the shortest form unless `wide` asks for the
// 16-bit (126) or 64-bit (127) form.
inline std::string client_frame(uint8_t b0, const std::string& payload, bool masked = true, uint32_t key = 0x37fa213d,
                                uint8_t wide = 0) {
    uint8_t head[WS_CLIENT_HEADER_MAX];
    const uint32_t h = ws_client_put_header(head, b0, payload.size(), key, masked, wide);
    std::string f(reinterpret_cast<const char*>(head), h);
    std::string body = payload;
    if (masked)
        ws_client_mask(reinterpret_cast<uint8_t*>(body.data()), body.size(), key);
    return f + body;
}

// One draft-76 frame: 0x00, the payload, 0xFF.
inline std::string draft76_frame(const std::string& payload) {
    return std::string(1, '\0') + payload + std::string(1, '\xFF');
}
