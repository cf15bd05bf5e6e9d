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

}  // namespace

TEST(RelayBatch, OneReceiveLeavesInOneSendPerReceiverWhole) {
    auto tasks = std::make_unique<G_TASK[]>(3);
    std::vector<uint8_t> pool(3 * 3 * L);
    g_hub.tasks = tasks.get();
    g_hub.connections = 3;
    g_hub.packet_length_r = L;
    int peer[3];
    for (uint32_t i = 0; i < 3; ++i) {
        G_TASK& t = tasks[i];
        t.index = i;
        t.write = 1;
        t.running = 1;
        t.pRAM = pool.data() + i * 3 * L;
        t.p_send_base = t.p_send_next = t.pRAM + L;
        t.size_send_max = L;
        int sv[2];
        // The receivers keep the bounds of every send.
        ASSERT_EQ(socketpair(AF_UNIX, i == 0 ? SOCK_STREAM : SOCK_SEQPACKET, 0, sv), 0);
        peer[i] = sv[1];
        t.ws.tls.attach(sv[0]);
        t.connected = 1;
        t.joined = 1;
    }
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
