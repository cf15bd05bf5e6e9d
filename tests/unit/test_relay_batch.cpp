// The relaying reader hands everything one receive yields to each receiver
// together: one send per receiver per receive while the receiver's writer
// is idle, the messages in order and whole even where the frame decoder
// moves fragments over the bytes of messages already taken out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "slots/hub.h"
#include "slots/task.h"
#include "slots/task_relay.h"
#include "tests/support/ws_test_frames.h"

namespace {

constexpr uint32_t L = 4096;

// Every packet waiting at a SOCK_SEQPACKET end (one per send), bounded in time.
std::vector<std::string> packets(int fd, size_t want) {
    std::vector<std::string> out;
    char buf[L];
    for (int i = 0; i < 1000 && out.size() < want; ++i) {
        const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            out.emplace_back(buf, static_cast<size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
}

// Seats slot i of the hub's table on one end of a new socketpair of `type`
// with its buffers in `pool`, joined; returns the other end, the peer.
int seat(G_TASK* tasks, uint32_t i, std::vector<uint8_t>& pool, int type) {
    G_TASK& t = tasks[i];
    t.index = i;
    t.write = 1;
    t.running = 1;
    t.pRAM = pool.data() + i * 3 * L;
    t.p_send_base = t.p_send_next = t.pRAM + L;
    t.size_send_max = L;
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, type, 0, sv), 0);
    t.ws.tls.attach(sv[0]);
    t.connected = 1;
    t.joined = 1;
    return sv[1];
}

}  // namespace

TEST(RelayBatch, OneReceiveLeavesInOneSendPerReceiverWhole) {
    auto tasks = std::make_unique<G_TASK[]>(3);
    std::vector<uint8_t> pool(3 * 3 * L);
    g_hub.tasks = tasks.get();
    g_hub.connections = 3;
    g_hub.packet_length_r = L;
    int peer[3];
    // The receivers keep the bounds of every send.
    for (uint32_t i = 0; i < 3; ++i)
        peer[i] = seat(tasks.get(), i, pool, i == 0 ? SOCK_STREAM : SOCK_SEQPACKET);
    // Slot 0 a WebSocket sender, slot 1 a WebSocket receiver, slot 2 raw.
    for (uint32_t i : {0u, 1u}) {
        tasks[i].ws.version = 13;
        tasks[i].ws.ws_on = 1;
    }

    // One write, so the reader's first receive holds all of it: a whole
    // message, then a message in two fragments whose first fragment is moved
    // over the whole message's bytes, then ten small messages, then a close.
    const std::string frag(40, 'f');
    std::string burst = client_frame(0x81, "whole") + client_frame(0x01, frag) + client_frame(0x80, "end");
    std::string after;
    for (int i = 0; i < 10; ++i) {
        const std::string m = "m" + std::to_string(i);
        burst += client_frame(0x82, m);
        after += "\x82\x02" + m;  // binary as it was sent
    }
    burst += client_frame(0x88, std::string("\x03\xE8", 2));
    ASSERT_EQ(::write(peer[0], burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));

    std::vector<std::thread> writers;
    for (uint32_t i = 0; i < 3; ++i)
        writers.emplace_back([&tasks, i] { work_w(tasks[i]); });
    work_r(tasks[0]);

    // The whole message leaves before the fragment moves; everything after
    // it, up to the close, in one send.
    const std::vector<std::string> ws = packets(peer[1], 2);
    const std::vector<std::string> want_ws = {"\x81\x05whole", "\x81\x2b" + frag + "end" + after};
    EXPECT_EQ(ws, want_ws);
    std::string raw;
    for (const std::string& p : packets(peer[2], 2))
        raw += p;
    std::string want_raw = "whole" + frag + "end";
    for (int i = 0; i < 10; ++i)
        want_raw += "m" + std::to_string(i);
    EXPECT_EQ(raw, want_raw);

    for (int fd : peer)
        ::close(fd);
    for (uint32_t i = 0; i < 3; ++i) {
        tasks[i].joined = 0;
        event_close(tasks[i].ev_send_ready);
    }
    for (std::thread& w : writers)
        w.join();
    g_hub = hub_published{};
}

namespace {

// Four slots on socketpairs, each with its reader and writer running: 0 an
// RFC 6455 peer, 1 a raw peer, 2 a draft-76 peer, 3 the RFC 6455 receiver
// whose bytes the test reads.
struct relay_room {
    static constexpr uint32_t N = 4;
    std::unique_ptr<G_TASK[]> tasks = std::make_unique<G_TASK[]>(N);
    std::vector<uint8_t> pool = std::vector<uint8_t>(N * 3 * L);
    int peer[N];
    std::vector<std::thread> threads;

    relay_room() {
        g_hub.tasks = tasks.get();
        g_hub.connections = N;
        g_hub.packet_length_r = L;
        for (uint32_t i = 0; i < N; ++i) {
            G_TASK& t = tasks[i];
            peer[i] = seat(tasks.get(), i, pool, SOCK_STREAM);
            if (i != 1) {
                t.ws.version = i == 2 ? WS_VERSION_DRAFT76 : WS_VERSION_RFC6455;
                t.ws.ws_on = 1;
            }
        }
        for (uint32_t i = 0; i < N; ++i) {
            G_TASK& t = tasks[i];
            threads.emplace_back([&t] { work_w(t); });
            if (i != 3)
                threads.emplace_back([&t] { work_r(t); });
        }
    }
    ~relay_room() {
        for (uint32_t i = 0; i < N; ++i) {
            tasks[i].joined = 0;
            ::close(peer[i]);
        }
        // Readers end with their peers; writers with their events.
        for (uint32_t i = 0; i < N; ++i)
            event_close(tasks[i].ev_send_ready);
        for (std::thread& t : threads)
            t.join();
        g_hub = hub_published{};
    }
    // What the receiver got, once `want` bytes arrived or time ran out.
    std::string received(size_t want) {
        std::string got;
        char buf[L];
        for (int i = 0; i < 1000 && got.size() < want; ++i) {
            const ssize_t n = recv(peer[3], buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return got;
    }
};

constexpr int WS = 0, RAW = 1, D76 = 2;

std::string bin(const char* s, size_t n) {
    return std::string(s, n);
}

}  // namespace

// The opcode each message reaches an RFC 6455 receiver with, through the
// relay: a WebSocket peer's message keeps its own, empty or not, U+0000 or
// not; raw bytes are text while the stream is UTF-8 without a zero byte and
// binary for good after; only raw bytes move that latch; a draft-76
// message is text when it is UTF-8 on its own. Each step waits for its
// frame, so the steps of different senders keep their order.
TEST(RelayBatch, EveryMessageReachesWebSocketReceiversWithItsOpcode) {
    struct step {
        int from;
        std::string sent;  // the bytes the sender's peer writes
        std::string want;  // the frame the receiver gets
    };
    struct row {
        const char* name;
        std::vector<step> steps;
    } rows[] = {
        {"WebSocket text, binary and empty messages of both kinds",
         {{WS, client_frame(0x81, "hello"), "\x81\x05hello"},
          {WS, client_frame(0x82, "hello"), "\x82\x05hello"},
          {WS, client_frame(0x81, ""), bin("\x81\x00", 2)},
          {WS, client_frame(0x82, ""), bin("\x82\x00", 2)},
          {WS, client_frame(0x81, bin("\0", 1)), bin("\x81\x01\0", 3)},
          {WS, client_frame(0x81, "hi"), "\x81\x02hi"}}},
        {"text with U+0000 leaves the receiver's raw text as text",
         {{WS, client_frame(0x81, bin("{\"t\":\"a\0b\"}", 11)), bin("\x81\x0b{\"t\":\"a\0b\"}", 13)},
          {RAW, "plain", "\x81\x05plain"}}},
        {"fragmented messages arrive whole with the first fragment's kind",
         {{WS, client_frame(0x01, bin("a\0", 2)) + client_frame(0x80, "b"),
           bin("\x81\x03"
               "a\0b",
               5)},
          {WS, client_frame(0x02, "he") + client_frame(0x00, "l") + client_frame(0x80, "lo"), "\x82\x05hello"}}},
        {"a zero byte from a raw peer latches the receiver binary for raw bytes only",
         {{RAW, "text", "\x81\x04text"},
          {RAW, bin("a\0b", 3),
           bin("\x82\x03"
               "a\0b",
               5)},
          {RAW, "text", "\x82\x04text"},
          {WS, client_frame(0x81, "ws"), "\x81\x02ws"}}},
        {"a lone zero byte from a raw peer is binary without the latch",
         {{RAW, bin("\0", 1), bin("\x82\x01\0", 3)}, {RAW, "text", "\x81\x04text"}}},
        {"draft-76 messages: text when UTF-8, else binary, and no latch",
         {{D76, draft76_frame("hi"), "\x81\x02hi"},
          {D76, draft76_frame(bin("a\0b", 3)),
           bin("\x81\x03"
               "a\0b",
               5)},
          {D76, draft76_frame("\xC3("), "\x82\x02\xC3("},
          {RAW, "text", "\x81\x04text"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        relay_room room;
        for (const step& s : r.steps) {
            SCOPED_TRACE(s.want);
            ASSERT_EQ(::write(room.peer[s.from], s.sent.data(), s.sent.size()), static_cast<ssize_t>(s.sent.size()));
            EXPECT_EQ(room.received(s.want.size()), s.want);
        }
    }
}
