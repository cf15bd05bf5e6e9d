// Fuzzes the frame decoder the way the relay drives it, and the encoder on
// every message decoded.
//
// Input: 4 set-up bytes, then the bytes a peer sends.
//   [0] bit 0: the sender speaks draft-76; bit 1: the receiver does;
//       bits 2-3: where the encoder finds the message; bits 4-5: spare room;
//       bit 6: the peer's bytes are instead the payload of one text
//       message, sent as fragments of 1 to 16 bytes
//   [1] receive buffer size, 16 + 16 * value bytes
//   [2], [3] seed of the receive sizes
//
// Properties: the decoder keeps its contract at every step (the relay
// loop's own frame step, ws_step_frames, run with its assertions on);
// cutting the stream into other receives changes nothing but how far a
// small buffer gets (messages, pings answered, how it ends); every message
// survives encoding and decoding; pongs and close replies read back as what
// they answer; nothing goes out as a text frame unless it is valid UTF-8.
// A fragmented text message is relayed whole when it is UTF-8, and
// otherwise fails the connection with 1007 at the very fragment that makes
// it invalid (or at its last one when it ends inside a character).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/utf8_reference.h"
#include "tests/support/ws_step_feeder.h"
#include "tests/support/ws_test_frames.h"
#include "ws/ws_control.h"
#include "ws/ws_frame.h"

namespace {

struct block : ws_block {
    explicit block(bool draft76) {
        version = draft76 ? 8 : 13;
        ws_on = 1;
    }
};

std::vector<uint32_t> receive_sizes(uint32_t seed, uint32_t cap) {
    std::vector<uint32_t> sizes;
    uint32_t x = seed * 2654435761u + 1;
    for (int i = 0; i < 32; ++i) {
        x = x * 1103515245u + 12345u;
        const uint32_t r = x >> 8;
        sizes.push_back(1 + ((r & 1) ? (r >> 1) % 8 : (r >> 1) % cap));
    }
    return sizes;
}

bool is_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() > b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// Frames `msg` for one receiver and reads the frame back.
void round_trip(block& receiver, const std::string& msg, uint8_t placement, uint8_t spare) {
    const uint32_t n = static_cast<uint32_t>(msg.size());
    const bool rfc = receiver.version >= 13;
    const uint32_t in_place = placement == 0 ? 0 : 9 + placement * 3;  // 0, 12, 15, 18
    const uint32_t q = (in_place >= 10 && in_place <= 16) ? in_place : (rfc ? ws_header_size(n) : 1);
    const int32_t extra[4] = {-1, 0, 1, 16};
    const int64_t cap64 = int64_t{q} + n + (rfc ? 0 : 1) + extra[spare & 3];
    const uint32_t cap = cap64 < 1 ? 1 : static_cast<uint32_t>(cap64);
    const uint32_t alloc = std::max<uint32_t>(cap, in_place + n);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[alloc]);
    std::memset(buf.get(), 0xEE, alloc);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(msg.data());
    if (in_place != 0) {
        std::memcpy(buf.get() + in_place, msg.data(), n);
        src = buf.get() + in_place;
    }
    const uint32_t opcode_before = receiver.opcode;
    uint32_t len = n;
    uint8_t* f = ws_encrypt(receiver, buf.get(), src, cap, &len);
    const bool fits = n != 0 && uint64_t{cap} >= uint64_t{q} + n + (rfc ? 0 : 1);
    FUZZ_CHECK((f != nullptr) == fits, "encoder refused a message that fits, or took one that does not");
    if (f == nullptr) {
        FUZZ_CHECK(len == n, "refusal changed the length");
        return;
    }
    FUZZ_CHECK(f >= buf.get() && f + len <= buf.get() + cap, "frame outside the send buffer");

    if (rfc) {
        const uint8_t op = f[0] & 0x0F;
        FUZZ_CHECK(f[0] == (0x80 | op) && (op == 1 || op == 2), "bad first byte");
        if (op == 1)
            FUZZ_CHECK(utf8_ref_check(f + (len - n), n) == utf8_ref::valid, "text frame that is not valid UTF-8");
        if (opcode_before == 2)
            FUZZ_CHECK(op == 2, "binary receiver got a text frame");
    }

    // The receiver's decoder must read back the message.
    block peer(!rfc);
    std::unique_ptr<uint8_t[]> wire(new uint8_t[len + 1]);
    std::memcpy(wire.get(), f, len);
    uint8_t* payload = nullptr;
    const int32_t m = ws_decrypt(peer, wire.get(), len, &payload);
    if (!rfc && std::memchr(msg.data(), 0xFF, n) != nullptr)
        return;  // a draft-76 message cannot carry 0xFF
    FUZZ_CHECK(m == static_cast<int32_t>(n) && !peer.incomplete && peer.frame_fin == 1, "frame does not decode");
    FUZZ_CHECK(std::memcmp(payload, msg.data(), n) == 0, "payload changed on its way");
}

// The hub's answers read back as what they answer: a pong with the ping's
// payload, a close with the reply code.
void replies_round_trip(const ws_step_feeder& s, bool draft76) {
    uint8_t out[WS_CONTROL_FRAME_MAX + 1];
    for (const std::string& p : s.pongs) {
        const uint32_t n = static_cast<uint32_t>(p.size());
        const uint32_t len =
            ws_pong_frame(draft76 ? 8 : 13, reinterpret_cast<const uint8_t*>(p.data()), n, out, WS_CONTROL_FRAME_MAX);
        if (draft76) {
            FUZZ_CHECK(len == 0, "a draft-76 pong");
            continue;
        }
        block peer(false);
        uint8_t* payload = nullptr;
        FUZZ_CHECK(len == 2 + n && ws_decrypt(peer, out, len, &payload) == static_cast<int32_t>(n) &&
                       peer.frame_op == WS_OP_PONG && std::memcmp(payload, p.data(), n) == 0,
                   "pong does not carry the ping's payload");
    }
    if (s.ended() && s.ended_code() == ws_step_feeder::END_PEER_CLOSE && !draft76) {
        const uint16_t code = s.reply_code();
        FUZZ_CHECK(ws_close_code_valid(code), "reply with a code no peer may send");
        const uint32_t len = ws_close_frame(13, code, out, sizeof(out));
        block peer(false);
        uint8_t* payload = nullptr;
        FUZZ_CHECK(len == 4 && ws_decrypt(peer, out, len, &payload) == 2 && peer.frame_op == WS_OP_CLOSE &&
                       ws_close_reply_code(payload, 2) == code,
                   "close reply does not read back");
    }
}

// Sends `payload` as one text message in fragments and checks when, and
// how, the frame step judges its UTF-8 against the reference.
void fragmented_text(const std::string& payload, uint32_t seed) {
    // The reference judges text going out, where a zero byte is never
    // text; coming in, U+0000 is a character like any other.
    std::string judged = payload;
    std::replace(judged.begin(), judged.end(), '\0', '\1');
    const std::vector<uint32_t> pieces = receive_sizes(seed, 16);
    const uint32_t cap = 2 * static_cast<uint32_t>(payload.size()) + 64;
    block ws(false);
    ws_step_feeder step(ws, cap);
    size_t at = 0;
    for (size_t j = 0; at < payload.size() || j == 0; ++j) {
        const size_t n = std::min<size_t>(pieces[j % pieces.size()] % 16 + 1, payload.size() - at);
        const bool last = at + n == payload.size();
        step.feed(
            client_frame(static_cast<uint8_t>((j == 0 ? WS_OP_TEXT : 0) | (last ? 0x80 : 0)), payload.substr(at, n)),
            receive_sizes(seed + static_cast<uint32_t>(j), 8));
        at += n;
        FUZZ_CHECK(step.violation().empty(), step.violation().c_str());
        const utf8_ref r = utf8_ref_check(reinterpret_cast<const uint8_t*>(judged.data()), at);
        if (r == utf8_ref::invalid || (last && r == utf8_ref::cut_at_end)) {
            FUZZ_CHECK(step.ended() && step.ended_code() == ws_step_feeder::END_BAD_UTF8 && step.messages.empty(),
                       "text that is not UTF-8 not failed at the fragment that shows it");
            return;
        }
        FUZZ_CHECK(!step.ended(), "text failed while it could still be UTF-8");
    }
    FUZZ_CHECK(step.messages.size() == 1 && step.messages[0] == payload, "valid text not relayed whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    const bool sender_draft76 = data[0] & 1;
    const bool receiver_draft76 = data[0] & 2;
    const uint8_t placement = (data[0] >> 2) & 3;
    const uint8_t spare = (data[0] >> 4) & 3;
    const uint32_t cap = 16 + 16u * data[1];
    const std::string stream(reinterpret_cast<const char*>(data) + 4, size - 4);
    if (data[0] & 0x40) {
        fragmented_text(stream, uint32_t{data[2]} << 8 | data[3]);
        return 0;
    }

    block small(sender_draft76);
    ws_step_feeder cut(small, cap);
    cut.feed(stream, receive_sizes(uint32_t{data[2]} << 8 | data[3], cap));
    FUZZ_CHECK(cut.violation().empty(), cut.violation().c_str());

    block large(sender_draft76);
    const uint32_t big = std::max<uint32_t>(static_cast<uint32_t>(stream.size()) + 16, 16 + 16 * 256);
    ws_step_feeder whole(large, big);
    whole.feed(stream, {big});
    FUZZ_CHECK(whole.violation().empty(), whole.violation().c_str());

    FUZZ_CHECK(is_prefix(cut.messages, whole.messages), "receive cuts changed the messages");
    FUZZ_CHECK(is_prefix(cut.pongs, whole.pongs), "receive cuts changed the pings answered");
    if (!cut.ended()) {
        FUZZ_CHECK(!whole.ended() && cut.messages == whole.messages && cut.pongs == whole.pongs,
                   "receive cuts lost a message or a ping");
        FUZZ_CHECK(cut.carried() == whole.carried(), "receive cuts changed what is kept");
    } else if (cut.ended_code() != ws_step_feeder::END_TOO_LARGE) {
        // Only running out of the small buffer may end the cut stream
        // differently.
        FUZZ_CHECK(whole.ended() && whole.ended_code() == cut.ended_code() && cut.messages == whole.messages &&
                       cut.pongs == whole.pongs && cut.reply_code() == whole.reply_code(),
                   "receive cuts changed how the connection ends");
    }
    replies_round_trip(whole, sender_draft76);

    block receiver(receiver_draft76);
    size_t k = 0;
    for (const std::string& msg : whole.messages) {
        if (++k > 64)
            break;
        round_trip(receiver, msg, placement, static_cast<uint8_t>(spare + k));
    }
    return 0;
}
