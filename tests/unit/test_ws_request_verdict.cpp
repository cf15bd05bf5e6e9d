// The judgement of a connection's first bytes: each kind of opening with
// its verdict and answer, and the same verdict however the bytes are cut.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypt/crypt.h"
#include "tests/support/ws_test_requests.h"
#include "ws/ws_request_verdict.h"

namespace {

using ws_test::HEALTH;
using ws_test::UPGRADE;

const std::string DRAFT76 = "GET /demo HTTP/1.1\r\n"
                            "Host: example.com\r\n"
                            "Connection: Upgrade\r\n"
                            "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
                            "Upgrade: WebSocket\r\n"
                            "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                            "Origin: http://example.com\r\n"
                            "\r\n^n:ds[4U";
const std::string KEY_BEHIND = "GET x\r\n\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

struct judged {
    ws_request_kind kind;
    std::string answer;
    bool complete;
    std::string origin;
};

judged judge(const std::string& bytes, ws_request_end end, const ws_request_rules& rules = {}) {
    std::vector<uint8_t> req(bytes.begin(), bytes.end());
    req.push_back(0);  // the zero byte the caller keeps behind the bytes
    ws_block ws;
    G_CRYPT crypt;
    char answer[WS_RESPONSE_CAPACITY] = {0};
    ws_request_verdict v;
    ws_request_judge(req.data(), static_cast<uint32_t>(bytes.size()), end, rules, ws, crypt, answer, v);
    EXPECT_EQ(crypt.ready, 0u) << bytes;
    return {v.kind, std::string(reinterpret_cast<const char*>(v.answer), v.answer_length), v.complete,
            v.refused_origin};
}

std::string with_origin(const std::string& request, const std::string& origin) {
    return request.substr(0, request.size() - 2) + "Origin: " + origin + "\r\n\r\n";
}

const char* name(ws_request_kind k) {
    static const char* const names[] = {"more", "stream",  "broken",    "rfc6455",     "draft76",
                                        "http", "refused", "forbidden", "kind_refused"};
    return names[static_cast<int>(k)];
}

TEST(RequestVerdict, EachOpeningByTable) {
    using k = ws_request_kind;
    using e = ws_request_end;
    ws_request_rules only_a;
    only_a.allowed_origins = "http://a.example";
    ws_request_rules no_upgrade;
    no_upgrade.upgrade_allowed = false;
    ws_request_rules full_room = no_upgrade;
    full_room.upgrade_refusal = 503;
    const std::string from_b = "GET / HTTP/1.1\r\nOrigin: http://b.example\r\n\r\n";
    struct row {
        std::string bytes;
        ws_request_end end;
        ws_request_rules rules;
        ws_request_kind kind;
        std::string answer_start;  // "": no answer
    } rows[] = {
        // Nothing yet, or a prefix of a request line: wait, until nothing more comes.
        {"", e::open, {}, k::more, ""},
        {"", e::window, {}, k::stream, ""},
        {"", e::closed, {}, k::stream, ""},
        {"GE", e::open, {}, k::more, ""},
        {"GE", e::window, {}, k::stream, ""},
        {"POST /x HTT", e::open, {}, k::more, ""},
        {"POST /x HTT", e::full, {}, k::stream, ""},
        // A raw stream is told apart by its first byte that breaks the form.
        {"hello", e::open, {}, k::stream, ""},
        {"\x16\x03\x01", e::open, {}, k::stream, ""},
        {"GET\r\n", e::open, {}, k::stream, ""},
        // A request waits for the end of its header block.
        {HEALTH.substr(0, HEALTH.size() - 1), e::open, {}, k::more, ""},
        {HEALTH, e::open, {}, k::http, ""},
        {"POST /x HTTP/1.1\r\n\r\n", e::open, {}, k::http, ""},
        {HEALTH.substr(0, 20), e::window, {}, k::http, ""},
        {HEALTH.substr(0, 20), e::full, {}, k::http, ""},
        // Upgrades of both dialects, answered.
        {UPGRADE, e::open, {}, k::rfc6455, "HTTP/1.1 101 Switching Protocols\r\n"},
        {DRAFT76.substr(0, DRAFT76.size() - 1), e::open, {}, k::more, ""},
        {DRAFT76, e::open, {}, k::draft76, "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"},
        // An upgrade cut short: judged as far as it came, or refused when it fills the room.
        {UPGRADE.substr(0, UPGRADE.size() - 2), e::window, {}, k::rfc6455, "HTTP/1.1 101"},
        {UPGRADE.substr(0, UPGRADE.size() - 2), e::full, {}, k::refused, ""},
        {UPGRADE.substr(0, 40), e::window, {}, k::http, ""},
        // "GET " that is no request line is consumed as a broken handshake.
        {"GET  x\r\n\r\n", e::open, {}, k::broken, ""},
        {"GET xyz", e::window, {}, k::broken, ""},
        // The origin counts first, for upgrades and plain requests alike.
        {from_b, e::open, only_a, k::forbidden, "HTTP/1.1 403 Forbidden\r\n"},
        {with_origin(UPGRADE, "http://a.example"), e::open, only_a, k::rfc6455, "HTTP/1.1 101"},
        {UPGRADE, e::open, no_upgrade, k::kind_refused, "HTTP/1.1 403 Forbidden\r\n"},
        {UPGRADE, e::open, full_room, k::kind_refused, "HTTP/1.1 503 Service Unavailable\r\n"},
        {HEALTH, e::open, no_upgrade, k::http, ""},
        // A key behind the header block of a broken request line still
        // makes an answer: upgraded when upgrades are taken, else refused.
        {KEY_BEHIND, e::open, {}, k::rfc6455, "HTTP/1.1 101"},
        {KEY_BEHIND, e::open, no_upgrade, k::kind_refused, "HTTP/1.1 403 Forbidden\r\n"},
    };
    for (const row& r : rows) {
        const judged j = judge(r.bytes, r.end, r.rules);
        EXPECT_EQ(name(j.kind), std::string(name(r.kind))) << r.bytes << " end " << static_cast<int>(r.end);
        EXPECT_EQ(j.answer.substr(0, r.answer_start.size()), r.answer_start) << r.bytes;
        if (r.answer_start.empty()) {
            EXPECT_EQ(j.answer, "") << r.bytes;
        }
    }
    EXPECT_EQ(judge(from_b, e::open, only_a).origin, "\"http://b.example\"");
    EXPECT_TRUE(judge(HEALTH, e::open).complete);
    EXPECT_FALSE(judge(HEALTH.substr(0, 20), e::window).complete);
}

// Fed in growing pieces, as a reader gathers them, the bytes are `more`
// until the last one arrives, and then judged as when they came at once.
TEST(RequestVerdict, EveryCutGivesTheSameVerdict) {
    for (const std::string& whole : {UPGRADE, DRAFT76, HEALTH}) {
        const judged at_once = judge(whole, ws_request_end::open);
        for (size_t cut = 0; cut < whole.size(); ++cut)
            ASSERT_EQ(judge(whole.substr(0, cut), ws_request_end::open).kind, ws_request_kind::more)
                << whole.substr(0, cut);
        const judged last = judge(whole, ws_request_end::open);
        EXPECT_EQ(last.kind, at_once.kind);
        EXPECT_EQ(last.answer, at_once.answer);
    }
}

}  // namespace
