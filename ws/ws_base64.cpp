/*
 * Turns bytes into base64 text, three bytes to four characters, with a padded group for what is
 * left over.
 */
#include "ws/ws_base64.h"

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

uint32_t base64_encode(char* out, int32_t length, const uint8_t* data) {
    if (length <= 0 || data == nullptr) {
        out[0] = '\0';
        return 0;
    }
    const uint32_t n = static_cast<uint32_t>(length);
    uint32_t o = 0;
    uint32_t i = 0;
    for (; n - i >= 3; i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out[o++] = ALPHABET[(v >> 18) & 63];
        out[o++] = ALPHABET[(v >> 12) & 63];
        out[o++] = ALPHABET[(v >> 6) & 63];
        out[o++] = ALPHABET[v & 63];
    }
    // One or two bytes remain, and missing ones count as zero bits. The single byte 0x4D gives
    // indexes 19 and 16, then two pads: "TQ==".
    if (i < n) {
        const bool two = n - i == 2;
        const uint32_t v = (uint32_t{data[i]} << 16) | (two ? uint32_t{data[i + 1]} << 8 : 0);
        out[o++] = ALPHABET[(v >> 18) & 63];
        out[o++] = ALPHABET[(v >> 12) & 63];
        out[o++] = two ? ALPHABET[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return o;
}
