// The allowed-origin list and the Origin headers of an upgrade request.
#include "ws/ws_origin.h"

#include <cstdio>
#include <cstring>

#include "ws/ws_comma_list.h"
#include "ws/ws_http_header.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The header names that carry a browser's origin: RFC 6455 and draft-76
// use "Origin", the drafts between them "Sec-WebSocket-Origin".
constexpr const char* ORIGIN_NAMES[] = {"Origin", "Sec-WebSocket-Origin"};

// When the line of `length` bytes at `line` is an origin header, its value
// (trimmed) in `value`/`value_length`.
bool origin_header(const char* line, uint32_t length, const char*& value, uint32_t& value_length) {
    for (const char* name : ORIGIN_NAMES) {
        const uint32_t k = static_cast<uint32_t>(std::strlen(name));
        if (length <= k || line[k] != ':' || !http_equal_ignoring_case(line, name, k))
            continue;
        const char* a = line + k + 1;
        const char* b = line + length;
        while (a < b && is_blank(*a))
            ++a;
        while (b > a && is_blank(b[-1]))
            --b;
        value = a;
        value_length = static_cast<uint32_t>(b - a);
        return true;
    }
    return false;
}

}  // namespace

bool ws_origin_list_empty(const char* list) {
    return !any_list_item(list, [](const char*, uint32_t) { return true; });
}

bool ws_origin_allowed(const char* list, const char* origin, uint32_t length) {
    if (ws_origin_list_empty(list))
        return true;
    return any_list_item(list, [&](const char* item, uint32_t item_length) {
        return item_length == length && http_equal_ignoring_case(item, origin, length);
    });
}

bool ws_request_origin_allowed(const char* request, uint32_t n, const char* list, char* shown) {
    if (ws_origin_list_empty(list))
        return true;
    const char* end = request + n;
    const char* line = request;
    while (line < end) {
        const char* eol = line;
        while (eol < end && *eol != '\n')
            ++eol;
        uint32_t length = static_cast<uint32_t>(eol - line);
        if (length > 0 && line[length - 1] == '\r')
            --length;
        // The empty line ends the header block; a body is not looked at.
        if (length == 0)
            break;
        const char* value = nullptr;
        uint32_t value_length = 0;
        if (origin_header(line, length, value, value_length) && !ws_origin_allowed(list, value, value_length)) {
            if (shown)
                ws_printable(shown, WS_ORIGIN_SHOWN_CAPACITY, value, value_length);
            return false;
        }
        line = eol + 1;
    }
    return true;
}

void ws_printable(char* out, uint32_t capacity, const char* in, uint32_t length) {
    constexpr char CUT[] = "...\"";
    // Room for the closing quote or the cut mark, and the terminator.
    const uint32_t limit = capacity - sizeof(CUT);
    uint32_t o = 0;
    out[o++] = '"';
    uint32_t i = 0;
    for (; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        const bool plain = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
        const uint32_t need = plain ? 1 : 4;
        if (o + need > limit)
            break;
        if (plain)
            out[o++] = static_cast<char>(c);
        else
            o += static_cast<uint32_t>(std::snprintf(out + o, 5, "\\x%02X", c));
    }
    if (i < length)
        std::memcpy(out + o, CUT, sizeof(CUT));
    else
        std::memcpy(out + o, "\"", 2);
}
