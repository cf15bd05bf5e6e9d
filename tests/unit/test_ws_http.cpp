// Plain HTTP on the hub's port: telling a request line from a raw stream
// (also when it arrives a few bytes at a time), spotting an upgrade
// request, and the answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ws/ws_http.h"

namespace {

// Passes the exact byte count, so inputs with embedded NULs, such as the ClientHello row, are
// judged whole.
http_start judge(const std::string& s) {
    return http_request_start(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

TEST(WsHttp, TellsARequestLineFromARawStream) {
    struct {
        std::string bytes;
        // more means that the bytes so far could still become a request line, other that they no
        // longer can or that they begin like no common method. The verdict depends on how much has
        // arrived: "hello" alone is other, yet "hello / HTTP/1.1" in one piece is a request. The
        // minor version digit is not needed to decide.
        http_start want;
    } cases[] = {
        {"GET / HTTP/1.1\r\n", http_start::request},
        {"POST /x HTTP/1.0\r\n", http_start::request},
        {"HEAD /health?full=1 HTTP/1.1\r\n", http_start::request},
        {"OPTIONS * HTTP/1.1\r\n", http_start::request},
        {"M-SEARCH * HTTP/1.1\r\n", http_start::request},  // any token is a method
        {"GET /caf\xC3\xA9 HTTP/1.1\r\n", http_start::request},
        {"GET / HTTP/1.", http_start::request},  // enough to know
        {"", http_start::more},
        {"GE", http_start::more},
        {"GET ", http_start::more},
        {"GET /long/path", http_start::more},
        {"GET / HTTP/", http_start::more},
        {"OPTI", http_start::more},
        {"x", http_start::other},  // no common method starts so: a raw peer's word
        {"hello", http_start::other},
        {"GETS", http_start::other},
        {"hello / HTTP/1.1\r\n", http_start::request},  // whole, any token is a method
        {"hello world\n", http_start::other},           // letters, a space, a word, a line end
        {"hello\n", http_start::other},
        {"hello there friend", http_start::other},  // a second space before HTTP/1.
        {"GET / HTTP/2\r\n", http_start::other},
        {"GET / http/1.1\r\n", http_start::other},
        {"GET  / HTTP/1.1\r\n", http_start::other},  // empty target
        {" GET / HTTP/1.1\r\n", http_start::other},
        {"GET\t/ HTTP/1.1\r\n", http_start::other},
        {"GET /a\x01 HTTP/1.1\r\n", http_start::other},
        {std::string("\x16\x03\x01\x02\x00\x01", 6), http_start::other},  // a ClientHello
        {std::string(HTTP_METHOD_MAX + 1, 'A') + " / HTTP/1.1", http_start::other},
        {std::string(HTTP_METHOD_MAX, 'A') + " / HTTP/1.1", http_start::request},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge(c.bytes), c.want) << c.bytes;
}

// Every prefix of a request line waits for more; every prefix of a raw
// stream that is not one of a request line is told apart at once.
TEST(WsHttp, SplitRequestLineWaitsUntilItIsWhole) {
    const std::string line = "PUT /a/b?c=d HTTP/1.1\r\nHost: x\r\n\r\n";
    // The 20 bytes up to and including "HTTP/1." settle it: the prefix of 19 still waits, the one
    // of 20 is a request.
    const size_t whole = std::strlen("PUT /a/b?c=d HTTP/1.");
    for (size_t n = 0; n < line.size(); ++n)
        EXPECT_EQ(judge(line.substr(0, n)), n < whole ? http_start::more : http_start::request) << n;
    const std::string raw = "PUT it in the room\n";
    // After "PUT it " (7 bytes) a version could still follow; the eighth byte, 'i', rules it out,
    // so other is due from n = 8 on.
    const size_t broken = std::strlen("PUT it i");  // 'i' where "HTTP/1." belongs
    for (size_t n = 0; n <= raw.size(); ++n)
        EXPECT_EQ(judge(raw.substr(0, n)), n < broken ? http_start::more : http_start::other) << n;
}

// Either an Upgrade header listing websocket or one of the WebSocket key headers is enough. Names
// are matched without regard to case and only at the start of a header line, unlike
// ws_header_value, which is case-sensitive and matches anywhere. The request line and what follows
// the blank line do not count.
TEST(WsHttp, SpotsAnUpgradeRequest) {
    struct {
        const char* req;
        bool upgrade;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nupgrade:   WebSocket \r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: h2c, websocket\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", true},
        {"GET /demo HTTP/1.1\r\nSEC-WEBSOCKET-KEY1: 4 @1  46546xW%0l 1 5\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX-Upgrade: websocket\r\n\r\n", false},           // not the header
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nUpgrade: websocket\r\n", false},  // after the header block
        {"POST / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", false},            // only a GET upgrades
        {"GET /?Upgrade:websocket HTTP/1.1\r\n\r\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http_wants_upgrade(c.req, static_cast<uint32_t>(std::strlen(c.req))), c.upgrade) << c.req;
}

// Shares its name with a struct in the handshake tests; the unnamed namespace keeps the two apart
// when both files are linked into one program.
struct answered {
    uint16_t status;
    std::string text;
};

// The fixed figures reappear in the JSON expected below. `complete` tells http_answer whether the
// header block arrived in full; when false, even a GET of /health gets 400.
answered answer(const std::string& req, bool complete = true) {
    http_health h;
    h.peers = 3;
    h.slots = 32;
    h.uptime_s = 4211;
    h.kinds = "RAW,TLS,WS,WSS";
    char out[HTTP_ANSWER_CAPACITY];
    uint16_t status = 0;
    // The returned count alone delimits the answer; the text is not read as a terminated string.
    const uint32_t n = http_answer(req.data(), static_cast<uint32_t>(req.size()), complete, h, out, &status);
    return {status, std::string(out, n)};
}

std::string header(const std::string& text, const std::string& name) {
    // The leading CRLF ties the name to the start of a line, so "Upgrade" is not found inside
    // another header's name or value.
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "(none)";
    // The 4 skips the CRLF before the name and the ": " after it.
    const size_t from = at + name.size() + 4;
    return text.substr(from, text.find("\r\n", from) - from);
}

// Needs an answer that contains the blank line: without one, npos + 4 would wrap round to 3 and
// return part of the head.
std::string body(const std::string& text) {
    return text.substr(text.find("\r\n\r\n") + 4);
}

// The method is judged before the path: POST to /health is 405, not 200. For GET and HEAD, /health
// with or without a query gives 200 and other paths 426, so "/healthz" is not taken for it.
TEST(WsHttp, AnswersEachRequestWithItsStatus) {
    struct {
        const char* req;
        bool complete;
        uint16_t status;
    } cases[] = {
        {"GET /health HTTP/1.1\r\n\r\n", true, 200},
        {"GET /health?verbose HTTP/1.0\r\n\r\n", true, 200},
        {"HEAD /health HTTP/1.1\r\n\r\n", true, 200},
        {"GET / HTTP/1.1\r\n\r\n", true, 426},
        {"GET /healthz HTTP/1.1\r\n\r\n", true, 426},
        {"HEAD /x HTTP/1.1\r\n\r\n", true, 426},
        {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true, 405},
        {"POST /health HTTP/1.1\r\n\r\n", true, 405},
        {"get /health HTTP/1.1\r\n\r\n", true, 405},  // methods are case-sensitive
        {"GET /health HTTP/1.1\r\nHost: x", false, 400},
    };
    for (const auto& c : cases) {
        const answered a = answer(c.req, c.complete);
        EXPECT_EQ(a.status, c.status) << c.req;
        // "HTTP/1.1 " and a three-digit status make 12 characters. The answer names version 1.1
        // even when the request came with 1.0.
        EXPECT_EQ(a.text.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.req;
        // HEAD is told the length GET's body would have.
        const std::string as_get = c.req[0] == 'H' ? std::string("GET") + (c.req + 4) : c.req;
        // The HEAD rows are sent again as GET, with "HEAD" cut off after four characters, to get a
        // body whose size can be measured. Testing the first letter suffices because no other
        // method in the table begins with 'H'.
        EXPECT_EQ(header(a.text, "Content-Length"), std::to_string(body(answer(as_get, c.complete).text).size()))
            << c.req;
        EXPECT_NE(a.text.find("close"), std::string::npos) << c.req;
    }
}

// The comma-separated kinds become a JSON array of strings. The newline at the end belongs to the
// HTTP body; http_health_json itself does not write it, as the direct calls show.
TEST(WsHttp, HealthCarriesTheFiguresAsJson) {
    const answered a = answer("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(header(a.text, "Content-Type"), "application/json");
    EXPECT_EQ(body(a.text),
              "{\"peers\":3,\"slots\":32,\"kinds\":[\"RAW\",\"TLS\",\"WS\",\"WSS\"],\"uptime_s\":4211}\n");
    EXPECT_EQ(body(answer("HEAD /health HTTP/1.1\r\n\r\n").text), "");

    const answered refused = answer("GET /chat HTTP/1.1\r\n\r\n");
    EXPECT_EQ(header(refused.text, "Upgrade"), "websocket");
    EXPECT_EQ(header(answer("DELETE / HTTP/1.1\r\n\r\n").text, "Allow"), "GET, HEAD");

    // The figures are left unset on purpose: the zeros expected below are the struct's own
    // defaults.
    http_health h;
    h.kinds = "WSS";
    char json[128];
    ASSERT_NE(http_health_json(h, json, sizeof(json)), 0u);
    EXPECT_STREQ(json, "{\"peers\":0,\"slots\":0,\"kinds\":[\"WSS\"],\"uptime_s\":0}");
    h.kinds = "";
    http_health_json(h, json, sizeof(json));
    EXPECT_STREQ(json, "{\"peers\":0,\"slots\":0,\"kinds\":[],\"uptime_s\":0}");
    // The text needs 45 characters and a terminator, so with room for 20 the function reports 0
    // instead of a cut-off length.
    EXPECT_EQ(http_health_json(h, json, 20), 0u);  // does not fit
}

// The target is shown in quotes and the version dropped. A quote or control byte within it becomes
// a \x escape, so it can neither end the quoted part early nor reach the output raw.
TEST(WsHttp, ShowsTheRequestPrintably) {
    char shown[96];
    const std::string req = "GET /a\"b\x01 HTTP/1.1\r\n\r\n";
    http_request_shown(req.data(), static_cast<uint32_t>(req.size()), shown, sizeof(shown));
    EXPECT_STREQ(shown, "GET \"/a\\x22b\\x01\"");
    const std::string long_req = "GET /" + std::string(500, 'x') + " HTTP/1.1\r\n\r\n";
    http_request_shown(long_req.data(), static_cast<uint32_t>(long_req.size()), shown, sizeof(shown));
    EXPECT_LT(std::strlen(shown), sizeof(shown));
    // A target that is too long is cut and marked with dots, and the closing quote still fits
    // within the 96 bytes along with the terminator.
    EXPECT_NE(std::string(shown).find("...\""), std::string::npos);
}

}  // namespace
