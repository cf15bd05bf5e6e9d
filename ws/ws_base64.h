// Base64 (RFC 4648 alphabet, '=' padding).
#pragma once

#include <cstdint>

// Encodes `length` bytes of `data` into `out`, which must hold
// 4 * ceil(length / 3) + 1 bytes; the text is NUL-terminated. Returns its
// length. A length of 0 or less gives the empty text and 0.
uint32_t base64_encode(char* out, int32_t length, const uint8_t* data);
