// The upgrade answers of both dialects, base64, the header lookup and the
// test for a request that has fully arrived.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypt/crypt.h"
#include "ws/ws_base64.h"
#include "ws/ws_handshake.h"

namespace {

// Ends after its last header line, without the blank line. Tests append "\r\n" themselves, so the
// same constant also serves as the unfinished request and as a base for header edits.
const std::string RFC_REQUEST = "GET /chat HTTP/1.1\r\n"
                                "Host: server.example.com\r\n"
                                "Upgrade: websocket\r\n"
                                "Connection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Origin: http://example.com\r\n"
                                "Sec-WebSocket-Version: 13\r\n";

// 129 bytes in all: 34 for the status line, 20 and 21 for the next two lines, 54 for the accept
// line with the closing blank line. Other tests cut it at 127, just before that blank line, to
// insert a further header.
const std::string RFC_RESPONSE = "HTTP/1.1 101 Switching Protocols\r\n"
                                 "Upgrade: WebSocket\r\n"
                                 "Connection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Unlike RFC_REQUEST this already ends with its blank line, so the body can be appended directly.
// The spaces inside the two key values are part of the arithmetic: a key's digits, read as one
// number, are divided by its count of spaces.
const std::string DRAFT76_HEAD = "GET /demo HTTP/1.1\r\n"
                                 "Host: example.com\r\n"
                                 "Connection: Upgrade\r\n"
                                 "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
                                 "Sec-WebSocket-Protocol: sample\r\n"
                                 "Upgrade: WebSocket\r\n"
                                 "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                                 "Origin: http://example.com\r\n"
                                 "\r\n";
// The eight raw bytes that follow the blank line of a draft-76 request. They form the last half of
// the 16-byte challenge.
const std::string DRAFT76_BODY = "^n:ds[4U";
const std::string DRAFT76_ANSWER = "8jKS'y:G*Co,Wxa-";

// Builds the expected header block without the 16 digest bytes that follow it. Only origin and
// host vary; the path "/" and the protocol line are the same whatever the request asked for, so
// the example's "/demo" and "sample" do not turn up here.
std::string draft76_response(const std::string& origin, const std::string& host) {
    return "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
           "Upgrade: WebSocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Origin: " +
           origin +
           "\r\n"
           "Sec-WebSocket-Location: ws://" +
           host +
           "/\r\n"
           "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";
}

// Changes the first occurrence only. If `from` is not found the text comes back unchanged and
// nothing reports it, so a pattern that no longer matches the constants above would leave a case
// testing the unmodified request.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
    return s;
}

// Runs a response function the way the handshake does: the request NUL-
// terminated in its buffer, a zeroed 2048-byte response buffer.
struct answered {
    // 0 when the request was refused; text and after then keep their empty and zero values.
    int32_t length;
    std::string text;  // the `length` bytes of the response
    char after;        // the byte behind them
    uint32_t version;
};

// Both dialects go through response_rfc6455 here, so draft-76 tests also cover the choice between
// them. The length passed is that of the request without the added NUL.
answered answer(const std::string& request) {
    std::string buf = request;
    buf.push_back('\0');
    char out[WS_RESPONSE_CAPACITY];
    std::memset(out, 0, sizeof(out));
    ws_block ws;
    G_CRYPT crypt;
    answered a{};
    a.length = response_rfc6455(out, buf.data(), ws, crypt, static_cast<uint32_t>(request.size()));
    if (a.length > 0) {
        a.text.assign(out, static_cast<size_t>(a.length));
        // Reads one byte past the response, which needs length to stay below WS_RESPONSE_CAPACITY.
        // Since the buffer was zeroed, a nonzero value means that something was written behind the
        // reported end.
        a.after = out[a.length];
    }
    a.version = ws.version;
    return a;
}

}  // namespace

// Covers the three padding cases and both symbols outside letters and digits. For "f", 0x66 splits
// into 011001 and 10 padded to 100000, that is 25 and 32, hence "Zg==". The bytes above 0x7F would
// come out wrong if they were sign-extended before shifting.
TEST(Base64, Rfc4648Vectors) {
    struct row {
        std::string in;
        const char* out;
    } rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFF\xFE", "//4="},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xFB\xEF\xBE", "++++"},
    };
    for (const row& r : rows) {
        char out[16];
        // Filled with a nonzero byte so that the string comparison passes only if the encoder
        // writes its own terminator.
        std::memset(out, 'x', sizeof(out));
        const uint32_t n =
            base64_encode(out, static_cast<int32_t>(r.in.size()), reinterpret_cast<const uint8_t*>(r.in.data()));
        EXPECT_STREQ(out, r.out) << r.in;
        EXPECT_EQ(n, std::strlen(r.out));
    }
    char out[4] = "xyz";
    // A negative length counts as no input, but the terminator is still written: the old "xyz"
    // must be gone.
    EXPECT_EQ(base64_encode(out, -5, reinterpret_cast<const uint8_t*>("abc")), 0u);
    EXPECT_STREQ(out, "");
}

// The lookup is a plain, case-sensitive substring search that then skips blanks, line breaks and
// bytes above 0x7F. An empty value therefore yields the start of the next line, and a name at the
// very end yields the end of the request, not null.
TEST(HeaderLookup, FindsValueStart) {
    struct row {
        const char* name;
        std::string request;
        const char* header;
        // Offset from the start of the request. In the first row "A: 1\r\n" takes 6 bytes, "Key:"
        // 4 and the space 1, which gives 11.
        int value_at;  // -1: absent
    } rows[] = {
        {"plain", "A: 1\r\nKey: value\r\n", "Key:", 11},
        {"tabs and high bytes skipped", "Key:\t \xC3\xA9value", "Key:", 8},
        {"not bound to a line start", "X-Key: v", "Key:", 7},
        {"case-sensitive", "key: v", "Key:", -1},
        {"value runs into the next line", "Key:\r\nNext: 1", "Key:", 6},
        {"name at the very end", "Key:", "Key:", 4},
        {"absent", "Other: 1\r\n", "Key:", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const char* v = ws_header_value(r.request.data(), static_cast<uint32_t>(r.request.size()), r.header);
        if (r.value_at < 0) {
            EXPECT_EQ(v, nullptr);
        } else {
            EXPECT_EQ(v - r.request.data(), r.value_at);
        }
    }
}

// Completeness needs the blank line, and for a draft-76 request eight more bytes behind it. A
// request that also carries the RFC 6455 key needs no body, and a Key1 name found after the blank
// line does not turn a finished request into a draft-76 one.
TEST(RequestComplete, WaitsForBlankLineAndDraft76Body) {
    const std::string rfc = RFC_REQUEST + "\r\n";
    const std::string d76 = DRAFT76_HEAD + DRAFT76_BODY;
    struct row {
        const char* name;
        std::string request;
        int32_t complete;
    } rows[] = {
        {"empty", "", 0},
        {"request line only", "GET / HTTP/1.1\r\n", 0},
        {"RFC 6455 without blank line", RFC_REQUEST, 0},
        {"RFC 6455 cut inside the blank line", rfc.substr(0, rfc.size() - 1), 0},
        {"RFC 6455 complete", rfc, 1},
        {"RFC 6455 with bytes behind it", rfc + "xyz", 1},
        {"draft-76 without body", DRAFT76_HEAD, 0},
        {"draft-76 with 7 body bytes", d76.substr(0, d76.size() - 1), 0},
        {"draft-76 complete", d76, 1},
        {"both dialects' keys", replaced(rfc, "Origin:", "Sec-WebSocket-Key1: 1 2\r\nOrigin:"), 1},
        {"Key1 only in the body", rfc + "Sec-WebSocket-Key1:", 1},
        {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ws_request_complete(r.request.data(), static_cast<uint32_t>(r.request.size())), r.complete);
    }
}

TEST(AcceptKey, Rfc6455Example) {
    G_CRYPT crypt;
    char out[WS_ACCEPT_LENGTH + 1];
    const char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
    // sizeof counts the literal's terminator, so 1 is taken off: hashing the NUL as part of the
    // key would give a different accept value.
    EXPECT_EQ(accept_key(out, crypt, key, sizeof(key) - 1), WS_ACCEPT_LENGTH);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(crypt.ready, 0) << "the hash service is reset after the digest";
}

TEST(ResponseRfc6455, ExampleRequest) {
    const answered a = answer(RFC_REQUEST + "\r\n");
    EXPECT_EQ(a.length, 129);
    EXPECT_EQ(a.text, RFC_RESPONSE);
    EXPECT_EQ(a.after, '\0');
    EXPECT_EQ(a.version, 13u);
}

// The lengths are sums over the 129-byte answer. A protocol line adds 24 bytes of name and a CRLF
// to its token, so "chat" gives 129 + 26 + 4 = 159. A key name with nothing behind it gets no
// answer at all.
TEST(ResponseRfc6455, Variants) {
    const std::string base = RFC_REQUEST + "\r\n";
    const std::string with_protocol = replaced(base, "Origin:", "Sec-WebSocket-Protocol: chat, superchat\r\nOrigin:");
    const std::string protocol_response = RFC_RESPONSE.substr(0, 127) + "Sec-WebSocket-Protocol: chat\r\n\r\n";
    // A token of t bytes is answered while 129 + t + 27 < 2048.
    const std::string fits(1891, 'p');
    // One byte over the limit: 129 + 1892 + 27 is 2048, which is not below the capacity. The
    // handshake still succeeds, just without a protocol line.
    const std::string too_long(1892, 'p');
    // Inserted with no eight-byte body behind the request, which is enough because the RFC 6455
    // key decides the dialect.
    const std::string draft76_headers = "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 1 2\r\n";
    struct row {
        const char* name;
        std::string request;
        int32_t length;
        std::string response;  // empty: not compared
    } rows[] = {
        {"first protocol of a list", with_protocol, 129 + 26 + 4, protocol_response},
        {"protocol that just fits", replaced(base, "Origin:", "Sec-WebSocket-Protocol: " + fits + "\r\nOrigin:"),
         129 + 26 + 1891, RFC_RESPONSE.substr(0, 127) + "Sec-WebSocket-Protocol: " + fits + "\r\n\r\n"},
        {"protocol too long is left out",
         replaced(base, "Origin:", "Sec-WebSocket-Protocol: " + too_long + "\r\nOrigin:"), 129, RFC_RESPONSE},
        {"draft-76 keys too: RFC 6455 wins", replaced(base, "Origin:", draft76_headers + "Origin:"), 129, RFC_RESPONSE},
        {"key header without a value", "GET / HTTP/1.1\r\nSec-WebSocket-Key:", 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const answered a = answer(r.request);
        EXPECT_EQ(a.length, r.length);
        if (!r.response.empty()) {
            EXPECT_EQ(a.text, r.response);
        }
        if (a.length > 0) {
            EXPECT_EQ(a.after, '\0');
        }
    }
}

TEST(ResponseRfc6455, KeyEndsAtWhitespaceAndIsHashedUnchanged) {
    // Another key gives another accept value; trailing blanks are not part of it.
    const answered a = answer(replaced(RFC_REQUEST, "dGhlIHNhbXBsZSBub25jZQ==", "x") + "\r\n");
    const answered b = answer(replaced(RFC_REQUEST, "dGhlIHNhbXBsZSBub25jZQ==", "x   \t") + "\r\n");
    G_CRYPT crypt;
    char x_accept[WS_ACCEPT_LENGTH + 1];
    // Fatal on failure, because the search below reads x_accept as a string.
    ASSERT_EQ(accept_key(x_accept, crypt, "x", 1), WS_ACCEPT_LENGTH);
    EXPECT_NE(a.text.find(x_accept), std::string::npos);
    EXPECT_EQ(a.text, b.text);
}

// The answer is the header block followed directly by 16 raw digest bytes, with no line break
// after them. The reported length has to include them, since they are not a terminated header
// line.
TEST(ResponseDraft76, WorkedExample) {
    const answered a = answer(DRAFT76_HEAD + DRAFT76_BODY);
    const std::string text = draft76_response("http://example.com", "example.com");
    ASSERT_EQ(a.length, static_cast<int32_t>(text.size() + 16));
    EXPECT_EQ(a.text, text + DRAFT76_ANSWER);
    EXPECT_EQ(a.after, '\0');
    EXPECT_EQ(a.version, 8u);
}

// Each quotient is stored as four bytes, highest first: 4146546015 / 5 = 829309203 = 0x316E4113
// and 1299853100 / 5 = 259970620 = 0x0F7ED63C. The eight body bytes follow unchanged.
TEST(ResponseDraft76, ChallengeNumbersAndBody) {
    // Key numbers of the worked example: 4146546015 / 5 and 1299853100 / 5.
    const uint8_t challenge[16] = {0x31, 0x6E, 0x41, 0x13, 0x0F, 0x7E, 0xD6, 0x3C,
                                   '^',  'n',  ':',  'd',  's',  '[',  '4',  'U'};
    G_CRYPT crypt;
    uint8_t out[17];
    // The nonzero fill makes the check of out[16] meaningful: the zero there must have been
    // written by challenge_md5, so callers need room for 17 bytes.
    std::memset(out, 0xAA, sizeof(out));
    ASSERT_EQ(challenge_md5(crypt, challenge, out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), DRAFT76_ANSWER);
    EXPECT_EQ(out[16], 0);
}

// Each row spoils one thing in a request that otherwise works. Missing headers are made by
// changing the name itself, because the lookup also matches inside a longer name. A key without
// spaces has no divisor. The trailing space in the long digit keys supplies one, so that the digit
// count alone decides.
TEST(ResponseDraft76, UnusableRequestsFail) {
    const std::string good = DRAFT76_HEAD + DRAFT76_BODY;
    const std::string long127(127 - std::strlen("http://"), 'o');
    const std::string long128(128 - std::strlen("http://"), 'o');
    struct row {
        const char* name;
        std::string request;
        bool ok;
    } rows[] = {
        {"Key1 missing", replaced(good, "Sec-WebSocket-Key1:", "X-Key1:"), false},
        {"Key2 missing", replaced(good, "Sec-WebSocket-Key2:", "X-Key2:"), false},
        {"Origin missing", replaced(good, "Origin:", "Orig:"), false},
        {"Host missing", replaced(good, "Host:", "Hst:"), false},
        {"key without spaces", replaced(good, "4 @1  46546xW%0l 1 5", "4146546015"), false},
        {"Origin of 127 bytes", replaced(good, "http://example.com", "http://" + long127), true},
        {"Origin of 128 bytes", replaced(good, "http://example.com", "http://" + long128), false},
        {"Host of 127 bytes", replaced(good, "Host: example.com", "Host: " + std::string(127, 'h')), true},
        {"Host of 128 bytes", replaced(good, "Host: example.com", "Host: " + std::string(128, 'h')), false},
        {"key of 127 digits", replaced(good, "12998 5 Y3 1  .P00", std::string(127, '9') + " "), true},
        {"key of 128 digits", replaced(good, "12998 5 Y3 1  .P00", std::string(128, '9') + " "), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const answered a = answer(r.request);
        if (r.ok) {
            EXPECT_GT(a.length, 0);
        } else {
            EXPECT_EQ(a.length, 0);
        }
    }
}

TEST(ResponseDraft76, HostAndOriginEndAtAnyLineBreak) {
    // A bare LF must not let a request add header lines to the response.
    const std::string request =
        replaced(replaced(DRAFT76_HEAD + DRAFT76_BODY, "Host: example.com\r\n", "Host: example.com\nX-Injected: 1\r\n"),
                 "Origin: http://example.com\r\n", "Origin: http://example.com\nSet-Cookie: a=b\r\n");
    const answered a = answer(request);
    ASSERT_GT(a.length, 0);
    // The last 16 bytes are the digest and are cut off. Comparing the whole header block, not just
    // searching it, shows any extra line wherever it might land.
    EXPECT_EQ(a.text.substr(0, a.text.size() - 16), draft76_response("http://example.com", "example.com"));
}

// Whichever hash call fails, no response may go out, because its accept value or digest would be
// missing. The size rows print nothing but still end with length 0.
TEST(ResponseDigestFailure, FailsTheHandshake) {
    struct row {
        const char* name;
        std::string request;
        hash_call call;
        bool printed;  // a failed size query is no error: the size falls back
    } rows[] = {
        {"RFC 6455, provider", RFC_REQUEST + "\r\n", hash_call::acquire, true},
        {"RFC 6455, hash data", RFC_REQUEST + "\r\n", hash_call::data, true},
        {"RFC 6455, value", RFC_REQUEST + "\r\n", hash_call::get_value, true},
        {"RFC 6455, size unknown", RFC_REQUEST + "\r\n", hash_call::get_size, false},
        {"draft-76, provider", DRAFT76_HEAD + DRAFT76_BODY, hash_call::acquire, true},
        {"draft-76, value", DRAFT76_HEAD + DRAFT76_BODY, hash_call::get_value, true},
        {"draft-76, size unknown", DRAFT76_HEAD + DRAFT76_BODY, hash_call::get_size, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        testing::internal::CaptureStdout();
        // Armed just before the request and given error number 5, which the printed line must then
        // show.
        hash_fail_next(r.call, 5);
        const answered a = answer(r.request);
        const std::string printed = testing::internal::GetCapturedStdout();
        // Disarms the failure before the checks, so that it cannot carry over into the next row or
        // another test.
        hash_fail_next(hash_call::none, 0);
        EXPECT_EQ(a.length, 0);
        EXPECT_EQ(printed.find("   ^ERROR: 5, ") != std::string::npos, r.printed) << printed;
    }
}
