// The client's reading of a server's frames: each case fed whole and cut at
// every byte, with the messages and the answers in the order they came, and
// every malformed form with the exact way it ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws/ws_client_frame.h"
#include "ws/ws_client_frame_reader.h"

namespace {

using end = ws_client_read_end;

// A server frame: unmasked unless a key is given.
std::string frame(uint8_t b0, const std::string& payload, uint32_t key = 0, bool masked = false) {
    // The header's length depends on the payload size, so the buffer has room to spare and only
    // the h bytes that ws_client_put_header reports are kept.
    std::vector<uint8_t> out(payload.size() + WS_CLIENT_HEADER_MAX);
    // b0 goes in as the frame's first byte: 0x81 is a final text frame, 0x01 opens a fragmented
    // text message, 0x00 continues it and 0x80 ends it.
    uint32_t h = ws_client_put_header(out.data(), b0, payload.size(), key, masked);
    std::string f(reinterpret_cast<const char*>(out.data()), h);
    std::string p = payload;
    // Masking works in place, so it runs on the copy p and the caller's payload stays as it was.
    if (masked)
        ws_client_mask(reinterpret_cast<uint8_t*>(p.data()), p.size(), key);
    return f + p;
}

// What the reader handed over, in order: "m:<message>", or "pong:<payload>"
// and "close:<payload>" for the answers, each read back from its masked frame.
struct recorder : ws_client_frame_sink {
    std::vector<std::string> events;
    std::vector<uint32_t> keys;
    // Stays empty as long as each reply is one well-formed frame; feed() passes it on to the test.
    std::string fault;

    void message(const uint8_t* data, size_t n) override {
        events.push_back("m:" + std::string(reinterpret_cast<const char*>(data), n));
    }
    void reply(const uint8_t* f, size_t n) override {
        ws_client_header h;
        // A reply has to be exactly one whole frame: final, masked, and with header and payload
        // filling all n bytes. A key of 0 is refused too, since XOR with zero would leave the
        // payload as it was.
        if (ws_client_read_header(f, n, h) != WS_CLIENT_HEADER_DONE || !h.fin || !h.masked || h.key == 0 ||
            h.header_len + h.payload_len != n) {
            fault = "an answer that is no masked client frame";
            return;
        }
        // Copied out because f is const and unmasking writes in place.
        std::string payload(reinterpret_cast<const char*>(f) + h.header_len, n - h.header_len);
        // The mask is an XOR, so applying it a second time with the same key gives the plain
        // payload back.
        ws_client_mask(reinterpret_cast<uint8_t*>(payload.data()), payload.size(), h.key);
        keys.push_back(h.key);
        // An opcode other than 10 or 8 is recorded as "?:", which matches no expected event and so
        // fails the comparison.
        events.push_back((h.opcode == 10 ? "pong:" : h.opcode == 8 ? "close:" : "?:") + payload);
    }
};

struct outcome {
    std::vector<std::string> events;
    end how = end::none;
    uint64_t payload_len = 0;
    std::string fault;
};

// Feeds `stream` in the pieces `cuts` makes, keeping the unread bytes in
// front of the next piece as the link does.
outcome feed(const std::string& stream, const std::vector<size_t>& cuts, size_t message_max) {
    // One reader lives through all pieces, so a message whose fragments fall into different calls
    // can still be joined.
    ws_client_reader r;
    r.message_max = message_max;
    r.key_state = 0x9e3779b9;
    recorder sink;
    outcome o;
    std::string buf;
    size_t from = 0;
    // Runs once more than there are cuts, the last round taking the rest of the stream. With cuts
    // {3} and 10 bytes the pieces are bytes 0 to 2 and 3 to 9; without cuts the whole stream goes
    // in at once.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : stream.size();
        buf += stream.substr(from, to - from);
        from = to;
        const ws_client_read got = ws_client_read_frames(r, reinterpret_cast<uint8_t*>(buf.data()), buf.size(), sink);
        // A non-zero need has to exceed the bytes left unread, otherwise the reader would be
        // waiting for input it already has. With 10 bytes given and 6 used, a need of 4 or less is
        // a fault.
        if (got.used > buf.size() || (got.need != 0 && got.need <= buf.size() - got.used))
            o.fault = "used or need outside the input";
        // Overwritten each round, so the outcome carries the result of the last call made.
        o.how = got.end;
        o.payload_len = got.payload_len;
        // Once the reader reports an end, the remaining pieces are not fed.
        if (got.end != end::none)
            break;
        // Only the used bytes go. The start of an unfinished frame moves to the front, and the
        // next piece is appended behind it.
        buf.erase(0, got.used);
    }
    o.events = sink.events;
    // A fault in the used and need counts takes precedence over one the sink found in a reply.
    if (o.fault.empty())
        o.fault = sink.fault;
    return o;
}

// Builds a stream from numbers, so that it can hold zero bytes, where a string made from a plain
// literal would end.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

TEST(WsClientFrameReader, ReadsEveryFormWholeAndCutAtEveryByte) {
    // 300 bytes are more than the 125 a short header can state, so this payload takes the 16-bit
    // length form.
    const std::string big(300, 'b');
    // In the close case the literal is split after \xe8 because a hex escape takes in all hex
    // digits that follow, and the b of "bye" is one. The expected answer holds the two code bytes
    // alone, without the reason.
    const struct {
        const char* name;
        std::string stream;
        std::vector<std::string> events;
        end how;
        // The limit counts the joined message as well as the single frame: fragments of 40 and 25
        // bytes each fit into 64, but their sum of 65 ends the read with message_too_long.
        size_t message_max = 64;
        // The length stated by a frame refused as too long: 65 in the case that feeds just the two
        // header bytes, so the refusal cannot depend on any payload arriving. The other ends leave
        // it at 0.
        uint64_t payload_len = 0;
    } cases[] = {
        {"text and binary, an empty one too",
         frame(0x81, "hello") + frame(0x82, "") + frame(0x82, "\x01\x02"),
         {"m:hello", "m:", "m:\x01\x02"},
         end::none},
        {"16-bit length", frame(0x82, big), {"m:" + big}, end::none, 300},
        {"fragments joined", frame(0x01, "frag") + frame(0x00, "men") + frame(0x80, "ts"), {"m:fragments"}, end::none},
        {"empty fragments", frame(0x02, "") + frame(0x80, ""), {"m:"}, end::none},
        {"ping with payload answered with the same payload",
         frame(0x89, "are you there?"),
         {"pong:are you there?"},
         end::none},
        {"empty ping", frame(0x89, ""), {"pong:"}, end::none},
        {"ping between fragments: answered at once, the message whole after",
         frame(0x01, "one ") + frame(0x89, "p") + frame(0x00, "two ") + frame(0x89, "q") + frame(0x80, "three"),
         {"pong:p", "pong:q", "m:one two three"},
         end::none},
        {"the server's pong is no message", frame(0x8a, "x") + frame(0x81, "after"), {"m:after"}, end::none},
        {"a frame a server masked anyway", frame(0x81, "masked", 0x11223344, true), {"m:masked"}, end::none},
        {"close: answered with its code, nothing behind it read",
         frame(0x81, "last") +
             frame(0x88, "\x03\xe8"
                         "bye") +
             frame(0x81, "never"),
         {"m:last", "close:\x03\xe8"},
         end::closed},
        {"close without a code", frame(0x88, ""), {"close:"}, end::closed},
        {"close inside a fragmented message",
         frame(0x01, "half") + frame(0x88, "\x0f\xa1"),
         {"close:\x0f\xa1"},
         end::closed},
        {"a message of message_max", frame(0x82, std::string(64, 'x')), {"m:" + std::string(64, 'x')}, end::none},
        {"RSV1 set", frame(0x81, "a") + frame(0xc1, "b"), {"m:a"}, end::bad_frame},
        {"reserved opcode", frame(0x83, "b"), {}, end::bad_frame},
        {"fragmented ping", frame(0x09, "b"), {}, end::bad_frame},
        {"ping of 126 bytes", bytes({0x89, 126, 0, 126}), {}, end::bad_frame},
        {"64-bit length with its top bit", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), {}, end::bad_frame},
        {"continuation with nothing open", frame(0x80, "x"), {}, end::out_of_order},
        {"a new message inside an open one", frame(0x01, "x") + frame(0x81, "y"), {}, end::out_of_order},
        {"frame longer than message_max, refused at its header",
         frame(0x82, std::string(65, 'x')).substr(0, 2),
         {},
         end::frame_too_long,
         64,
         65},
        {"64-bit length beyond message_max",
         bytes({0x82, 127, 0, 0, 0, 1, 0, 0, 0, 0}),
         {},
         end::frame_too_long,
         64,
         uint64_t{1} << 32},
        {"fragments past message_max",
         frame(0x01, std::string(40, 'x')) + frame(0x80, std::string(25, 'y')),
         {},
         end::message_too_long},
    };
    for (const auto& c : cases) {
        const outcome whole = feed(c.stream, {}, c.message_max);
        EXPECT_EQ(whole.fault, "") << c.name;
        EXPECT_EQ(whole.events, c.events) << c.name;
        EXPECT_EQ(whole.how, c.how) << c.name;
        EXPECT_EQ(whole.payload_len, c.payload_len) << c.name;
        // Tries each place where the stream can fall into two non-empty pieces, inside headers and
        // length fields too. Events and end have to match those of the uncut stream.
        for (size_t cut = 1; cut < c.stream.size(); ++cut) {
            const outcome split = feed(c.stream, {cut}, c.message_max);
            EXPECT_EQ(split.fault, "") << c.name << " cut at " << cut;
            EXPECT_EQ(split.events, c.events) << c.name << " cut at " << cut;
            EXPECT_EQ(split.how, c.how) << c.name << " cut at " << cut;
        }
        // Cuts at 1 to size - 1 make each byte a piece of its own, so a 7-byte frame takes seven
        // calls, with the unread bytes growing until it is whole.
        std::vector<size_t> every;
        for (size_t at = 1; at < c.stream.size(); ++at)
            every.push_back(at);
        const outcome bytewise = feed(c.stream, every, c.message_max);
        EXPECT_EQ(bytewise.events, c.events) << c.name << " byte by byte";
        EXPECT_EQ(bytewise.how, c.how) << c.name << " byte by byte";
    }
}

TEST(WsClientFrameReader, AnswersEachPingWithAFreshKeyAndSaysWhatAFrameNeeds) {
    ws_client_reader r;
    r.key_state = 12345;
    recorder sink;
    // Two pings of 3 bytes each, then the first 10 bytes of a frame with a 4-byte header and 300
    // bytes of payload.
    std::string s = frame(0x89, "a") + frame(0x89, "a") + frame(0x82, std::string(300, 'z')).substr(0, 10);
    ws_client_read got = ws_client_read_frames(r, reinterpret_cast<uint8_t*>(s.data()), s.size(), sink);
    EXPECT_EQ(got.end, end::none);
    // Just the two pings, 3 + 3; the unfinished frame stays with the caller.
    EXPECT_EQ(got.used, 6u);
    // Counted from the start of the unread frame, not from what is still missing: 4 + 300,
    // although 10 of these bytes are already there.
    EXPECT_EQ(got.need, 304u) << "header and payload of the frame not yet whole";
    ASSERT_EQ(sink.keys.size(), 2u);
    // The two pings are identical, so only the key can tell their answers apart on the wire.
    EXPECT_NE(sink.keys[0], sink.keys[1]);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"pong:a", "pong:a"}));

    // The close takes 4 bytes, two of header and two of code, and the ping behind it must stay
    // unread.
    std::string c = frame(0x88, "\x03\xe8") + frame(0x89, "late");
    got = ws_client_read_frames(r, reinterpret_cast<uint8_t*>(c.data()), c.size(), sink);
    EXPECT_EQ(got.end, end::closed);
    EXPECT_EQ(got.used, 4u);
    // The closed state belongs to the reader, not to the input: a later call that starts with a
    // valid ping still uses nothing.
    got = ws_client_read_frames(r, reinterpret_cast<uint8_t*>(c.data()) + 4, c.size() - 4, sink);
    EXPECT_EQ(got.end, end::closed) << "nothing is read after the close";
    EXPECT_EQ(got.used, 0u);
    // Two pongs and one close; the late ping got no answer.
    EXPECT_EQ(sink.events.size(), 3u);

    // Clears the closed state, without which the next call would again report closed and read
    // nothing.
    r.restart();
    std::string m = frame(0x81, "again");
    got = ws_client_read_frames(r, reinterpret_cast<uint8_t*>(m.data()), m.size(), sink);
    EXPECT_EQ(got.end, end::none);
    EXPECT_EQ(sink.events.back(), "m:again");
}

}  // namespace
