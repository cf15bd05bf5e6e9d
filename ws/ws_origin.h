// Which web pages may open a WebSocket to the hub: the Origin header a
// browser puts in every upgrade request, judged against the built-in list of
// allowed origins. Clients other than browsers send no Origin and are never
// refused; the list keeps an arbitrary page a user visits from joining.
#pragma once

#include <cstdint>

// The answer to a request whose origin is not allowed; the connection is
// closed after it.
constexpr char WS_FORBIDDEN_RESPONSE[] = "HTTP/1.1 403 Forbidden\r\n"
                                         "Content-Length: 0\r\n"
                                         "Connection: close\r\n\r\n";
constexpr uint32_t WS_FORBIDDEN_RESPONSE_LENGTH = sizeof(WS_FORBIDDEN_RESPONSE) - 1;

// Room for a refused origin in printable form, terminator included.
constexpr uint32_t WS_ORIGIN_SHOWN_CAPACITY = 96;

// True when `list` (null or NUL-terminated) names no origin: every item,
// once the spaces and tabs around it are trimmed, is empty.
bool ws_origin_list_empty(const char* list);

// True when the `length` bytes at `origin` are allowed by `list`: the list
// is empty, or one of its comma-separated items (spaces and tabs around it
// trimmed) equals the value byte for byte, ASCII letters compared without
// case. Origins are "scheme://host" or "scheme://host:port" exactly as
// browsers send them: "http://a.example/" does not match "http://a.example",
// nor does "http://a.example:80". An empty value is never listed.
bool ws_origin_allowed(const char* list, const char* origin, uint32_t length);

// Judges the request in the `n` bytes at `request` by its header block (up
// to the first empty line): every "Origin" or "Sec-WebSocket-Origin" header
// (name at a line start, any case, the colon right behind it; the value
// without the spaces and tabs around it) must be allowed by `list`. A
// request with no such header is allowed. When refused and `shown` is not
// null, the refused value is written there in printable form
// (WS_ORIGIN_SHOWN_CAPACITY bytes; see ws_printable).
bool ws_request_origin_allowed(const char* request, uint32_t n, const char* list, char* shown);

// The `length` bytes at `in` as printable text for the console, in double
// quotes, NUL-terminated within `capacity` (at least 16) bytes: bytes outside
// 0x20..0x7E, '"' and '\' become \xHH; a value too long for the room is cut
// and ends in "...".
void ws_printable(char* out, uint32_t capacity, const char* in, uint32_t length);
