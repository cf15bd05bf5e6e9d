// UTF-16 paths to the UTF-8 that OpenSSL's file calls take.
#pragma once

#include <cstdint>

// Converts the NUL-terminated UTF-16 text `in` to NUL-terminated UTF-8 in
// `out`, which holds `capacity` bytes. Returns the UTF-8 length without the
// terminator, or 0 when `out` or `in` is null, when `in` is empty, or when
// the text with its terminator does not fit (a text of exactly `capacity`
// bytes fails). A failed conversion leaves `out` terminated where it stopped.
//
// Surrogates: a low surrogate with no high surrogate before it is skipped; a
// high surrogate at the end of the text is dropped; a high surrogate followed
// by anything other than a low surrogate is written as the code point of the
// pair with a low half of 0, and the unit after it is converted on its own.
// Pure: no allocation, no I/O.
uint32_t utf16_to_utf8(char* out, uint32_t capacity, const char16_t* in);
