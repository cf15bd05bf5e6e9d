// The request-line recogniser and the answers to plain HTTP requests.
#include "ws/ws_http.h"

#include <cstdio>
#include <cstring>

#include "ws/ws_http_header.h"
#include "ws/ws_origin.h"

namespace {

// Stops before the minor version, so HTTP/1.0 and HTTP/1.1 both match. The leading space is the
// one that ends the target.
constexpr char VERSION_PREFIX[] = " HTTP/1.";
constexpr uint32_t VERSION_PREFIX_LENGTH = sizeof(VERSION_PREFIX) - 1;

// RFC 9110 token characters.
bool is_tchar(uint8_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The zero byte is ruled out first because strchr would find the string's own terminator and
    // count it as a token character.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A byte of a request target: visible ASCII, or any byte above it (a
// client that does not percent-encode).
bool is_target_char(uint8_t c) {
    return c > 0x20 && c != 0x7F;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Running out of bytes before `word` ends is a mismatch, so "webso" does not match "websocket".
// Bytes behind a full match are not looked at.
bool starts_with_ignoring_case(const char* p, const char* end, const char* word) {
    for (; *word; ++p, ++word) {
        if (p >= end || lower(*p) != lower(*word))
            return false;
    }
    return true;
}

// The first field `name` of the request's header block.
bool header_value(const char* req, uint32_t n, const char* name, const char** value, const char** value_end) {
    return http_header_find(req, n, name, false, value, value_end);
}

// Tries a match at each position, so "websocket" is found anywhere in a list such as "h2c,
// WebSocket", without regard to where an item begins or ends.
bool contains_ignoring_case(const char* a, const char* b, const char* word) {
    for (const char* p = a; p < b; ++p) {
        if (starts_with_ignoring_case(p, b, word))
            return true;
    }
    return false;
}

// The request line's method [req, *method_end) and target [*target, *target_end).
void split_request_line(const char* req, uint32_t n, const char** method_end, const char** target,
                        const char** target_end) {
    // Needs no terminator and no well-formed line: without a space the method takes all the bytes
    // and the target is empty at their end. The pointers are therefore set and in order whatever
    // the input, which the callers rely on when they subtract them.
    const char* end = req + n;
    const char* p = req;
    while (p < end && *p != ' ')
        ++p;
    *method_end = p;
    if (p < end)
        ++p;
    *target = p;
    while (p < end && *p != ' ' && *p != '\r' && *p != '\n')
        ++p;
    *target_end = p;
}

// Case counts here, as HTTP methods and paths are case-sensitive. The length is compared first, so
// "/healthz" is not "/health" and memcmp stays within the range.
bool equals(const char* a, const char* b, const char* word) {
    const size_t n = std::strlen(word);
    return static_cast<size_t>(b - a) == n && std::memcmp(a, word, n) == 0;
}

// The methods a request line is waited for by: a run of token characters
// cut by the end of the bytes is waited on only while it can still become
// one of these, so a raw peer's first word is not held back.
constexpr const char* KNOWN_METHODS[] = {"GET",     "HEAD",  "POST",    "PUT",  "DELETE",
                                         "OPTIONS", "PATCH", "CONNECT", "TRACE"};

// The length test keeps memcmp inside the method's name and rejects longer words: "P" may become
// POST, "GETS" nothing. With n = 0 the first name matches, so a connection that has sent nothing
// yet is waited on.
bool known_method_prefix(const uint8_t* p, uint32_t n) {
    for (const char* m : KNOWN_METHODS) {
        if (std::strlen(m) >= n && std::memcmp(m, p, n) == 0)
            return true;
    }
    return false;
}

}  // namespace

http_start http_request_start(const uint8_t* p, uint32_t n) {
    uint32_t i = 0;
    while (i < n && is_tchar(p[i]))
        ++i;
    // A first byte that is no token character settles it at once, as does a 25th token character.
    // Empty input passes on to the next test.
    if (i > HTTP_METHOD_MAX || (i == 0 && n > 0))
        return http_start::other;
    if (i == n)
        return known_method_prefix(p, n) ? http_start::more : http_start::other;
    if (p[i++] != ' ')
        return http_start::other;
    const uint32_t target = i;
    while (i < n && is_target_char(p[i]))
        ++i;
    // Tested before the empty target below: after "GET " the target may still come, so the answer
    // is `more`, while "GET  " with a second space is `other`.
    if (i == n)
        return http_start::more;
    if (i == target)
        return http_start::other;
    // Compares byte by byte, so a line cut inside the version, as in "GET / HT", is waited for,
    // and the first wrong byte ends the wait.
    for (uint32_t k = 0; k < VERSION_PREFIX_LENGTH; ++k, ++i) {
        if (i == n)
            return http_start::more;
        if (p[i] != static_cast<uint8_t>(VERSION_PREFIX[k]))
            return http_start::other;
    }
    return http_start::request;
}

bool http_wants_upgrade(const char* req, uint32_t n) {
    if (n < 4 || std::memcmp(req, "GET ", 4) != 0)
        return false;
    const char* a = nullptr;
    const char* b = nullptr;
    // An Upgrade header that names something else does not decide against the request; the key
    // headers below are still looked for.
    if (header_value(req, n, "Upgrade", &a, &b) && contains_ignoring_case(a, b, "websocket"))
        return true;
    return header_value(req, n, "Sec-WebSocket-Key", &a, &b) || header_value(req, n, "Sec-WebSocket-Key1", &a, &b);
}

uint32_t http_health_json(const http_health& h, char* out, uint32_t capacity) {
    char kinds[64];
    uint32_t k = 0;
    kinds[0] = 0;
    // "RAW,TLS" becomes "\"RAW\",\"TLS\"".
    for (const char* p = h.kinds; *p && k + 4 < sizeof(kinds);) {
        const char* e = std::strchr(p, ',');
        const uint32_t len = e ? static_cast<uint32_t>(e - p) : static_cast<uint32_t>(std::strlen(p));
        // An entry adds at most its length, two quotes, a comma and the terminator. One that might
        // not fit ends the list, so a kind is left out whole and the JSON stays well formed.
        if (k + len + 4 >= sizeof(kinds))
            break;
        // For "RAW,TLS" the first pass takes `k` from 0 to 5, and the second, with its comma, to
        // 11.
        k += static_cast<uint32_t>(
            std::snprintf(kinds + k, sizeof(kinds) - k, "%s\"%.*s\"", k ? "," : "", static_cast<int>(len), p));
        p += len;
        if (*p == ',')
            ++p;
    }
    const int w = std::snprintf(out, capacity, "{\"peers\":%u,\"slots\":%u,\"kinds\":[%s],\"uptime_s\":%u}", h.peers,
                                h.slots, kinds, h.uptime_s);
    // snprintf returns the length it wanted to write, so a value of `capacity` or more means the
    // text was cut.
    return w > 0 && static_cast<uint32_t>(w) < capacity ? static_cast<uint32_t>(w) : 0;
}

uint32_t http_answer(const char* req, uint32_t n, bool complete, const http_health& h, char* out, uint16_t* status) {
    const char* method_end = nullptr;
    const char* target = nullptr;
    const char* target_end = nullptr;
    split_request_line(req, n, &method_end, &target, &target_end);
    const bool get = equals(req, method_end, "GET");
    const bool head = equals(req, method_end, "HEAD");

    // Only the path decides, so "/health?x=1" still counts as "/health".
    const char* path_end = static_cast<const char*>(std::memchr(target, '?', static_cast<size_t>(target_end - target)));
    if (path_end == nullptr)
        path_end = target_end;

    int w = 0;
    // Comes before the method and path are considered, since the request line itself may be cut
    // short.
    if (!complete) {
        *status = 400;
        w = std::snprintf(out, HTTP_ANSWER_CAPACITY, "%s", http_refusal(400, nullptr));
    } else if ((get || head) && equals(target, path_end, "/health")) {
        char body[256];
        const uint32_t body_length = http_health_json(h, body, sizeof(body));
        *status = 200;
        // The length counts the line break added below. HEAD announces the same length as GET but
        // sends no body, as HTTP allows.
        w = std::snprintf(out, HTTP_ANSWER_CAPACITY,
                          "HTTP/1.1 200 OK\r\n"
                          "Content-Type: application/json\r\n"
                          "Cache-Control: no-store\r\n"
                          "Content-Length: %u\r\n"
                          "Connection: close\r\n\r\n%s",
                          body_length + 1, head ? "" : body);
        // The body ends with a line break, so a terminal shows it whole.
        if (!head && w > 0 && static_cast<uint32_t>(w) + 1 < HTTP_ANSWER_CAPACITY) {
            // The line break overwrites the terminator, so a new one has to follow; the test above
            // keeps room for both.
            out[w++] = '\n';
            out[w] = 0;
        }
    } else if (get || head) {
        constexpr char BODY[] = "This port speaks WebSocket.\n";
        *status = 426;
        // The array's size includes its terminator, which is not sent, hence the less one in the
        // length. HEAD again differs only by the absent body.
        w = std::snprintf(out, HTTP_ANSWER_CAPACITY,
                          "HTTP/1.1 426 Upgrade Required\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade, close\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "Content-Type: text/plain\r\n"
                          "Content-Length: %u\r\n\r\n%s",
                          static_cast<uint32_t>(sizeof(BODY) - 1), head ? "" : BODY);
    } else {
        *status = 405;
        w = std::snprintf(out, HTTP_ANSWER_CAPACITY,
                          "HTTP/1.1 405 Method Not Allowed\r\n"
                          "Allow: GET, HEAD\r\n"
                          "Content-Length: 0\r\n"
                          "Connection: close\r\n\r\n");
    }
    return w > 0 && static_cast<uint32_t>(w) < HTTP_ANSWER_CAPACITY ? static_cast<uint32_t>(w) : 0;
}

bool http_asks_for(const char* req, uint32_t n, const char* path, bool* head) {
    const char* method_end = nullptr;
    const char* target = nullptr;
    const char* target_end = nullptr;
    split_request_line(req, n, &method_end, &target, &target_end);
    *head = equals(req, method_end, "HEAD");
    // `*head` is already set here, and it is also true for a HEAD of another path, so it says
    // something about `path` only when the result is true.
    if (!*head && !equals(req, method_end, "GET"))
        return false;
    const char* path_end = static_cast<const char*>(std::memchr(target, '?', static_cast<size_t>(target_end - target)));
    return equals(target, path_end != nullptr ? path_end : target_end, path);
}

const char* http_refusal(uint16_t status, uint32_t* n) {
    static const char R400[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    static const char R403[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    static const char R503[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Any status other than 403 and 503 gets the 400 text, so the result is never null.
    const char* r = status == 403 ? R403 : status == 503 ? R503 : R400;
    if (n != nullptr)
        *n = static_cast<uint32_t>(std::strlen(r));
    return r;
}

void http_request_shown(const char* req, uint32_t n, char* out, uint32_t capacity) {
    const char* method_end = nullptr;
    const char* target = nullptr;
    const char* target_end = nullptr;
    split_request_line(req, n, &method_end, &target, &target_end);
    const uint32_t method_length = static_cast<uint32_t>(method_end - req);
    // The cut keeps a long first word from using up the space for the target. At most 24
    // characters, a space and the terminator are needed, which the required 32 bytes hold.
    const uint32_t m = method_length < HTTP_METHOD_MAX ? method_length : HTTP_METHOD_MAX;
    const int w = std::snprintf(out, capacity, "%.*s ", static_cast<int>(m), req);
    // The target is written over the terminator of the first part: after "GET " it starts at
    // offset 4 with 4 bytes less room.
    const uint32_t used = w > 0 && static_cast<uint32_t>(w) < capacity ? static_cast<uint32_t>(w) : 0;
    ws_printable(out + used, capacity - used, target, static_cast<uint32_t>(target_end - target));
}
