// The client framer: frames built against hand-written bytes, masking in
// pieces, headers read whole and split, and the client handshake.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypt/crypt.h"
#include "ws/ws_client_frame.h"
#include "ws/ws_client_handshake.h"

namespace {

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

// Builds one masked frame in a buffer with room for the longest header, then cuts the result to
// the size the framer returns. The string is built with that size, so zero bytes in the header,
// key or payload do not end it early.
std::string frame(uint8_t b0, const std::string& payload, uint32_t key) {
    std::vector<uint8_t> out(payload.size() + WS_CLIENT_HEADER_MAX);
    const size_t n =
        ws_client_put_frame(out.data(), b0, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), key);
    return std::string(reinterpret_cast<const char*>(out.data()), n);
}

TEST(WsClientFrame, BuildsMaskedFramesInTheShortestLengthForm) {
    // RFC 6455's own example: "Hello" masked with 37 fa 21 3d.
    EXPECT_EQ(frame(0x81, "Hello", 0x37fa213d),
              bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
    EXPECT_EQ(frame(0x82, "", 0x01020304), bytes({0x82, 0x80, 1, 2, 3, 4}));
    // The lengths sit on both sides of each change of form: 125 is the last to fit the 7-bit
    // field, 126 marks a 16-bit length (126 is sent as 00 7E) and 127 a 64-bit one. The 0x80 in
    // the second byte is the mask bit.
    struct {
        size_t len;
        std::string head;  // header up to the key
    } cases[] = {
        {125, bytes({0x82, 0x80 | 125})},
        {126, bytes({0x82, 0x80 | 126, 0x00, 126})},
        {65535, bytes({0x82, 0x80 | 126, 0xff, 0xff})},
        {65536, bytes({0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    for (const auto& c : cases) {
        const std::string payload(c.len, 'x');
        // XOR with a key of zero changes nothing, so the payload can be compared as plain text
        // while the four key bytes are still in the frame.
        const std::string f = frame(0x82, payload, 0);
        EXPECT_EQ(f.substr(0, c.head.size()), c.head) << c.len;
        // The 4 is the masking key, which `head` leaves out. A payload of 126 bytes therefore
        // gives 4 + 4 + 126 = 134 bytes.
        EXPECT_EQ(f.size(), c.head.size() + 4 + c.len) << c.len;
        EXPECT_EQ(ws_client_header_size(c.len), c.head.size() + 4) << c.len;
        EXPECT_EQ(f.substr(c.head.size() + 4), payload) << "a zero key leaves the payload as it is";
    }
}

TEST(WsClientFrame, MaskingInPiecesEqualsMaskingWhole) {
    // 1027 is no multiple of 4 or 8, so three bytes are left over after the last full key or
    // 8-byte word.
    std::string whole(1027, '\0');
    for (size_t i = 0; i < whole.size(); ++i)
        whole[i] = static_cast<char>(i * 7);
    std::string once = whole;
    ws_client_mask(reinterpret_cast<uint8_t*>(once.data()), once.size(), 0xdeadbeef);
    // The expected value is worked out byte by byte, with the key's highest byte first: index 0
    // uses 0xde, index 1 shifts by 16 and uses 0xad, and index 4 starts again at 0xde.
    for (size_t i = 0; i < once.size(); ++i)
        ASSERT_EQ(static_cast<uint8_t>(once[i]),
                  static_cast<uint8_t>(whole[i]) ^ ((0xdeadbeefu >> (24 - 8 * (i % 4))) & 0xff));
    for (size_t split : {1u, 3u, 8u, 13u, 1000u}) {
        std::string pieces = whole;
        auto* p = reinterpret_cast<uint8_t*>(pieces.data());
        ws_client_mask(p, split, 0xdeadbeef);
        // The last argument is the position of this piece in the message, which keeps the key in
        // step. With a split at 13 the second piece starts at 13 % 4 = 1, so with 0xad; without
        // the offset it would start with 0xde and differ from the whole.
        ws_client_mask(p + split, pieces.size() - split, 0xdeadbeef, split);
        EXPECT_EQ(pieces, once) << split;
        ws_client_mask(p, pieces.size(), 0xdeadbeef);
        EXPECT_EQ(pieces, whole) << "masking twice unmasks";
    }
}

TEST(WsClientFrame, ReadsServerHeadersWholeAndAsksForMoreWhenSplit) {
    // Rows for refused headers stop after `result`; their other fields are zero and are not
    // compared.
    struct {
        const char* name;
        std::string bytes;
        int32_t result;
        uint8_t opcode;
        bool fin;
        // Counts the key when the frame is masked: the ping has 2 bytes and a 4-byte key, so 6.
        uint32_t header_len;
        uint64_t payload_len;
    } cases[] = {
        {"text, 7-bit length", bytes({0x81, 0x05}), WS_CLIENT_HEADER_DONE, 1, true, 2, 5},
        {"binary, 16-bit length", bytes({0x82, 126, 0x0f, 0xf6}), WS_CLIENT_HEADER_DONE, 2, true, 4, 4086},
        {"continuation without FIN, 64-bit", bytes({0x00, 127, 0, 0, 0, 0, 0, 1, 0, 0}), WS_CLIENT_HEADER_DONE, 0,
         false, 10, 65536},
        {"masked ping", bytes({0x89, 0x81, 1, 2, 3, 4}), WS_CLIENT_HEADER_DONE, 9, true, 6, 1},
        {"close", bytes({0x88, 0x02}), WS_CLIENT_HEADER_DONE, 8, true, 2, 2},
        {"RSV1 set", bytes({0xc1, 0x01}), WS_CLIENT_HEADER_BAD},
        {"reserved opcode 3", bytes({0x83, 0x01}), WS_CLIENT_HEADER_BAD},
        {"reserved opcode 11", bytes({0x8b, 0x01}), WS_CLIENT_HEADER_BAD},
        {"fragmented ping", bytes({0x09, 0x01}), WS_CLIENT_HEADER_BAD},
        {"ping of 126 bytes", bytes({0x89, 126, 0, 126}), WS_CLIENT_HEADER_BAD},
        {"64-bit length with its top bit", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), WS_CLIENT_HEADER_BAD},
    };
    for (const auto& c : cases) {
        ws_client_header h;
        const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
        // Most of the whole headers come with no payload behind them, so reading one must not wait
        // for payload bytes. The 16-bit length 0f f6 reads as 15 * 256 + 246 = 4086.
        EXPECT_EQ(ws_client_read_header(p, c.bytes.size(), h), c.result) << c.name;
        if (c.result != WS_CLIENT_HEADER_DONE)
            continue;
        EXPECT_EQ(h.opcode, c.opcode) << c.name;
        EXPECT_EQ(h.fin, c.fin) << c.name;
        EXPECT_EQ(h.header_len, c.header_len) << c.name;
        EXPECT_EQ(h.payload_len, c.payload_len) << c.name;
        // Each shorter prefix, the empty one included, must ask for more. For the 64-bit header
        // that is ten cuts, 0 to 9.
        for (size_t part = 0; part < c.header_len; ++part)
            EXPECT_EQ(ws_client_read_header(p, part, h), WS_CLIENT_HEADER_MORE) << c.name << " cut at " << part;
    }
    // A frame built here reads back with its key.
    const std::string f = frame(0x82, std::string(300, 'q'), 0xa1b2c3d4);
    ws_client_header h;
    // A failed read must stop the test here, since the fields of `h` are compared next.
    ASSERT_EQ(ws_client_read_header(reinterpret_cast<const uint8_t*>(f.data()), f.size(), h), WS_CLIENT_HEADER_DONE);
    EXPECT_TRUE(h.masked);
    // The key comes back as the same number that was passed in, so writer and reader agree on the
    // byte order.
    EXPECT_EQ(h.key, 0xa1b2c3d4u);
    EXPECT_EQ(h.payload_len, 300u);
}

TEST(WsClientHandshake, RequestAndTheCheckOfTheAnswer) {
    const uint8_t nonce[16] = {'t', 'h', 'e', ' ', 's', 'a', 'm', 'p', 'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};
    // The key is 16 bytes in base64, and the extra place is for the terminator that the string
    // comparison needs.
    char key[WS_CLIENT_KEY_LENGTH + 1];
    ws_client_key(key, nonce);
    EXPECT_STREQ(key, "dGhlIHNhbXBsZSBub25jZQ==");
    char req[WS_CLIENT_REQUEST_MAX];
    const uint32_t n = ws_client_request(req, sizeof(req), "hub.example:81", key);
    // The returned length covers the text up to and including the blank line, without a
    // terminator.
    EXPECT_EQ(std::string(req, n),
              "GET / HTTP/1.1\r\nHost: hub.example:81\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(ws_client_request(req, 40, "hub.example:81", key), 0u) << "too small";

    // The accept value is the one RFC 6455 gives for this sample nonce. The lower-case name, the
    // two blanks before the value and the one after it must not matter.
    const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "sec-websocket-accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo= \r\n\r\n";
    // The wrong value differs from the right one only in its last letter, so the whole value has
    // to be compared. The last row has the right value, but inside another header, so the name
    // must be matched at the start of a line.
    struct {
        const char* name;
        std::string answer;
        int32_t result;
    } cases[] = {
        {"accepted (name in any case, blanks around the value)", ok, WS_CLIENT_ACCEPTED},
        {"not 101", "HTTP/1.1 400 Bad Request\r\n\r\n", WS_CLIENT_NOT_101},
        {"no accept header", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", WS_CLIENT_BAD_ACCEPT},
        {"wrong accept", "HTTP/1.1 101 X\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOp=\r\n\r\n",
         WS_CLIENT_BAD_ACCEPT},
        {"accept inside another header's value",
         "HTTP/1.1 101 X\r\nX: Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", WS_CLIENT_BAD_ACCEPT},
    };
    for (const auto& c : cases) {
        G_CRYPT crypt;
        const uint32_t len = ws_client_answer_length(c.answer.data(), static_cast<uint32_t>(c.answer.size()));
        // The length runs through the blank line that ends the headers. It is asserted first
        // because the check of the answer works on that many bytes.
        ASSERT_EQ(len, c.answer.size()) << c.name;
        EXPECT_EQ(ws_client_check_answer(c.answer.data(), len, key, crypt), c.result) << c.name;
    }
    // A server may send its first frame together with the answer. The length must stop at the
    // blank line, so that the caller finds the frame right behind it.
    const std::string with_frame = ok + "\x81\x02hi";
    EXPECT_EQ(ws_client_answer_length(with_frame.data(), static_cast<uint32_t>(with_frame.size())), ok.size());
    // With the final line feed missing the answer is incomplete, which is reported as 0.
    EXPECT_EQ(ws_client_answer_length(ok.data(), static_cast<uint32_t>(ok.size() - 1)), 0u);
}

}  // namespace
