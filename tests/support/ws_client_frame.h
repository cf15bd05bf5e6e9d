// Test and fuzz support: builds the frames a WebSocket client sends.
#pragma once

#include <cstdint>
#include <string>

// One RFC 6455 frame: first byte `b0`, the payload, masked with `key` when
// `masked`. The length takes the shortest form unless `wide` asks for the
// 16-bit (126) or 64-bit (127) form.
inline std::string client_frame(uint8_t b0, const std::string& payload, bool masked = true,
                                uint32_t key = 0x37fa213d, uint8_t wide = 0) {
    std::string f;
    f += static_cast<char>(b0);
    const uint8_t mask_bit = masked ? 0x80 : 0;
    const uint64_t n = payload.size();
    uint8_t code = wide;
    if (code == 0)
        code = n < 126 ? static_cast<uint8_t>(n) : (n < 65536 ? 126 : 127);
    f += static_cast<char>(mask_bit | code);
    if (code == 126) {
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else if (code == 127) {
        for (int s = 56; s >= 0; s -= 8)
            f += static_cast<char>(n >> s);
    }
    const uint8_t k[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                          static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
    if (masked)
        f.append(reinterpret_cast<const char*>(k), 4);
    for (size_t i = 0; i < n; ++i)
        f += static_cast<char>(masked ? static_cast<uint8_t>(payload[i]) ^ k[i & 3] : static_cast<uint8_t>(payload[i]));
    return f;
}

// One draft-76 frame: 0x00, the payload, 0xFF.
inline std::string draft76_frame(const std::string& payload) {
    return std::string(1, '\0') + payload + std::string(1, '\xFF');
}
