// The framing arithmetic and the control frames the hub sends: payload
// limits per send buffer, close status codes, pong and close frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws/ws_control.h"
#include "ws/ws_frame.h"

TEST(WsPayloadMax, LargestMessageOneFrameCarriesPerBuffer) {
    struct row {
        uint32_t version;
        // The whole send buffer, header included. For version 13 the header takes 2 bytes up to a
        // payload of 125, 4 up to 65535 and 10 above that. The version 8 rows lose 2 bytes at any
        // size: 4096 leaves 4094.
        uint32_t cap;
        uint32_t max;
    } rows[] = {
        {13, 0, 0},         {13, 2, 0},
        {13, 3, 1},         {13, 127, 125},
        {13, 129, 125},  // 126 would need a 4-byte header
        {13, 130, 126},     {13, 4096, 4092},
        {13, 65539, 65535}, {13, 65545, 65535},  // 65536 would need a 10-byte header
        {13, 65546, 65536}, {13, 1 << 20, (1 << 20) - 10},
        {8, 2, 0},          {8, 3, 1},
        {8, 4096, 4094},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "version " << r.version << ", cap " << r.cap);
        const uint32_t max = ws_payload_max(r.version, r.cap);
        EXPECT_EQ(max, r.max);
        // A maximum of 0 is left out because it also stands for a buffer that holds no header at
        // all, as with cap 0, where the first check would fail.
        if (r.version >= 13 && max != 0) {
            // Together the two checks say that the maximum fits and that one byte more does not.
            // For cap 129, 125 + 2 = 127 fits, while 126 + 4 = 130 does not.
            EXPECT_LE(max + ws_header_size(max), r.cap);
            EXPECT_GT(max + 1 + ws_header_size(max + 1), r.cap);
        }
    }
}

TEST(WsClose, ReplyCodeForEveryKindOfClosePayload) {
    struct row {
        const char* name;
        std::vector<uint8_t> payload;
        // A code that may be sent comes back unchanged, without its reason. One that may not, or a
        // payload too short to hold a code, gives 1002, and no payload at all gives 1000.
        uint16_t reply;
    } rows[] = {
        {"no payload", {}, 1000},
        {"one byte", {0x03}, 1002},
        {"1000", {0x03, 0xE8}, 1000},
        {"1001 with a reason", {0x03, 0xE9, 'b', 'y', 'e'}, 1001},
        {"1003", {0x03, 0xEB}, 1003},
        {"1004 reserved", {0x03, 0xEC}, 1002},
        {"1005 never sent", {0x03, 0xED}, 1002},
        {"1006 never sent", {0x03, 0xEE}, 1002},
        {"1007", {0x03, 0xEF}, 1007},
        {"1014", {0x03, 0xF6}, 1014},
        {"1015 never sent", {0x03, 0xF7}, 1002},
        {"999", {0x03, 0xE7}, 1002},
        {"0", {0x00, 0x00}, 1002},
        {"2999 unassigned", {0x0B, 0xB7}, 1002},
        {"3000", {0x0B, 0xB8}, 3000},
        {"4001", {0x0F, 0xA1}, 4001},
        {"4999", {0x13, 0x87}, 4999},
        {"5000", {0x13, 0x88}, 1002},
        {"65535", {0xFF, 0xFF}, 1002},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The code is read high byte first: 0x0F 0xA1 is 15 * 256 + 161 = 4001.
        EXPECT_EQ(ws_close_reply_code(r.payload.data(), static_cast<uint32_t>(r.payload.size())), r.reply);
    }
}

TEST(WsControlFrames, PongPingAndCloseInBothDialects) {
    uint8_t out[WS_CONTROL_FRAME_MAX + 8];
    const std::string abc = "abc";
    const auto* p = reinterpret_cast<const uint8_t*>(abc.data());

    ASSERT_EQ(ws_pong_frame(13, p, 3, out, sizeof(out)), 5u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0x8A, 3, 'a', 'b', 'c'}));
    ASSERT_EQ(ws_pong_frame(13, nullptr, 0, out, sizeof(out)), 2u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 2), (std::vector<uint8_t>{0x8A, 0}));
    const std::string longest(125, 'x');
    // 125 bytes is the most a control frame may carry, and with its 2-byte header it makes 127.
    // One byte more is refused with 0, not shortened.
    EXPECT_EQ(ws_pong_frame(13, reinterpret_cast<const uint8_t*>(longest.data()), 125, out, sizeof(out)), 127u);
    EXPECT_EQ(ws_pong_frame(13, reinterpret_cast<const uint8_t*>(longest.data()), 126, out, sizeof(out)), 0u);
    // The frame needs 5 bytes and gets 4, so the result is 0 and not the length of a partial
    // frame.
    EXPECT_EQ(ws_pong_frame(13, p, 3, out, 4), 0u) << "does not fit";
    EXPECT_EQ(ws_pong_frame(8, p, 3, out, sizeof(out)), 0u) << "draft-76 has no pong";

    ASSERT_EQ(ws_close_frame(13, 4001, out, sizeof(out)), 4u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x88, 2, 0x0F, 0xA1}));
    ASSERT_EQ(ws_close_frame(13, 1009, out, sizeof(out)), 4u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x88, 2, 0x03, 0xF1}));
    // The old dialect's close is the fixed pair 0xFF 0x00 and has no place for a status code, so
    // the 1000 does not show up.
    ASSERT_EQ(ws_close_frame(8, 1000, out, sizeof(out)), 2u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 2), (std::vector<uint8_t>{0xFF, 0x00}));
    // One byte short of the 4 that header and code take.
    EXPECT_EQ(ws_close_frame(13, 1000, out, 3), 0u);

    ASSERT_EQ(ws_ping_frame(13, out, sizeof(out)), 2u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 2), (std::vector<uint8_t>{0x89, 0}));
    EXPECT_EQ(ws_ping_frame(13, out, 1), 0u) << "does not fit";
    EXPECT_EQ(ws_ping_frame(8, out, sizeof(out)), 0u) << "draft-76 has no ping";

    // What the hub sends, a client's decoder reads as the frame it is.
    ws_block peer;
    // The version has to be set before decoding, as it selects the framing.
    peer.version = 13;
    ws_close_frame(13, 1001, out, sizeof(out));
    uint8_t* payload = nullptr;
    // The result is the payload length: the 4-byte frame less its 2-byte header. The payload
    // pointer then leads to the status code.
    ASSERT_EQ(ws_decrypt(peer, out, 4, &payload), 2);
    EXPECT_EQ(peer.frame_op, WS_OP_CLOSE);
    EXPECT_EQ(ws_close_reply_code(payload, 2), 1001);
}
