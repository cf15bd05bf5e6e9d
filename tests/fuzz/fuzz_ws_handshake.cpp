// Fuzzes the upgrade request parsing of both dialects: the answers and the
// test for a complete request.
//
// Input: the request bytes as one read delivers them.
// Properties: the answer fits its buffer and is terminated; its header
// block has only the lines the server writes, so nothing in a request can
// add a header line; the completeness test agrees with the request's shape.
#include <cstring>
#include <memory>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "ws/ws_handshake.h"

namespace {

bool known_line(std::string_view line) {
    static const char* const starts[] = {
        "HTTP/1.1 101 Switching Protocols",
        "HTTP/1.1 101 WebSocket Protocol Handshake",
        "Upgrade: WebSocket",
        "Connection: Upgrade",
        "Sec-WebSocket-Accept: ",
        "Sec-WebSocket-Protocol: ",
        "Sec-WebSocket-Origin: ",
        "Sec-WebSocket-Location: ws://",
    };
    for (const char* s : starts) {
        if (line.substr(0, std::strlen(s)) == s)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    // The request as the handshake holds it: n bytes and a zero byte.
    std::unique_ptr<char[]> request(new char[n + 1]);
    std::memcpy(request.get(), data, n);
    request[n] = '\0';

    const int32_t complete = ws_request_complete(request.get(), n);
    const std::string_view text(request.get(), n);
    FUZZ_CHECK(complete == 0 || complete == 1, "completeness is a flag");
    if (text.find("\r\n\r\n") == std::string_view::npos)
        FUZZ_CHECK(complete == 0, "complete without a blank line");

    char response[WS_RESPONSE_CAPACITY];
    std::memset(response, 0, sizeof(response));
    ws_block ws;
    G_CRYPT crypt;
    const int32_t r = response_rfc6455(response, request.get(), ws, crypt, n);
    FUZZ_CHECK(r >= 0 && r < static_cast<int32_t>(WS_RESPONSE_CAPACITY), "answer length outside its buffer");
    FUZZ_CHECK(crypt.ready == 0, "hash service left set up");
    if (r == 0)
        return 0;
    FUZZ_CHECK(ws.version == 13 || ws.version == 8, "answer without a dialect");
    FUZZ_CHECK(response[r] == '\0', "answer not terminated");

    const std::string_view answer(response, static_cast<size_t>(r));
    const size_t head_end = answer.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string_view::npos, "answer without its blank line");
    if (ws.version == 13)
        FUZZ_CHECK(head_end + 4 == answer.size(), "bytes behind an RFC 6455 answer");
    else
        FUZZ_CHECK(head_end + 4 + 16 == answer.size(), "draft-76 answer is not text and 16 bytes");
    const std::string_view head = answer.substr(0, head_end);
    FUZZ_CHECK(std::strlen(response) >= head_end, "zero byte inside the answer's header block");
    size_t at = 0;
    while (at <= head.size()) {
        size_t eol = head.find("\r\n", at);
        if (eol == std::string_view::npos)
            eol = head.size();
        const std::string_view line = head.substr(at, eol - at);
        FUZZ_CHECK(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos,
                   "stray line break in the answer");
        FUZZ_CHECK(known_line(line), "answer has a header line the server does not write");
        at = eol + 2;
    }
    return 0;
}
