#include "ws/ws_forwarded.h"

#include <cstring>

#include "ws/ws_http_header.h"

namespace {

// Longest entry taken: an IPv6 address in brackets with a port.
constexpr uint32_t ENTRY_MAX = 56;

}  // namespace

bool http_forwarded_for(const char* req, uint32_t n, net_addr* out) {
    const char* a = nullptr;
    const char* b = nullptr;
    if (!http_header_find(req, n, "X-Forwarded-For", true, &a, &b))
        return false;
    const char* comma = b;
    while (comma > a && comma[-1] != ',')
        --comma;
    a = comma;
    while (a < b && (*a == ' ' || *a == '\t'))
        ++a;
    const uint32_t length = static_cast<uint32_t>(b - a);
    if (length == 0 || length > ENTRY_MAX)
        return false;
    char text[ENTRY_MAX + 1];
    std::memcpy(text, a, length);
    text[length] = 0;
    char* start = text;
    if (text[0] == '[') {
        // "[v6]" or "[v6]:port": the address between the brackets.
        char* close = std::strchr(text, ']');
        if (close == nullptr || (close[1] != 0 && close[1] != ':'))
            return false;
        *close = 0;
        start = text + 1;
    } else {
        // "a.b.c.d:port": one colon only; more colons make an IPv6 address.
        char* colon = std::strchr(text, ':');
        if (colon != nullptr && std::strchr(colon + 1, ':') == nullptr)
            *colon = 0;
    }
    return net_addr_parse(start, 0, out);
}
