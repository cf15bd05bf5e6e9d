// The hand-off between a relaying reader and a receiving slot's writer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "slots/task.h"

namespace {

struct slot_fixture {
    G_TASK slot;
    std::vector<uint8_t> area;
    int peer = -1;  // the far end of the slot's connection

    explicit slot_fixture(uint32_t max = 64) : area(2 * max) {
        slot.write = 1;
        slot.size_send_max = max;
        slot.p_send_base = slot.p_send_next = area.data();
        connect_new_peer();
        slot.joined = 1;
    }
    ~slot_fixture() {
        slot.ws.tls.close();
        if (peer >= 0)
            ::close(peer);
    }
    void connect_new_peer() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        if (peer >= 0)
            ::close(peer);
        peer = sv[1];
        slot.ws.tls.attach(sv[0]);
    }
    // What a writer does after its send: the lock goes back.
    void writer_done() { event_set(slot.ev_send_done); }
};

std::string read_some(int fd) {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(SendPacket, AlternatesBetweenTheTwoSendBuffers) {
    slot_fixture f;
    const uint8_t msg[] = "abc";
    std::vector<uint8_t*> starts;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send_packet(f.slot, msg, 3));
        starts.push_back(f.slot.p_send);
        EXPECT_EQ(f.slot.size_send.load(), 3u);
        f.writer_done();
    }
    EXPECT_EQ(starts[0], f.area.data());
    EXPECT_EQ(starts[1], f.area.data() + 64);
    EXPECT_EQ(starts[2], f.area.data());
}

TEST(SendPacket, NothingToHandOverGivesTheLockBack) {
    slot_fixture f;
    const uint8_t msg[] = "abc";
    EXPECT_FALSE(send_packet(f.slot, msg, 0));  // empty message
    f.slot.joined = 0;
    EXPECT_FALSE(send_packet(f.slot, msg, 3));  // left the hub
    f.slot.joined = 1;
    f.slot.ws.tls.close();
    EXPECT_FALSE(send_packet(f.slot, msg, 3));  // connection gone
    // The lock is free: a fourth call does not block.
    f.connect_new_peer();
    EXPECT_TRUE(send_packet(f.slot, msg, 3));
}

TEST(SendPacket, WithoutAWriterNeverBlocksAndHandsNothingOver) {
    slot_fixture f;
    f.slot.write = 0;
    const uint8_t msg[] = "abc";
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(send_packet(f.slot, msg, 3));
}

TEST(SendPacket, FailureIsReportedUntilTheNextConnection) {
    slot_fixture f;
    const uint8_t msg[] = "abc";
    ASSERT_TRUE(send_packet(f.slot, msg, 3));
    // The writer's send failed for this connection.
    f.slot.send_error = SOCK_ENOTSOCK;
    f.slot.send_result = -1;
    f.writer_done();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(send_packet(f.slot, msg, 3));
    EXPECT_FALSE(send_packet(f.slot, msg, 3));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("!! send_packet() !! work_w()"), 0u);
    EXPECT_NE(out.find("!! send_packet()", 10), std::string::npos);

    // A reset peer is not printed.
    f.slot.send_error = SOCK_ECONNRESET;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(send_packet(f.slot, msg, 3));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The failure belongs to the old connection: the next one is served.
    f.connect_new_peer();
    EXPECT_TRUE(send_packet(f.slot, msg, 3));
}

TEST(WorkW, HandOffOfAnEndedConnectionNeverReachesTheNextOne) {
    slot_fixture f;
    std::thread writer([&] { work_w(f.slot); });

    const uint8_t first[] = "first";
    ASSERT_TRUE(send_packet(f.slot, first, 5));
    // The writer sends it to the first peer.
    for (int i = 0; i < 200 && f.slot.send_result.load() != 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int old_peer = dup(f.peer);
    EXPECT_EQ(read_some(old_peer), "first");

    // A hand-off made for connection 1 waits while the connection ends and
    // the slot takes connection 2 (the writer is held off by the lock).
    event_wait(f.slot.ev_send_done);
    const uint8_t stale[] = "stale";
    std::memcpy(f.slot.p_send_next, stale, 5);
    f.slot.p_send = f.slot.p_send_next;
    f.slot.size_send = 5;
    f.slot.send_conn = f.slot.ws.tls.current_id();
    f.slot.ws.tls.close();
    f.connect_new_peer();
    event_set(f.slot.ev_send_ready);

    for (int i = 0; i < 200 && !f.slot.ev_send_done.signalled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_some(f.peer), "");
    EXPECT_EQ(f.slot.send_result.load(), 0);  // dropped, not a failure

    // The new connection gets what is handed off for it.
    const uint8_t fresh[] = "fresh";
    ASSERT_TRUE(send_packet(f.slot, fresh, 5));
    for (int i = 0; i < 200 && read_some(f.peer).empty(); ++i) {
        if (i == 0)
            continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    event_close(f.slot.ev_send_ready);
    writer.join();
    ::close(old_peer);
}

namespace {

// Reads the frames a WebSocket receiver got until `want` bytes arrived.
std::string read_bytes(int fd, size_t want) {
    std::string got;
    for (int i = 0; i < 400 && got.size() < want; ++i) {
        got += read_some(fd);
        if (got.size() < want)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
}

// Splits unmasked server frames with short (7-bit) lengths.
std::vector<std::pair<uint8_t, std::string>> short_frames(const std::string& wire) {
    std::vector<std::pair<uint8_t, std::string>> out;
    size_t at = 0;
    while (at + 2 <= wire.size()) {
        const size_t n = static_cast<uint8_t>(wire[at + 1]);
        out.emplace_back(static_cast<uint8_t>(wire[at]), wire.substr(at + 2, n));
        at += 2 + n;
    }
    return out;
}

}  // namespace

// A message that fits a send buffer with the header it needs goes out as
// one frame; a longer one as frames cut at character boundaries, all text.
TEST(SendPacket, WebSocketReceiverGetsOneFrameForWhatFitsAndWholeCharactersOtherwise) {
    struct row {
        const char* name;
        std::string msg;
        std::vector<size_t> frame_sizes;
    } rows[] = {
        {"exactly fits: 62 bytes in 64", std::string(62, 'x'), {62}},
        {"one byte more", std::string(63, 'y'), {62, 1}},
        {"two-byte characters, the limit inside one",
         "a" +
             [] {
                 std::string t;
                 for (int i = 0; i < 40; ++i)
                     t += "\xC3\xA9";
                 return t;
             }(),
         {61, 20}},
        {"three-byte characters",
         [] {
             std::string t;
             for (int i = 0; i < 30; ++i)
                 t += "\xE2\x82\xAC";
             return t;
         }(),
         {60, 30}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        slot_fixture f(64);
        f.slot.ws.version = 13;
        f.slot.ws.ws_on = 1;
        std::thread writer([&] { work_w(f.slot); });
        EXPECT_TRUE(
            send_packet(f.slot, reinterpret_cast<const uint8_t*>(r.msg.data()), static_cast<uint32_t>(r.msg.size())));
        const std::string got = read_bytes(f.peer, r.msg.size() + 2 * r.frame_sizes.size());
        const auto frames = short_frames(got);
        std::string joined;
        std::vector<size_t> sizes;
        for (const auto& fr : frames) {
            EXPECT_EQ(fr.first, 0x81) << "every piece is a text frame";
            sizes.push_back(fr.second.size());
            joined += fr.second;
        }
        EXPECT_EQ(sizes, r.frame_sizes);
        EXPECT_EQ(joined, r.msg);
        event_close(f.slot.ev_send_ready);
        writer.join();
    }
}

// Pongs and the close frame go through the slot's own writer in order with
// the messages relayed to it; after the close nothing more is sent, and a
// second close is refused.
TEST(SendPacket, PongAndCloseAreOrderedWithMessagesAndCloseIsLast) {
    slot_fixture f(64);
    f.slot.ws.version = 13;
    f.slot.ws.ws_on = 1;
    std::thread writer([&] { work_w(f.slot); });
    const uint8_t hi[] = {'h', 'i'};
    const uint8_t ping[] = {'a', 'b', 'c'};
    EXPECT_TRUE(send_packet(f.slot, hi, 2));
    EXPECT_TRUE(send_pong(f.slot, ping, 3));
    EXPECT_TRUE(send_ws_close(f.slot, 1001));
    wait_send_done(f.slot);
    EXPECT_FALSE(send_packet(f.slot, hi, 2)) << "a message after the close";
    EXPECT_FALSE(send_pong(f.slot, ping, 3)) << "a pong after the close";
    EXPECT_FALSE(send_ws_close(f.slot, 1000)) << "a second close";
    const std::string want = std::string("\x81\x02hi") + "\x8A\x03" + "abc" + "\x88\x02\x03\xE9";
    EXPECT_EQ(read_bytes(f.peer, want.size()), want);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_some(f.peer), "");

    // The next connection's handshake clears the mark; a draft-76 peer gets
    // its closing bytes; a raw peer gets no close at all.
    f.connect_new_peer();
    f.slot.ws.close_sent = 0;
    f.slot.ws.version = 8;
    EXPECT_TRUE(send_ws_close(f.slot, 1000));
    EXPECT_EQ(read_bytes(f.peer, 2), std::string("\xFF\x00", 2));
    f.connect_new_peer();
    f.slot.ws.ws_on = 0;
    EXPECT_FALSE(send_ws_close(f.slot, 1000));
    EXPECT_FALSE(send_pong(f.slot, ping, 3));

    event_close(f.slot.ev_send_ready);
    writer.join();
}
