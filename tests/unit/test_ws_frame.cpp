// The frame decoder and encoder: RFC 6455 and draft-76, whole, split over
// receives and merged in one receive, and the frames that end a connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/ws_step_feeder.h"
#include "tests/support/ws_test_frames.h"
#include "ws/ws_frame.h"

namespace {

// A block as the handshake leaves it for each dialect.
struct rfc_block : ws_block {
    // Version 13 selects RFC 6455 framing in the decoder and the encoder.
    rfc_block() {
        version = 13;
        ws_on = 1;
    }
};
struct draft_block : ws_block {
    // Version 8 selects draft-76 framing, where a message stands between 0x00 and 0xFF and carries
    // no length.
    draft_block() {
        version = 8;
        ws_on = 1;
    }
};

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

// Decodes `frame` alone in a buffer with one byte of room behind it.
struct decoded {
    // What `ws_decrypt` returned: the payload length for a whole frame, the number of bytes held
    // for an incomplete one, or a WS_END code.
    int32_t result;
    std::string payload;
    uint8_t after;  // the byte behind the payload
};

// Copies the frame into a buffer of its own, since decoding changes the bytes in place, and copies
// the payload out before that buffer goes away. The size passed on leaves out the spare byte, so
// the decoder sees nothing behind the frame.
decoded decode_one(ws_block& ws, const std::string& frame) {
    std::vector<uint8_t> buf(frame.begin(), frame.end());
    // The spare byte is not zero, so a zero found there later must have been written by the
    // decoder.
    buf.push_back(0xEE);
    uint8_t* payload = nullptr;
    decoded d{};
    d.result = ws_decrypt(ws, buf.data(), static_cast<uint32_t>(frame.size()), &payload);
    // A positive result alone does not mean a payload, because an incomplete frame returns the
    // number of bytes received so far. Reading that many bytes from the payload would be wrong,
    // hence the look at `incomplete`.
    if (d.result > 0 && payload != nullptr && !ws.incomplete) {
        d.payload.assign(reinterpret_cast<char*>(payload), static_cast<size_t>(d.result));
        d.after = payload[d.result];
    }
    return d;
}

// Repeats the alphabet to the wanted length, so that a payload shifted by a few bytes does not
// compare equal, as a run of one letter would.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

}  // namespace

TEST(WsDecrypt, Rfc6455ExamplesDecodeToTheirPayload) {
    // The 64-bit form with a payload of 13 bytes shows that a longer length field than needed is
    // accepted. 1027 = 128 * 8 + 3 leaves three bytes to unmask after the last full group of
    // eight.
    struct row {
        const char* name;
        std::string frame;
        std::string payload;
    } rows[] = {
        {"unmasked Hello", bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), "Hello"},
        {"masked Hello", bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), "Hello"},
        {"first fragment", bytes({0x01, 0x03, 0x48, 0x65, 0x6c}), "Hel"},
        {"binary, 16-bit length", client_frame(0x82, pattern(256), false), pattern(256)},
        {"binary, 64-bit length", client_frame(0x82, pattern(65536), false), pattern(65536)},
        {"masked, 64-bit form for a short payload", client_frame(0x81, pattern(13), true, 0x01020304, 127),
         pattern(13)},
        {"masked, length not a multiple of 8", client_frame(0x82, pattern(1027), true, 0xdeadbeef), pattern(1027)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new block for each row, because the decoder keeps its results and the state of an open
        // message in it.
        rfc_block ws;
        const decoded d = decode_one(ws, r.frame);
        EXPECT_EQ(d.result, static_cast<int32_t>(r.payload.size()));
        EXPECT_EQ(d.payload, r.payload);
        EXPECT_EQ(d.after, 0) << "payload must be followed by a zero byte";
        // The frame length counts header, key and payload: 7 for the unmasked "Hello" and 11 for
        // the masked one.
        EXPECT_EQ(ws.frame_len, r.frame.size());
        EXPECT_EQ(ws.incomplete, 0);
        EXPECT_EQ(ws.next_frame, 0);
    }
}

// A result of 0 is a valid whole frame here, not a sign that nothing arrived. The caller has to
// tell the cases apart by `incomplete`, `frame_len` and `frame_op`.
TEST(WsDecrypt, ControlAndEmptyFramesDecodeWholeWithTheirOpcode) {
    struct row {
        const char* name;
        std::string frame;
        uint8_t op;
        std::string payload;
    } rows[] = {
        {"ping", bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), WS_OP_PING, "Hello"},
        {"masked ping", client_frame(0x89, "are you there"), WS_OP_PING, "are you there"},
        {"ping of 125 bytes", client_frame(0x89, pattern(125)), WS_OP_PING, pattern(125)},
        {"masked pong", bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), WS_OP_PONG, "Hello"},
        {"empty ping", bytes({0x89, 0x00}), WS_OP_PING, ""},
        {"close with a code and reason", client_frame(0x88, bytes({0x0F, 0xA1}) + "bye"), WS_OP_CLOSE,
         bytes({0x0F, 0xA1}) + "bye"},
        {"empty close", client_frame(0x88, ""), WS_OP_CLOSE, ""},
        {"empty text", bytes({0x81, 0x00}), WS_OP_TEXT, ""},
        {"masked empty binary", bytes({0x82, 0x80, 1, 2, 3, 4}), WS_OP_BINARY, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Followed by a data frame: decoding the first must leave it intact.
        const std::string next = client_frame(0x81, "after");
        rfc_block ws;
        std::string stream = r.frame + next;
        std::vector<uint8_t> buf(stream.begin(), stream.end());
        buf.push_back(0xEE);
        uint8_t* payload = nullptr;
        const int32_t m = ws_decrypt(ws, buf.data(), static_cast<uint32_t>(stream.size()), &payload);
        // Asserted, because the size is what makes the reads from `payload` below valid.
        ASSERT_EQ(m, static_cast<int32_t>(r.payload.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), r.payload.size()), r.payload) << "unmasked";
        EXPECT_EQ(ws.frame_op, r.op);
        EXPECT_EQ(ws.frame_fin, 1);
        EXPECT_EQ(ws.incomplete, 0);
        EXPECT_EQ(ws.frame_len, r.frame.size());
        // Bytes of the second frame remain behind the first one, which is what this flag tells the
        // caller.
        EXPECT_EQ(ws.next_frame, 1);
        // The second call starts `frame_len` bytes further on. Had the first call put its zero
        // byte behind the payload here too, it would have replaced the 0x81 of this frame, which
        // would then read as a continuation without FIN and be refused.
        const int32_t m2 = ws_decrypt(ws, buf.data() + ws.frame_len, static_cast<uint32_t>(next.size()), &payload);
        ASSERT_EQ(m2, 5);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 5), "after");
        EXPECT_EQ(ws.frame_op, WS_OP_TEXT);
    }
}

TEST(WsDecrypt, FramesThatEndTheConnection) {
    // Several rows hold only a header, so the refusal must come from the header, without waiting
    // for a payload. In the two 64-bit rows ending in five bytes, the low half of the length is 5
    // and those bytes are present: a decoder that looked only at the low 32 bits would accept
    // them. A length of 0xFFFFFFFF plus its 10-byte header would wrap around in 32 bits.
    struct row {
        const char* name;
        std::string frame;
        int32_t result;
        bool open_message;  // a fragmented message is open before the frame
    } rows[] = {
        {"close without FIN", bytes({0x08, 0x00}), WS_END_PROTOCOL, false},
        {"text with RSV1", bytes({0xC1, 0x00}), WS_END_PROTOCOL, false},
        {"binary with RSV3", bytes({0x92, 0x01, 0x41}), WS_END_PROTOCOL, false},
        {"continuation first", bytes({0x80, 0x01, 0x41}), WS_END_PROTOCOL, false},
        {"unfinished continuation first", bytes({0x00, 0x01, 0x41}), WS_END_PROTOCOL, false},
        {"text inside a fragmented message", bytes({0x81, 0x01, 0x41}), WS_END_PROTOCOL, true},
        {"binary first fragment inside one", bytes({0x02, 0x01, 0x41}), WS_END_PROTOCOL, true},
        {"reserved data opcode 3", bytes({0x83, 0x00}), WS_END_PROTOCOL, false},
        {"reserved data opcode 7", bytes({0x87, 0x00}), WS_END_PROTOCOL, false},
        {"reserved control opcode 11", bytes({0x8B, 0x00}), WS_END_PROTOCOL, false},
        {"reserved control opcode 15", bytes({0x8F, 0x00}), WS_END_PROTOCOL, false},
        {"ping without FIN", bytes({0x09, 0x00}), WS_END_PROTOCOL, false},
        {"ping with a 16-bit length", bytes({0x89, 0x7E, 0x00, 0x7E}), WS_END_PROTOCOL, false},
        {"close of 126 bytes", bytes({0x88, 0x7E, 0x00, 0x7E}), WS_END_PROTOCOL, false},
        {"64-bit length, most significant bit set", bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}),
         WS_END_PROTOCOL, false},
        {"64-bit length, high half set", bytes({0x82, 0x7F, 0, 0, 0, 1, 0, 0, 0, 5, 1, 2, 3, 4, 5}), WS_END_TOO_BIG,
         false},
        {"64-bit length beyond any buffer", bytes({0x82, 0x7F, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), WS_END_TOO_BIG,
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        rfc_block ws;
        // Sets the state an unfinished first fragment leaves, so the rule against a new data frame
        // inside a message can be tried with a single frame.
        ws.fragmented = r.open_message ? 1 : 0;
        const decoded d = decode_one(ws, r.frame);
        EXPECT_EQ(d.result, r.result);
        // A refused frame must not look incomplete, or the caller would go on waiting for the rest
        // of it.
        EXPECT_EQ(ws.incomplete, 0);
        EXPECT_EQ(ws.version, 13u);
    }
}

// Fragments are gathered into one message; control frames between them are
// handled without disturbing it; every way of cutting the stream into
// receives gives the same result.
TEST(WsRelayStep, FragmentSequencesCutAtEveryPoint) {
    // `messages` are the whole messages relayed, and `pongs` the payloads of the pings answered. A
    // fragmented message cut off by an end does not appear at all, so "lost" is missing from the
    // row with the close. The last row gathers 3 * 200 = 600 bytes, more than the 512 the feeder
    // is given.
    struct row {
        const char* name;
        std::string stream;
        std::vector<std::string> messages;
        std::vector<std::string> pongs;
        int32_t end;  // 0: still open
    } rows[] = {
        {"RFC 6455 example: Hel + lo", bytes({0x01, 0x03, 0x48, 0x65, 0x6c, 0x80, 0x02, 0x6c, 0x6f}), {"Hello"}, {}, 0},
        {"three masked fragments",
         client_frame(0x01, "frag-one ") + client_frame(0x00, "frag-two ") + client_frame(0x80, "frag-three"),
         {"frag-one frag-two frag-three"},
         {},
         0},
        {"ping between fragments",
         client_frame(0x01, "text ") + client_frame(0x89, "abc") + client_frame(0x80, "continued"),
         {"text continued"},
         {"abc"},
         0},
        {"empty fragments and a pong",
         client_frame(0x02, "") + client_frame(0x8A, "x") + client_frame(0x00, "b") + client_frame(0x80, ""),
         {"b"},
         {},
         0},
        {"whole messages around a fragmented one",
         client_frame(0x81, "before") + client_frame(0x01, pattern(300)) + client_frame(0x80, "!") +
             client_frame(0x81, "after"),
         {"before", pattern(300) + "!", "after"},
         {},
         0},
        {"close between fragments",
         client_frame(0x01, "lost") + client_frame(0x88, bytes({0x03, 0xE8})),
         {},
         {},
         ws_step_feeder::END_PEER_CLOSE},
        {"new message inside a fragmented one",
         client_frame(0x01, "a") + client_frame(0x81, "b"),
         {},
         {},
         ws_step_feeder::END_PROTOCOL},
        {"fragments that outgrow the buffer",
         client_frame(0x01, pattern(200)) + client_frame(0x00, pattern(200)) + client_frame(0x80, pattern(200)),
         {},
         {},
         ws_step_feeder::END_TOO_LARGE},
    };
    for (const row& r : rows) {
        const uint32_t total = static_cast<uint32_t>(r.stream.size());
        // Moves the end of the first receive through the whole stream, so it falls inside headers,
        // keys and payloads and on the borders between frames. The 9 bytes of the first row give
        // nine runs; in the last of them all arrives at once.
        for (uint32_t cut = 1; cut <= total; ++cut) {
            SCOPED_TRACE(testing::Message() << r.name << ", first receive " << cut);
            // Block and feeder are made anew for each cut, since both carry state from one receive
            // to the next.
            rfc_block ws;
            ws_step_feeder step(ws, 512);
            step.feed(r.stream, {cut, total});
            EXPECT_EQ(step.violation(), "");
            EXPECT_EQ(step.messages, r.messages);
            EXPECT_EQ(step.pongs, r.pongs);
            // The end code is read only once the connection has ended; an open one counts as 0, as
            // in the rows.
            EXPECT_EQ(step.ended() ? step.ended_code() : 0, r.end);
            // While the connection stays open, the whole stream must have been used up. After an
            // end, bytes may be left over, so nothing is asked of them.
            if (!step.ended()) {
                EXPECT_EQ(step.carried(), 0u);
            }
        }
    }
}

TEST(WsRelayStep, TextMustBeUtf8AndEmptyMessagesAreMessages) {
    // Five correct Greek letters followed by ED A0 80, the three-byte form of the surrogate
    // U+D800, which UTF-8 does not permit.
    const std::string greek_surrogate =
        bytes({0xCE, 0xBA, 0xE1, 0xBD, 0xB9, 0xCF, 0x83, 0xCE, 0xBC, 0xCE, 0xB5, 0xED, 0xA0, 0x80});
    // U+1F600, four bytes long, so it can be cut at three places inside the character.
    const std::string smiley = bytes({0xF0, 0x9F, 0x98, 0x80});
    // The check of a text message has to carry on from fragment to fragment: F0, then 9F 98, then
    // 80 is one character. A ping in between must not touch that state, though its payload 0xFF
    // would be invalid as text. C0 AF is an overlong form and F5 can start no character. Messages
    // relayed before an invalid one stay in the list, as "ok" does.
    struct row {
        const char* name;
        std::string stream;
        std::vector<std::string> messages;
        int32_t end;  // 0: still open
    } rows[] = {
        {"text ending in a surrogate", client_frame(0x81, greek_surrogate), {}, ws_step_feeder::END_BAD_UTF8},
        {"the same bytes as binary are relayed", client_frame(0x82, greek_surrogate), {greek_surrogate}, 0},
        {"zero bytes in text are UTF-8", client_frame(0x81, std::string("a\0b", 3)), {std::string("a\0b", 3)}, 0},
        {"four-byte character split across three fragments",
         client_frame(0x01, "x" + smiley.substr(0, 1)) + client_frame(0x00, smiley.substr(1, 2)) +
             client_frame(0x80, smiley.substr(3) + "y"),
         {"x" + smiley + "y"},
         0},
        {"ping inside a text message leaves its check alone",
         client_frame(0x01, smiley.substr(0, 2)) + client_frame(0x89, bytes({0xFF})) +
             client_frame(0x80, smiley.substr(2)),
         {smiley},
         0},
        {"second fragment turns invalid",
         client_frame(0x01, "fine ") + client_frame(0x00, bytes({0xC0, 0xAF})) + client_frame(0x80, "end"),
         {},
         ws_step_feeder::END_BAD_UTF8},
        {"message ends inside a character",
         client_frame(0x01, "ab") + client_frame(0x80, smiley.substr(0, 3)),
         {},
         ws_step_feeder::END_BAD_UTF8},
        {"fragmented binary is not checked, the text after it is",
         client_frame(0x02, bytes({0xFF})) + client_frame(0x80, bytes({0xFE})) + client_frame(0x81, "ok") +
             client_frame(0x81, bytes({0xF5})),
         {bytes({0xFF, 0xFE}), "ok"},
         ws_step_feeder::END_BAD_UTF8},
        {"close reason not UTF-8",
         client_frame(0x88, bytes({0x03, 0xE8, 'a', 0xED, 0xA0, 0x80})),
         {},
         ws_step_feeder::END_BAD_UTF8},
        {"close reason in UTF-8", client_frame(0x88, bytes({0x03, 0xE8}) + smiley), {}, ws_step_feeder::END_PEER_CLOSE},
        {"empty text, binary and fragmented messages",
         client_frame(0x81, "") + client_frame(0x82, "") + client_frame(0x01, "") + client_frame(0x80, "") +
             client_frame(0x81, "last"),
         {"", "", "", "last"},
         0},
    };
    for (const row& r : rows) {
        const uint32_t total = static_cast<uint32_t>(r.stream.size());
        // The cut also falls inside characters, so text split by a receive must be judged like
        // text that arrives whole.
        for (uint32_t cut = 1; cut <= total; ++cut) {
            SCOPED_TRACE(testing::Message() << r.name << ", first receive " << cut);
            rfc_block ws;
            ws_step_feeder step(ws, 512);
            step.feed(r.stream, {cut, total});
            EXPECT_EQ(step.violation(), "");
            EXPECT_EQ(step.messages, r.messages);
            EXPECT_EQ(step.ended() ? step.ended_code() : 0, r.end);
        }
    }
}

// The final fragment is never sent here. The end must therefore come from checking each fragment
// as it arrives, not from a check of the finished message.
TEST(WsRelayStep, InvalidTextFailsBeforeItsLastFragmentArrives) {
    rfc_block ws;
    ws_step_feeder step(ws, 512);
    step.feed(client_frame(0x01, "fine "), {512});
    // "fine " is valid so far, and the message is still open, so nothing is relayed and nothing
    // ends.
    EXPECT_FALSE(step.ended());
    step.feed(client_frame(0x00, bytes({0xED, 0xA0, 0x80})), {512});
    EXPECT_TRUE(step.ended());
    EXPECT_EQ(step.ended_code(), ws_step_feeder::END_BAD_UTF8);
    EXPECT_TRUE(step.messages.empty());
}

TEST(WsRelayStep, Draft76EmptyMessageIsRelayed) {
    draft_block ws;
    ws_step_feeder step(ws, 64);
    // The first frame is just 00 FF and decodes with the result 0. It must still be passed on as a
    // message, and the frame behind it must still be found.
    step.feed(draft76_frame("") + draft76_frame("x"), {64});
    EXPECT_EQ(step.messages, (std::vector<std::string>{"", "x"}));
    EXPECT_FALSE(step.ended());
}

// Decodes the first part of a frame and then all of it, with the same buffer and the same block,
// as happens when the rest arrives with a later receive.
TEST(WsDecrypt, EveryCutPointIsIncompleteThenWhole) {
    const std::string frames[] = {
        bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}),
        client_frame(0x82, pattern(300), true, 0xa1b2c3d4),
        client_frame(0x82, pattern(70000), true, 0x11223344),
        client_frame(0x89, "ping"),
    };
    for (const std::string& f : frames) {
        const uint32_t total = static_cast<uint32_t>(f.size());
        // The low seven bits of the second byte are the length itself or, with 126 and 127, the
        // mark of a longer field; the top bit is the mask bit.
        const uint8_t code = static_cast<uint8_t>(f[1]) & 0x7F;
        // How many bytes must be there before the length can be read: 2, or 2 + 2, or 2 + 8. The
        // masking key comes after them and is not needed for it.
        const uint32_t length_known = code == 126 ? 4 : (code == 127 ? 10 : 2);
        std::vector<uint32_t> cuts;
        // Short frames are cut at each byte. The frame with 70000 bytes of payload is 70014 bytes
        // long and is cut in steps of 70014 / 97 = 721, which keeps the test quick.
        for (uint32_t c = 1; c < total; c += (total > 400 ? total / 97 : 1))
            cuts.push_back(c);
        // The steps can miss the cut where just one byte is lacking, so it is added. Short frames
        // get it twice, which does no harm.
        cuts.push_back(total - 1);
        for (uint32_t c : cuts) {
            SCOPED_TRACE(testing::Message() << "frame of " << total << " cut at " << c);
            rfc_block ws;
            std::vector<uint8_t> buf(f.begin(), f.end());
            buf.push_back(0xEE);
            const std::vector<uint8_t> before(buf.begin(), buf.begin() + c);
            uint8_t* payload = nullptr;
            // An incomplete frame returns the number of bytes it was given, so the result alone
            // looks like a payload length.
            EXPECT_EQ(ws_decrypt(ws, buf.data(), c, &payload), static_cast<int32_t>(c));
            EXPECT_EQ(ws.incomplete, 1);
            // Once the length is readable the whole size is reported, so the caller can tell early
            // whether the frame will fit. Before that it is 0.
            EXPECT_EQ(ws.frame_len, c >= length_known ? total : 0u);
            // The part must not be unmasked yet. The next call starts again from the first byte,
            // and XOR with the same key a second time would bring the masked bytes back.
            EXPECT_TRUE(std::equal(before.begin(), before.end(), buf.begin())) << "incomplete frame was changed";
            ws_decrypt(ws, buf.data(), total, &payload);
            EXPECT_EQ(ws.incomplete, 0);
            EXPECT_EQ(ws.frame_len, total);
        }
    }
}

TEST(WsDecrypt, RelayStepsSplitAndMergedFrames) {
    // Has control frames between the messages and an empty text among them, with the 7-bit and the
    // 16-bit length form, masked and unmasked.
    const std::string stream = client_frame(0x81, "one") + client_frame(0x89, "") +
                               client_frame(0x82, pattern(200), true, 0x0badf00d) + client_frame(0x81, "") +
                               bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}) + client_frame(0x8A, "pong") +
                               client_frame(0x81, pattern(1000), true, 0xcafebabe);
    // Ping and pong are missing here because they are not relayed; the empty text is, as "".
    const std::vector<std::string> want = {"one", pattern(200), "", "Hello", pattern(1000)};
    // Small sizes spread one header over several receives, while large ones put several frames
    // into one receive. The mixed list does both in the same run.
    const std::vector<std::vector<uint32_t>> receives = {
        {static_cast<uint32_t>(stream.size())},  // everything in one receive
        {1},                                     // byte by byte
        {2},
        {3},
        {7},
        {13},
        {64},
        {511},
        {5, 1, 200, 3, 9, 1000, 2},
    };
    for (const auto& sizes : receives) {
        SCOPED_TRACE(testing::Message() << "first receive size " << sizes[0] << ", " << sizes.size() << " sizes");
        rfc_block ws;
        // The longest frame is 4 + 4 + 1000 = 1008 bytes, so it fits, even with other frames in
        // front of it.
        ws_step_feeder step(ws, 2048);
        step.feed(stream, sizes);
        EXPECT_EQ(step.violation(), "");
        EXPECT_FALSE(step.ended()) << step.ended_code();
        EXPECT_EQ(step.messages, want);
        // The one ping is empty and gets one empty pong. The client's own pong gets no answer.
        EXPECT_EQ(step.pongs, std::vector<std::string>{""});
        EXPECT_EQ(step.carried(), 0u);
    }
}

TEST(WsDecrypt, FrameThatCanNeverFitIsReportedByItsLength) {
    rfc_block ws;
    ws_step_feeder step(ws, 1024);
    const std::string big = client_frame(0x82, pattern(5000));
    // The first 100 bytes contain the length, so the frame is known to need 4 + 4 + 5000 = 5008
    // bytes, more than the 1024 available. Waiting for the rest could never finish it.
    step.feed(big, {100});
    EXPECT_TRUE(step.ended());
    EXPECT_EQ(step.ended_code(), ws_step_feeder::END_TOO_LARGE);
    EXPECT_TRUE(step.messages.empty());
}

TEST(WsDecrypt, Draft76Frames) {
    // Without a length field, `frame_len` stays 0 until the end of the frame is found. "Hello"
    // then counts 7 bytes, with the 0x00 before it and the 0xFF after it. A single 0xFF is
    // incomplete, since only the next byte decides: 0x00 makes it the closing frame, 0x05 a
    // protocol error.
    struct row {
        const char* name;
        std::string frame;
        int32_t result;
        uint8_t incomplete, op, next;
        uint32_t frame_len;
        std::string payload;
    } rows[] = {
        {"text", draft76_frame("Hello"), 5, 0, WS_OP_TEXT, 0, 7, "Hello"},
        {"one byte", draft76_frame("x"), 1, 0, WS_OP_TEXT, 0, 3, "x"},
        {"empty message", draft76_frame(""), 0, 0, WS_OP_TEXT, 0, 2, ""},
        {"followed by more", draft76_frame("ab") + std::string(1, '\0'), 2, 0, WS_OP_TEXT, 1, 4, "ab"},
        {"start byte only", bytes({0x00}), 1, 1, 0, 0, 0, ""},
        {"no terminator yet", bytes({0x00, 'a', 'b'}), 3, 1, 0, 0, 0, ""},
        {"bad first byte", bytes({0x01, 'a', 0xFF}), WS_END_PROTOCOL, 0, 0, 0, 0, ""},
        {"closing bytes", bytes({0xFF, 0x00}), 0, 0, WS_OP_CLOSE, 0, 2, ""},
        {"closing bytes, first only", bytes({0xFF}), 1, 1, 0, 0, 0, ""},
        {"0xFF and a length byte", bytes({0xFF, 0x05}), WS_END_PROTOCOL, 0, 0, 0, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        draft_block ws;
        const decoded d = decode_one(ws, r.frame);
        EXPECT_EQ(d.result, r.result);
        EXPECT_EQ(ws.incomplete, r.incomplete);
        EXPECT_EQ(ws.frame_op, r.op);
        EXPECT_EQ(ws.next_frame, r.next);
        EXPECT_EQ(ws.frame_len, r.frame_len);
        // The closing bytes and the empty message have the result 0, and `decode_one` copies
        // nothing for them.
        if (r.result > 0 && !r.incomplete) {
            EXPECT_EQ(d.payload, r.payload);
            // The byte behind the payload was the closing 0xFF. Since it belongs to this frame, it
            // can be set to zero even when another frame follows, as in the row "followed by
            // more".
            EXPECT_EQ(d.after, 0);
        }
    }
}

TEST(WsDecrypt, Draft76RelayStepsSplitAndMergedFrames) {
    const std::string stream = draft76_frame("first") + draft76_frame("") + draft76_frame(pattern(300)) +
                               draft76_frame("x") + draft76_frame("last one");
    const std::vector<std::string> want = {"first", "", pattern(300), "x", "last one"};
    // The first frame is 7 bytes long, so 6, 7 and 8 end the first receive one byte before its
    // end, right on it and one byte into the next frame. 4000 takes the whole stream at once.
    for (uint32_t size : {1u, 2u, 6u, 7u, 8u, 50u, 4000u}) {
        SCOPED_TRACE(testing::Message() << "receive size " << size);
        draft_block ws;
        ws_step_feeder step(ws, 1024);
        step.feed(stream, {size});
        EXPECT_EQ(step.violation(), "");
        EXPECT_FALSE(step.ended());
        EXPECT_EQ(step.messages, want);
    }
}

TEST(WsEncrypt, HeaderSizeFollowsLength) {
    // The lengths lie on both sides of each change of header. The second byte has no mask bit,
    // since a server sends its frames unmasked, and 0x81 is a final text frame, as the letters of
    // the pattern are valid UTF-8.
    struct row {
        uint32_t n;
        uint32_t header;
        std::vector<uint8_t> head;
    } rows[] = {
        {1, 2, {0x81, 1}},
        {125, 2, {0x81, 125}},
        {126, 4, {0x81, 126, 0x00, 126}},
        {65535, 4, {0x81, 126, 0xFF, 0xFF}},
        {65536, 10, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.n);
        rfc_block ws;
        const std::string msg = pattern(r.n);
        // A send buffer exactly as large as the frame: the header takes only
        // the room it needs, and ws_payload_max agrees.
        std::vector<uint8_t> buf(r.n + r.header, 0);
        const uint32_t cap = static_cast<uint32_t>(buf.size());
        EXPECT_EQ(ws_header_size(r.n), r.header);
        // Ties the two functions together: a caller that limits its messages to this maximum gets
        // a frame that fits the buffer.
        EXPECT_EQ(ws_payload_max(13, cap), r.n);
        // Goes in as the length of the message and comes back as the length of the frame.
        uint32_t len = r.n;
        uint8_t* f = ws_encrypt(ws, buf.data(), reinterpret_cast<const uint8_t*>(msg.data()), cap, &len);
        ASSERT_NE(f, nullptr);
        // A message that lies outside the buffer is copied in, with its header at the very start.
        EXPECT_EQ(f, buf.data());
        EXPECT_EQ(len, r.n + r.header);
        EXPECT_EQ(std::vector<uint8_t>(f, f + r.header), r.head);
        EXPECT_EQ(std::memcmp(f + r.header, msg.data(), r.n), 0);

        // What the encoder writes, the decoder reads back.
        rfc_block peer;
        std::vector<uint8_t> wire(f, f + len);
        // The decoder writes a zero behind the payload of the last frame, so the copy needs one
        // byte more than the frame.
        wire.push_back(0xEE);
        uint8_t* payload = nullptr;
        ASSERT_EQ(ws_decrypt(peer, wire.data(), len, &payload), static_cast<int32_t>(r.n));
        EXPECT_EQ(std::memcmp(payload, msg.data(), r.n), 0);
    }
}

TEST(WsEncrypt, PlacementAndRefusals) {
    // A message 10 to 16 bytes into the buffer stays where it is, and the header goes right in
    // front of it: 10 - 2 = 8, 16 - 4 = 12 with the longer header, and 12 - 1 = 11 in the older
    // dialect. One at 9 or 17 is moved, so that the frame starts at 0. A frame larger than `cap`
    // is refused: 63 + 2 = 65 does not fit 64.
    struct row {
        const char* name;
        uint32_t version;
        int32_t msg_offset;  // message position in the buffer; -1: a separate buffer
        uint32_t n;
        uint32_t cap;
        int32_t frame_offset;  // -1: refused
    } rows[] = {
        {"separate message", 13, -1, 5, 64, 0},
        {"in place at +10", 13, 10, 5, 64, 8},
        {"in place at +16", 13, 16, 5, 64, 14},
        {"in place at +16, 16-bit header", 13, 16, 200, 300, 12},
        {"at +9: moved", 13, 9, 5, 64, 0},
        {"at +17: moved", 13, 17, 5, 64, 0},
        {"overlapping move from +1", 13, 1, 40, 64, 0},
        {"exactly fits, 2-byte header", 13, -1, 62, 64, 0},
        {"one byte too long", 13, -1, 63, 64, -1},
        {"exactly fits, 4-byte header", 13, -1, 4092, 4096, 0},
        {"one byte too long, 4-byte header", 13, -1, 4093, 4096, -1},
        {"capacity below the header", 13, -1, 1, 2, -1},
        {"draft-76 separate", 8, -1, 5, 64, 0},
        {"draft-76 in place", 8, 12, 5, 64, 11},
        {"draft-76 exactly fits", 8, -1, 62, 64, 0},
        {"draft-76 no room for 0xFF", 8, -1, 63, 64, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ws_block ws;
        ws.version = r.version;
        // The buffer is larger than the capacity told to the encoder, so a message can be put at
        // an offset without the test itself running over the end.
        std::vector<uint8_t> buf(r.cap + 64, 0xEE);
        const std::string msg = pattern(r.n);
        const uint8_t* src = reinterpret_cast<const uint8_t*>(msg.data());
        // The source now points into the destination buffer. With the message at +1 and a 2-byte
        // header, 40 bytes move up by one place over themselves, and a plain copy from the front
        // would repeat the first letter.
        if (r.msg_offset >= 0) {
            std::memcpy(buf.data() + r.msg_offset, msg.data(), r.n);
            src = buf.data() + r.msg_offset;
        }
        uint32_t len = r.n;
        uint8_t* f = ws_encrypt(ws, buf.data(), src, r.cap, &len);
        // On refusal the length must stay as it was, so the caller can still use it as the length
        // of the message.
        if (r.frame_offset < 0) {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(len, r.n);
            continue;
        }
        ASSERT_NE(f, nullptr);
        // The caller has to send from the returned pointer, which need not be the start of the
        // buffer.
        EXPECT_EQ(f - buf.data(), r.frame_offset);
        // The older dialect has one byte in front. Its second byte of framing stands behind the
        // text, which is why the total below is `n` + 2.
        const uint32_t header = r.version >= 13 ? ws_header_size(r.n) : 1;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(f) + header, r.n), msg);
        if (r.version >= 13) {
            EXPECT_EQ(len, r.n + header);
        } else {
            EXPECT_EQ(len, r.n + 2);
            EXPECT_EQ(f[0], 0x00);
            EXPECT_EQ(f[r.n + 1], 0xFF);
        }
    }
}

// Each call leaves out one argument with the others valid, so each of them must be checked by
// itself.
TEST(WsEncrypt, NullArgumentsAreRefused) {
    rfc_block ws;
    uint8_t buf[64];
    const uint8_t msg[1] = {'a'};
    uint32_t len = 1;
    EXPECT_EQ(ws_encrypt(ws, nullptr, msg, 64, &len), nullptr);
    EXPECT_EQ(ws_encrypt(ws, buf, nullptr, 64, &len), nullptr);
    EXPECT_EQ(ws_encrypt(ws, buf, msg, 64, nullptr), nullptr);
    // An empty message is refused as well, and the length is left at 0.
    len = 0;
    EXPECT_EQ(ws_encrypt(ws, buf, msg, 64, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

// The opcode each message of one receiver's stream goes out with.
TEST(WsEncrypt, TextOrBinaryAcrossOneReceiversMessages) {
    // One wrong message makes the stream binary from then on, and `opcode` stays at 2. Messages
    // that are just 00, FF or 00 FF are sent as binary without changing it. A character split over
    // two messages makes both of them binary, and text resumes once it is complete. Some literals
    // are written in two parts because a following 'b' would be read as part of the hex escape.
    struct row {
        const char* name;
        std::vector<std::string> messages;
        std::string opcodes;  // 't' text, 'b' binary, one per message
        uint32_t opcode_after;
    } rows[] = {
        {"text stays text", {"hello", "h\xC3\xA9llo", "\xF0\x9F\x98\x80"}, "ttt", 1},
        {"zero byte turns binary for good", {std::string("a\0b", 3), "abc"}, "bb", 2},
        {"lone zero byte is binary once", {std::string(1, '\0'), "abc"}, "bt", 1},
        {"lone 0xFF is binary once", {"\xFF", "abc"}, "bt", 1},
        {"zero and 0xFF pair is binary once", {std::string("\0\xFF", 2), "abc"}, "bt", 1},
        {"character split over two messages",
         {"a\xC3",
          "\xA9"
          "b",
          "c"},
         "bbt",
         1},
        {"lead byte while a character is open", {"\xC3\xC3", "abc"}, "bb", 2},
        {"overlong form", {"\xC0\xAF", "abc"}, "bb", 2},
        {"surrogate", {"\xED\xA0\x80", "abc"}, "bb", 2},
        {"stray continuation in the middle",
         {"ok",
          "a\x80"
          "b",
          "abc"},
         "tbb",
         2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // One block serves all messages of a row, because the open character and the opcode in
        // force are kept in it.
        rfc_block ws;
        std::string got;
        for (const std::string& m : r.messages) {
            std::vector<uint8_t> buf(m.size() + 16);
            uint32_t len = static_cast<uint32_t>(m.size());
            uint8_t* f = ws_encrypt(ws, buf.data(), reinterpret_cast<const uint8_t*>(m.data()),
                                    static_cast<uint32_t>(buf.size()), &len);
            ASSERT_NE(f, nullptr);
            // The low four bits of the first byte are the opcode; '?' makes any other value fail
            // the comparison with the row.
            got += (f[0] & 0x0F) == 1 ? 't' : ((f[0] & 0x0F) == 2 ? 'b' : '?');
        }
        EXPECT_EQ(got, r.opcodes);
        // Tells binary for one message from binary for good, which the letters alone show only if
        // another message follows.
        EXPECT_EQ(ws.opcode, r.opcode_after);
    }
}

TEST(WsEncrypt, ForcedOpcodeWins) {
    rfc_block ws;
    // "abc" would go out as text, 0x81. The forced value takes the place of that choice and gives
    // 0x82, with the FIN bit still set.
    ws.forced_opcode = 2;
    uint8_t buf[32];
    uint32_t len = 3;
    uint8_t* f = ws_encrypt(ws, buf, reinterpret_cast<const uint8_t*>("abc"), sizeof(buf), &len);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f[0], 0x82);
}
