// Fuzzes the upgrade request parsing of both dialects: the answers, the
// test for a complete request, the origin check and the judgement of a
// connection's first bytes.
//
// Input: the request bytes as one read delivers them.
// Properties: the answer fits its buffer and is terminated; its header
// block has only the lines the server writes, so nothing in a request can
// add a header line; the completeness test agrees with the request's shape;
// a refused origin is shown as quoted printable text within its room; the
// judgement waits for more only while more can come, never for bytes that
// can only be a stream, and carries an answer exactly when its verdict has
// one.
#include <cstring>
#include <memory>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "ws/ws_handshake.h"
#include "ws/ws_http.h"
#include "ws/ws_origin.h"
#include "ws/ws_request_verdict.h"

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

// The judgement of the bytes with each way the gathering may have ended.
void check_verdicts(const char* request, uint32_t n) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(request);
    const bool get = n >= 4 && std::memcmp(request, "GET ", 4) == 0;
    const http_start start = http_request_start(bytes, n);
    ws_request_rules rules;
    rules.allowed_origins = "http://a.example";
    for (ws_request_end end :
         {ws_request_end::open, ws_request_end::full, ws_request_end::window, ws_request_end::closed}) {
        for (bool upgrades : {true, false}) {
            rules.upgrade_allowed = upgrades;
            ws_block ws;
            G_CRYPT crypt;
            char answer[WS_RESPONSE_CAPACITY];
            ws_request_verdict v;
            ws_request_judge(bytes, n, end, rules, ws, crypt, answer, v);
            FUZZ_CHECK(crypt.ready == 0, "judgement left the hash service set up");
            if (end != ws_request_end::open)
                FUZZ_CHECK(v.kind != ws_request_kind::more, "waits for more when nothing more can come");
            if (start == http_start::other && !get)
                FUZZ_CHECK(v.kind == ws_request_kind::stream, "a stream judged as something else");
            if (v.kind == ws_request_kind::stream)
                FUZZ_CHECK(start != http_start::request && !get, "a request line relayed as a stream");
            const bool upgraded = v.kind == ws_request_kind::rfc6455 || v.kind == ws_request_kind::draft76;
            const bool refused = v.kind == ws_request_kind::forbidden || v.kind == ws_request_kind::kind_refused;
            FUZZ_CHECK((v.answer_length != 0) == (upgraded || refused), "answer and verdict disagree");
            if (upgraded) {
                FUZZ_CHECK(upgrades, "upgraded while upgrades are refused");
                FUZZ_CHECK(v.answer == reinterpret_cast<const uint8_t*>(answer) &&
                               v.answer_length < WS_RESPONSE_CAPACITY,
                           "upgrade answer outside its buffer");
            }
        }
    }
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

    char shown[WS_ORIGIN_SHOWN_CAPACITY];
    std::memset(shown, 0x7F, sizeof(shown));
    if (!ws_request_origin_allowed(request.get(), n, "http://a.example, https://b.example:8443", shown)) {
        const size_t len = strnlen(shown, sizeof(shown));
        FUZZ_CHECK(len < sizeof(shown), "refused origin not terminated in its room");
        FUZZ_CHECK(len >= 2 && shown[0] == '"' && shown[len - 1] == '"', "refused origin not quoted");
        for (size_t i = 0; i < len; ++i)
            FUZZ_CHECK(shown[i] >= 0x20 && shown[i] <= 0x7E, "refused origin shown with a control byte");
    }
    FUZZ_CHECK(ws_request_origin_allowed(request.get(), n, "", nullptr), "empty list refused a request");

    check_verdicts(request.get(), n);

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
