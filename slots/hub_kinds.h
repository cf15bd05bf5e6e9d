// The kinds of peer the hub takes: a mask parsed from the built-in comma
// list, and its printed forms.
#pragma once

#include <cstdint>

constexpr uint8_t KIND_RAW = 1;
constexpr uint8_t KIND_TLS = 2;
constexpr uint8_t KIND_WS = 4;
constexpr uint8_t KIND_WSS = 8;
constexpr uint8_t KIND_ALL = KIND_RAW | KIND_TLS | KIND_WS | KIND_WSS;

// Parses a comma list of RAW, TLS, WS, WSS (any case, blanks around items
// ignored; null, empty or only blanks: all four) into `*mask`. Returns 0, or
// -1 when an item names no kind (`*mask` untouched).
int32_t kinds_parse(const char* list, uint8_t* mask);

// The kind of a connection: TLS session or not, WebSocket or not.
uint8_t kind_of(bool tls, bool ws);

// The kinds of `mask` as "RAW,TLS,WS,WSS" (separator `sep`), in that order,
// into `out` of `capacity` (at least 20) bytes, NUL-terminated.
void kinds_text(uint8_t mask, char sep, char* out, uint32_t capacity);
