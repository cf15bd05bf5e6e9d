// Fuzzes the client's reading of a server's frames the way the bridge's
// link drives it: the unread bytes kept in front of each next receive.
//
// Input: 3 set-up bytes, then the bytes a server sends.
//   [0] the longest message taken, 1 + 4 * value bytes
//   [1], [2] seed of the receive sizes
//
// Properties: how the stream is cut into receives changes nothing (the
// messages, the answers and their order, how it ends); `used` and `need`
// stay inside what was given; no message is longer than the bound; every
// answer is a whole masked client frame, a pong or, last of all and only
// when the reader says so, a close.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "ws/ws_client_frame.h"
#include "ws/ws_client_frame_reader.h"

namespace {

struct recorder : ws_client_frame_sink {
    size_t message_max = 0;
    std::vector<std::string> events;
    bool closed = false;

    void message(const uint8_t* data, size_t n) override {
        FUZZ_CHECK(n <= message_max, "a message longer than the bound");
        FUZZ_CHECK(!closed, "a message after the close");
        events.push_back("m" + std::string(reinterpret_cast<const char*>(data), n));
    }
    void reply(const uint8_t* f, size_t n) override {
        ws_client_header h;
        FUZZ_CHECK(ws_client_read_header(f, n, h) == WS_CLIENT_HEADER_DONE && h.fin && h.masked &&
                       h.header_len + h.payload_len == n && (h.opcode == 10 || h.opcode == 8),
                   "an answer that is no masked pong or close");
        FUZZ_CHECK(!closed, "an answer after the close");
        closed = h.opcode == 8;
        std::string payload(reinterpret_cast<const char*>(f) + h.header_len, n - h.header_len);
        ws_client_mask(reinterpret_cast<uint8_t*>(payload.data()), payload.size(), h.key);
        events.push_back((closed ? "c" : "p") + payload);
    }
};

struct outcome {
    std::vector<std::string> events;
    ws_client_read_end end = ws_client_read_end::none;
    uint64_t payload_len = 0;
};

outcome feed(const std::string& stream, size_t message_max, uint32_t seed) {
    ws_client_reader r;
    r.message_max = message_max;
    r.key_state = 0x2545f491;
    recorder sink;
    sink.message_max = message_max;
    outcome o;
    std::string buf;
    uint32_t x = seed * 2654435761u + 1;
    for (size_t at = 0; at < stream.size() || at == 0;) {
        size_t n = stream.size() - at;
        if (seed != 0) {
            x = x * 1103515245u + 12345u;
            n = std::min<size_t>(n, 1 + (x >> 8) % 64);
        }
        buf += stream.substr(at, n);
        at += n;
        const ws_client_read got = ws_client_read_frames(r, reinterpret_cast<uint8_t*>(buf.data()), buf.size(), sink);
        FUZZ_CHECK(got.used <= buf.size(), "used past the input");
        FUZZ_CHECK(got.need == 0 || got.need > buf.size() - got.used, "need for a frame that is whole");
        FUZZ_CHECK((got.end == ws_client_read_end::closed) == sink.closed, "close answered but not reported, or not");
        o.end = got.end;
        o.payload_len = got.payload_len;
        if (got.end != ws_client_read_end::none || stream.empty())
            break;
        buf.erase(0, got.used);
    }
    o.events = sink.events;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const size_t message_max = 1 + 4u * data[0];
    const uint32_t seed = (uint32_t{data[1]} << 8 | data[2]) | 1;
    const std::string stream(reinterpret_cast<const char*>(data) + 3, size - 3);
    const outcome whole = feed(stream, message_max, 0);
    const outcome cut = feed(stream, message_max, seed);
    FUZZ_CHECK(whole.events == cut.events, "receive cuts changed the messages or the answers");
    FUZZ_CHECK(whole.end == cut.end && whole.payload_len == cut.payload_len, "receive cuts changed how it ends");
    return 0;
}
