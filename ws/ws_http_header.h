// Header fields of an HTTP request held in memory: a pure lookup over the
// bytes, no copy.
#pragma once

#include <cstdint>

// True when the `length` bytes at `a` and at `b` are equal but for the
// case of ASCII letters.
bool http_equal_ignoring_case(const char* a, const char* b, uint32_t length);

// Finds header `name` (without colon, any case) at a line start in the
// header block of the `n` bytes at `req` (the request line first; the
// block ends at the empty line or at the end of the bytes). With `last`
// the last such field counts, else the first. Its value is [*value,
// *value_end), blanks and the CR around it trimmed. False when absent.
bool http_header_find(const char* req, uint32_t n, const char* name, bool last, const char** value,
                      const char** value_end);
