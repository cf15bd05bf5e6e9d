// Header lookup and the two upgrade answers.
#include "ws/ws_handshake.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Turns the text of an upgrade request into the bytes that answer it, touching no socket.
// ws_request_complete tells when enough bytes have arrived; response_rfc6455 then looks for a key
// and hands the request to response_draft76 when there is none. Both find their inputs with
// ws_header_value, which points into the request, so the request must stay in place until the
// answer is built. Both set ws.version, from which the frame code picks its dialect. A result of 0
// means there is no answer to send, whatever the buffer holds by then.
constexpr char RFC6455_RESPONSE[] = "HTTP/1.1 101 Switching Protocols\r\n"
                                    "Upgrade: WebSocket\r\n"
                                    "Connection: Upgrade\r\n"
                                    "Sec-WebSocket-Accept: %s\r\n\r\n";

// The placeholders take Origin first, then Host. The text must end with the blank line, because
// the 16 digest bytes go directly behind it.
constexpr char DRAFT76_RESPONSE[] = "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
                                    "Upgrade: WebSocket\r\n"
                                    "Connection: Upgrade\r\n"
                                    "Sec-WebSocket-Origin: %s\r\n"
                                    "Sec-WebSocket-Location: ws://%s/\r\n"
                                    "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";

constexpr char PROTOCOL_LINE[] = "Sec-WebSocket-Protocol: ";
constexpr char BLANK_LINE[] = "\r\n\r\n";
constexpr uint32_t DRAFT76_BODY = 8;

// Header values end at the first byte whose signed value is 32 or less.
bool is_value_byte(char c) {
    // The cast makes bytes from 0x80 up negative, so they end a value just as a space does: 'A' is
    // 65 and passes, 0xC3 is -61 and does not.
    return static_cast<int8_t>(c) > 32;
}
bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

// The bytes from `v` to the end of its line, NUL-terminated in `field`.
// False when they do not fit: a longer value is refused, never cut.
bool copy_line(char (&field)[WS_FIELD_CAPACITY], const char* v, const char* end) {
    uint32_t len = 0;
    while (v + len < end && !is_line_end(v[len])) {
        // One place is kept for the NUL: 127 bytes fit, and a 128th before the line end fails the
        // copy with the field left unterminated.
        if (len == WS_FIELD_CAPACITY - 1)
            return false;
        field[len] = v[len];
        ++len;
    }
    field[len] = '\0';
    return true;
}

// A draft-76 key number: the digits of the key's line read as one decimal
// number (saturating at 2^32 - 1), divided by the count of its spaces.
// False when the key has no space or more digits than its field holds.
bool key_number(const char* v, const char* end, uint32_t& number) {
    // The key "1 2 3 4" gives value 1234 and 3 spaces, so the number is 1234 / 3 = 411, remainder
    // dropped. Other characters are passed over. Spaces in front of the key do not count, since
    // ws_header_value has already skipped them.
    uint32_t spaces = 0;
    uint32_t digits = 0;
    uint64_t value = 0;
    for (; v < end && !is_line_end(*v); ++v) {
        if (*v == ' ') {
            ++spaces;
        } else if (*v >= '0' && *v <= '9') {
            if (++digits > WS_FIELD_CAPACITY - 1)
                return false;
            // value is at most 2^32 - 1 before this step, so the product fits 64 bits. Once
            // clamped it stays clamped, whatever digits follow.
            value = value * 10 + static_cast<uint64_t>(*v - '0');
            if (value > UINT32_MAX)
                value = UINT32_MAX;
        }
    }
    // Also guards the division below against a zero divisor.
    if (spaces == 0)
        return false;
    number = static_cast<uint32_t>(value) / spaces;
    return true;
}

// Most significant byte first, whatever the host's byte order: 411 is 0x19B and is stored as 00 00
// 01 9B.
void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

const char* ws_header_value(const char* request, uint32_t n, const char* name) {
    const std::string_view text(request, n);
    const size_t at = text.find(name);
    if (at == std::string_view::npos)
        return nullptr;
    const char* end = request + n;
    const char* v = request + at;
    // The scan starts at the name itself, so a name that ends in its own colon stops it right
    // there.
    while (v < end && *v != ':')
        ++v;
    if (v < end)
        ++v;
    while (v < end && !is_value_byte(*v))
        ++v;
    // Equals end when no value byte follows, so a caller must compare with end before reading
    // through it.
    return v;
}

int32_t ws_request_complete(const char* req, uint32_t n) {
    const std::string_view text(req, n);
    const size_t blank = text.find(BLANK_LINE);
    if (blank == std::string_view::npos)
        return 0;
    const size_t head_end = blank + sizeof(BLANK_LINE) - 1;
    // Only the header block is searched, so body bytes that resemble a header name cannot change
    // the dialect.
    const std::string_view head = text.substr(0, head_end);
    const bool draft76 = head.find("Sec-WebSocket-Key1:") != std::string_view::npos &&
                         head.find("Sec-WebSocket-Key:") == std::string_view::npos;
    // head_end is at most n, so the subtraction cannot wrap.
    if (draft76 && n - head_end < DRAFT76_BODY)
        return 0;
    return 1;
}

int32_t response_rfc6455(char* c_header_server, const char* request, ws_block& ws, G_CRYPT& crypt, uint32_t n) {
    const char* end = request + n;
    const char* key = ws_header_value(request, n, "Sec-WebSocket-Key:");
    if (key == nullptr)
        return response_draft76(c_header_server, request, ws, crypt, n);
    if (key == end)
        return 0;
    // key is not end here, so it already points at one value byte and the count starts at 1.
    uint32_t key_length = 1;
    while (key + key_length < end && is_value_byte(key[key_length]))
        ++key_length;

    // Set before the digest is tried, so it stays 13 even when accept_key fails and 0 is returned.
    ws.version = 13;
    char accept[WS_ACCEPT_LENGTH + 1];
    if (accept_key(accept, crypt, key, key_length) == 0)
        return 0;

    const char* protocol = ws_header_value(request, n, "Sec-WebSocket-Protocol:");
    // Stays 0 when the header is absent or its value starts with a comma; "chat, superchat" gives
    // 4.
    uint32_t token = 0;
    if (protocol != nullptr) {
        while (protocol + token < end && is_value_byte(protocol[token]) && protocol[token] != ',')
            ++token;
    }

    const int len = std::snprintf(c_header_server, WS_RESPONSE_CAPACITY, RFC6455_RESPONSE, accept);
    if (len <= 0 || static_cast<uint32_t>(len) >= WS_RESPONSE_CAPACITY)
        return 0;
    const uint32_t size = static_cast<uint32_t>(len);
    // The longer answer needs size + token + 26 bytes and a NUL. When that does not fit, the
    // answer already built goes out without a protocol line.
    if (token == 0 || size + token + 27 >= WS_RESPONSE_CAPACITY)
        return len;

    // The protocol line takes the place of the final blank line.
    char* w = c_header_server + size - 2;
    // Starting 2 bytes back overwrites the blank line's CR LF. The line adds 24 bytes of name, the
    // token and 4 bytes of ending, hence size - 2 + 24 + token + 4. With a 129-byte answer and
    // "chat" that is 159.
    std::memcpy(w, PROTOCOL_LINE, sizeof(PROTOCOL_LINE) - 1);
    w += sizeof(PROTOCOL_LINE) - 1;
    std::memcpy(w, protocol, token);
    w += token;
    std::memcpy(w, BLANK_LINE, sizeof(BLANK_LINE));
    // The NUL copied along with BLANK_LINE is not counted.
    return static_cast<int32_t>(size + 26 + token);
}

int32_t response_draft76(char* c_header_server, const char* request, ws_block& ws, G_CRYPT& crypt, uint32_t n) {
    const char* end = request + n;
    const char* key1 = ws_header_value(request, n, "Sec-WebSocket-Key1:");
    const char* key2 = ws_header_value(request, n, "Sec-WebSocket-Key2:");
    const char* origin_v = ws_header_value(request, n, "Origin:");
    const char* host_v = ws_header_value(request, n, "Host:");
    if (key1 == nullptr || key2 == nullptr || origin_v == nullptr || host_v == nullptr)
        return 0;

    char origin[WS_FIELD_CAPACITY];
    char host[WS_FIELD_CAPACITY];
    if (!copy_line(origin, origin_v, end) || !copy_line(host, host_v, end))
        return 0;
    uint32_t number1 = 0;
    uint32_t number2 = 0;
    if (!key_number(key1, end, number1) || !key_number(key2, end, number2))
        return 0;
    // Keeps end - DRAFT76_BODY from pointing in front of the request.
    if (n < DRAFT76_BODY)
        return 0;

    // The digest input is 4 bytes of the first number, 4 of the second, then the 8 body bytes; the
    // order is part of the protocol.
    uint8_t challenge[16];
    store_be32(challenge, number1);
    store_be32(challenge + 4, number2);
    std::memcpy(challenge + 8, end - DRAFT76_BODY, DRAFT76_BODY);
    uint8_t answer[17];
    if (challenge_md5(crypt, challenge, answer) != 0)
        return 0;

    // Reached only after the digest succeeded, so a refused request leaves the version as it was.
    ws.version = 8;
    const int len = std::snprintf(c_header_server, WS_RESPONSE_CAPACITY, DRAFT76_RESPONSE, origin, host);
    if (len <= 0 || static_cast<uint32_t>(len) >= WS_RESPONSE_CAPACITY)
        return 0;
    uint32_t pos = static_cast<uint32_t>(len);
    // Copied by count, not as a string, because digest bytes may be zero. The 17th byte is the
    // terminating zero, which the returned pos - 1 leaves out.
    for (uint32_t i = 0; i < sizeof(answer) && pos < WS_RESPONSE_CAPACITY; ++i)
        c_header_server[pos++] = static_cast<char>(answer[i]);
    return static_cast<int32_t>(pos - 1);
}
