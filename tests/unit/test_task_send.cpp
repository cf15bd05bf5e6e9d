// The hand-off between a relaying reader and a receiving slot's writer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
    std::thread writer;

    explicit slot_fixture(uint32_t max = 64) : area(2 * max) {
        slot.write = 1;
        slot.size_send_max = max;
        slot.p_send_base = slot.p_send_next = area.data();
        connect_new_peer();
        slot.joined = 1;
    }
    ~slot_fixture() {
        stop_writer();
        slot.ws.tls.close();
        if (peer >= 0)
            ::close(peer);
    }
    // `small`: both socket buffers at their smallest, so that a send of a
    // few KiB without waiting is only partly taken.
    // `packets`: a socket that keeps the bounds of every send, so the
    // peer sees how many sends made its bytes.
    void connect_new_peer(bool small = false, bool packets = false) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, packets ? SOCK_SEQPACKET : SOCK_STREAM, 0, sv), 0);
        if (small) {
            int one = 1;
            setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &one, sizeof(one));
            setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &one, sizeof(one));
        }
        if (peer >= 0)
            ::close(peer);
        peer = sv[1];
        // As the accept loop does, the previous connection is ended first.
        slot.ws.tls.close();
        slot.ws.tls.attach(sv[0]);
    }
    void start_writer() {
        writer = std::thread([this] { work_w(slot); });
    }
    void stop_writer() {
        if (writer.joinable()) {
            event_close(slot.ev_send_ready);
            writer.join();
        }
    }
    // Reads the slot's state under its send lock.
    template <class F>
    auto locked(F f) {
        event_wait(slot.ev_send_done);
        auto r = f(slot);
        event_set(slot.ev_send_done);
        return r;
    }
};

std::string read_some(int fd) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Reads until `want` bytes arrived (bounded in time).
std::string read_bytes(int fd, size_t want) {
    std::string got;
    for (int i = 0; i < 2000 && got.size() < want; ++i) {
        std::string more = read_some(fd);
        got += more;
        if (more.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

std::string text_of(size_t n, char c) {
    return std::string(n, c);
}

const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

}  // namespace

// The hand-off's states, one step after the other on one receiver whose
// socket buffers are tiny: idle -> sent at once; partly taken -> the rest to
// the writer; writer busy -> collected; collecting buffer full -> the
// relaying thread waits; the writer sends it all, in order and whole.
TEST(SendPacket, StateMachineOfTheHandOff) {
    const uint32_t max = 16384;
    slot_fixture f(max);
    f.connect_new_peer(true);

    // Idle: a small message goes out at once and the writer is not woken.
    const std::string first = "first";
    ASSERT_TRUE(send_packet(f.slot, bytes(first), 5));
    EXPECT_FALSE(f.slot.ev_send_ready.signalled());
    EXPECT_EQ(f.locked([](G_TASK& s) { return uint32_t{s.send_busy} + s.size_next; }), 0u);
    EXPECT_EQ(read_bytes(f.peer, 5), first);

    // Partly taken: the socket takes a few KiB of 12000 bytes, the rest
    // waits in the collecting buffer and the writer is woken for it.
    const std::string big = text_of(12000, 'a');
    ASSERT_TRUE(send_packet(f.slot, bytes(big), 12000));
    EXPECT_TRUE(f.slot.ev_send_ready.signalled());
    const uint32_t rest = f.locked([](G_TASK& s) { return s.size_next; });
    EXPECT_GT(rest, 0u);
    EXPECT_LT(rest, 12000u);
    EXPECT_EQ(f.slot.send_busy, 1);

    // Writer busy (not started yet): further messages are appended behind
    // the rest, as long as they fit.
    const std::string b = text_of(3000, 'b');
    const std::string c = text_of(1000, 'c');
    ASSERT_TRUE(send_packet(f.slot, bytes(b), 3000));
    ASSERT_TRUE(send_packet(f.slot, bytes(c), 1000));
    EXPECT_EQ(f.locked([](G_TASK& s) { return s.size_next; }), rest + 4000);

    // Full: what does not fit makes the relaying thread wait.
    const std::string d = text_of(max - 1000, 'd');
    std::atomic<bool> returned{false};
    std::thread relayer([&] {
        send_packet(f.slot, bytes(d), static_cast<uint32_t>(d.size()));
        returned = true;
    });
    EXPECT_TRUE(eventually([&] { return f.locked([](G_TASK& s) { return s.room_waiters; }) == 1u; }));
    EXPECT_FALSE(returned.load());

    // The writer sends the collected buffer in one go; the waiting message
    // then collects and follows; everything arrives once, in order.
    f.start_writer();
    const std::string want = big + b + c + d;
    const std::string got = read_bytes(f.peer, want.size());
    relayer.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
    EXPECT_TRUE(eventually([&] { return f.locked([](G_TASK& s) { return s.send_busy; }) == 0; }));
    EXPECT_EQ(read_some(f.peer), "");

    // Idle again: the next message goes out at once.
    ASSERT_TRUE(send_packet(f.slot, bytes(first), 5));
    EXPECT_EQ(read_bytes(f.peer, 5), first);
}

// Several threads relay batches to one slow receiver at once: each
// sender's messages arrive whole, once and in its own order.
TEST(SendPacket, ConcurrentSendersKeepTheirOrder) {
    slot_fixture f(4096);
    f.connect_new_peer(true);
    f.start_writer();
    constexpr int SENDERS = 3;
    constexpr int MESSAGES = 300;
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s) {
        senders.emplace_back([&f, s] {
            // Batches of 1 to 5 messages, as one receive yields them.
            std::vector<std::string> batch;
            std::vector<relay_msg> msgs;
            for (int i = 0; i < MESSAGES; ++i) {
                // "<sender><sequence>|" with filler: 1 to 600 bytes in all.
                std::string m = std::to_string(s) + ":" + std::to_string(i) + "|";
                m += text_of(static_cast<size_t>((i * 37) % 600), static_cast<char>('a' + s));
                m += "\n";
                batch.push_back(m);
                if (batch.size() < static_cast<size_t>(1 + (i + s) % 5) && i + 1 < MESSAGES)
                    continue;
                msgs.clear();
                for (const std::string& b : batch)
                    msgs.push_back({bytes(b), static_cast<uint32_t>(b.size())});
                send_batch(f.slot, msgs.data(), static_cast<uint32_t>(msgs.size()));
                batch.clear();
            }
        });
    }
    std::string got;
    std::vector<int> next(SENDERS, 0);
    int lines = 0;
    bool ok = true;
    for (int round = 0; round < 5000 && lines < SENDERS * MESSAGES && ok; ++round) {
        std::string more = read_some(f.peer);
        if (more.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        got += more;
        size_t nl;
        while (ok && (nl = got.find('\n')) != std::string::npos) {
            const std::string line = got.substr(0, nl);
            got.erase(0, nl + 1);
            const int s = line.size() > 2 && line[1] == ':' ? line[0] - '0' : -1;
            const size_t bar = line.find('|');
            ok = s >= 0 && s < SENDERS && bar != std::string::npos &&
                 line.substr(2, bar - 2) == std::to_string(next[s]) &&
                 line.substr(bar + 1) == text_of(static_cast<size_t>((next[s] * 37) % 600), static_cast<char>('a' + s));
            EXPECT_TRUE(ok) << line.substr(0, 20);
            if (ok)
                ++next[s];
            ++lines;
        }
    }
    // Once reading stops the senders would wait for room forever: ending the
    // connection lets every further hand-off return at once.
    if (lines < SENDERS * MESSAGES)
        f.slot.ws.tls.close();
    for (std::thread& t : senders)
        t.join();
    EXPECT_EQ(lines, SENDERS * MESSAGES);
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
    EXPECT_EQ(read_bytes(f.peer, 3), "abc");
}

TEST(SendPacket, WithoutAWriterNeverBlocksAndSendsNothing) {
    slot_fixture f;
    f.slot.write = 0;
    const uint8_t msg[] = "abc";
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(send_packet(f.slot, msg, 3));
    EXPECT_EQ(read_some(f.peer), "");
}

// Counts the non-overlapping places `what` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A failed send is printed once per connection, however many hand-offs
// (to messages, pongs, pings, closes) meet it before its reader ends it;
// the next connection's failure is its own and printed again.
TEST(SendPacket, FailureIsReportedOncePerConnection) {
    slot_fixture f;
    const uint8_t msg[] = "abc";
    // A failed send of the current connection, as its writer notes it.
    auto fail = [&f](int32_t code) {
        f.slot.send_error = code;
        f.slot.send_result = -1;
        f.slot.fail_conn = f.slot.ws.tls.current_id();
    };
    fail(SOCK_ETIMEDOUT);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(send_packet(f.slot, msg, 3));
    EXPECT_FALSE(send_pong(f.slot, msg, 3));
    EXPECT_FALSE(send_ping(f.slot));
    EXPECT_FALSE(send_ws_close(f.slot, 1001));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("!! send_packet() !! work_w()"), 0u);
    EXPECT_EQ(occurrences(out, "!! send_packet()"), 1u) << out;
    EXPECT_EQ(occurrences(out, "^ERROR: 10060"), 1u) << out;
    EXPECT_EQ(read_some(f.peer), "");

    // The next connection's failure is its own: printed again, once.
    f.connect_new_peer();
    fail(SOCK_ENOTSOCK);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(send_packet(f.slot, msg, 3));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, "!! send_packet()"), 1u) << out;

    // A send made at once by the relaying thread fails on a peer that
    // went away: reset, so reported silently, and nothing more is sent.
    f.connect_new_peer();
    f.slot.send_result = 0;
    ::close(f.peer);
    f.peer = -1;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(send_packet(f.slot, msg, 3));
    EXPECT_EQ(f.slot.send_result.load(), -1);
    EXPECT_TRUE(sock_err_peer_gone(f.slot.send_error.load()));
    EXPECT_FALSE(send_packet(f.slot, msg, 3));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The failure belongs to the old connection: the next one is served.
    f.connect_new_peer();
    EXPECT_TRUE(send_packet(f.slot, msg, 3));
    EXPECT_EQ(read_bytes(f.peer, 3), "abc");
}

TEST(WorkW, BytesCollectedForAnEndedConnectionNeverReachTheNextOne) {
    slot_fixture f;
    // Bytes wait for the writer, collected for connection 1...
    f.locked([](G_TASK& s) {
        std::memcpy(s.p_send_next, "stale", 5);
        s.size_next = 5;
        s.next_conn = s.ws.tls.current_id();
        s.send_busy = 1;
        return 0;
    });
    // ...when it ends and the slot takes connection 2.
    f.slot.ws.tls.close();
    f.connect_new_peer();
    event_set(f.slot.ev_send_ready);
    f.start_writer();
    EXPECT_TRUE(eventually([&] { return f.locked([](G_TASK& s) { return s.send_busy; }) == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_some(f.peer), "");
    EXPECT_EQ(f.slot.send_result.load(), 0);  // dropped, not a failure

    // The new connection gets what is handed off for it.
    const uint8_t fresh[] = "fresh";
    ASSERT_TRUE(send_packet(f.slot, fresh, 5));
    EXPECT_EQ(read_bytes(f.peer, 5), "fresh");
}

namespace {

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
// one frame. A longer one: stream bytes as whole text frames cut at
// character boundaries; a WebSocket peer's message as one fragmented
// message of its kind, cut where the buffer ends (a text fragment need not
// end on a character).
TEST(SendPacket, WebSocketReceiverGetsOneFrameForWhatFitsAndOneMessageOfItsKindOtherwise) {
    const std::string two_byte = "a" + [] {
        std::string t;
        for (int i = 0; i < 40; ++i)
            t += "\xC3\xA9";
        return t;
    }();
    struct row {
        const char* name;
        std::string msg;
        ws_msg_kind kind;
        std::vector<size_t> frame_sizes;
        std::vector<uint8_t> heads;  // first byte of each frame
    } rows[] = {
        {"exactly fits: 62 bytes in 64", std::string(62, 'x'), ws_msg_kind::stream, {62}, {0x81}},
        {"one byte more", std::string(63, 'y'), ws_msg_kind::stream, {62, 1}, {0x81, 0x81}},
        {"two-byte characters, the limit inside one", two_byte, ws_msg_kind::stream, {61, 20}, {0x81, 0x81}},
        {"three-byte characters",
         [] {
             std::string t;
             for (int i = 0; i < 30; ++i)
                 t += "\xE2\x82\xAC";
             return t;
         }(),
         ws_msg_kind::stream,
         {60, 30},
         {0x81, 0x81}},
        {"text message fits", std::string(62, 't'), ws_msg_kind::text, {62}, {0x81}},
        {"text message, a character cut between fragments", two_byte, ws_msg_kind::text, {62, 19}, {0x01, 0x80}},
        {"binary message in three fragments",
         std::string(130, 'b'),
         ws_msg_kind::binary,
         {62, 62, 6},
         {0x02, 0x00, 0x80}},
        {"binary message that is text", "hello", ws_msg_kind::binary, {5}, {0x82}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        slot_fixture f(64);
        f.slot.ws.version = 13;
        f.slot.ws.ws_on = 1;
        std::thread writer([&] { work_w(f.slot); });
        const relay_msg m{bytes(r.msg), static_cast<uint32_t>(r.msg.size()), r.kind};
        EXPECT_TRUE(send_batch(f.slot, &m, 1));
        const std::string got = read_bytes(f.peer, r.msg.size() + 2 * r.frame_sizes.size());
        std::string joined;
        std::vector<size_t> sizes;
        std::vector<uint8_t> heads;
        for (const auto& fr : short_frames(got)) {
            heads.push_back(fr.first);
            sizes.push_back(fr.second.size());
            joined += fr.second;
        }
        EXPECT_EQ(heads, r.heads);
        EXPECT_EQ(sizes, r.frame_sizes);
        EXPECT_EQ(joined, r.msg);
        event_close(f.slot.ev_send_ready);
        writer.join();
    }
}

// Senders relay WebSocket messages longer than the receiver's buffer to one
// slow receiver at once, beside a sender of stream bytes: each message
// arrives as one fragmented message, whole, with no other data frame
// between its fragments, and each sender's messages in order.
TEST(SendPacket, FragmentsOfOneMessageAreNeverInterleaved) {
    slot_fixture f(64);
    f.slot.ws.version = 13;
    f.slot.ws.ws_on = 1;
    f.connect_new_peer(true);
    f.start_writer();
    constexpr int SENDERS = 3;
    constexpr int MESSAGES = 200;
    // "<sender>:<sequence>|" and filler: sender 0 sends stream bytes of one
    // frame, senders 1 and 2 binary messages of two to four fragments.
    auto message = [](int s, int i) {
        std::string m = std::to_string(s) + ":" + std::to_string(i) + "|";
        return m + text_of(s == 0 ? 20 : static_cast<size_t>(60 + (i * 29) % 130), static_cast<char>('a' + s));
    };
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s) {
        senders.emplace_back([&f, &message, s] {
            for (int i = 0; i < MESSAGES; ++i) {
                const std::string m = message(s, i);
                const relay_msg r{bytes(m), static_cast<uint32_t>(m.size()),
                                  s == 0 ? ws_msg_kind::stream : ws_msg_kind::binary};
                send_batch(f.slot, &r, 1);
            }
        });
    }
    std::string wire;
    std::string open;  // the fragmented message being gathered
    bool in_message = false;
    std::vector<int> next(SENDERS, 0);
    int messages = 0;
    bool ok = true;
    for (int round = 0; round < 10000 && messages < SENDERS * MESSAGES && ok; ++round) {
        std::string more = read_some(f.peer);
        if (more.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        wire += more;
        while (ok && wire.size() >= 2 && wire.size() >= size_t{2} + static_cast<uint8_t>(wire[1])) {
            const uint8_t head = static_cast<uint8_t>(wire[0]);
            const size_t n = static_cast<uint8_t>(wire[1]);
            const std::string payload = wire.substr(2, n);
            wire.erase(0, 2 + n);
            const uint8_t op = head & 0x0F;
            ok = (op == 0) == in_message;
            EXPECT_TRUE(ok) << "frame " << std::hex << int(head) << (in_message ? " inside" : " outside")
                            << " a fragmented message";
            if (!ok)
                break;
            if (op != 0)
                open.clear();
            open += payload;
            in_message = (head & 0x80) == 0;
            if (in_message)
                continue;
            const int s = open.size() > 2 && open[1] == ':' ? open[0] - '0' : -1;
            ok = s >= 0 && s < SENDERS && open == message(s, next[s]) && (op == 0 || s == 0 || open.size() <= 62) &&
                 (s == 0 ? head == 0x81 : (op == 0 || head == 0x82));
            EXPECT_TRUE(ok) << open.substr(0, 20);
            if (ok)
                ++next[s];
            ++messages;
        }
    }
    if (messages < SENDERS * MESSAGES)
        f.slot.ws.tls.close();
    for (std::thread& t : senders)
        t.join();
    EXPECT_EQ(messages, SENDERS * MESSAGES);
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

// An empty message is a message to a WebSocket receiver in both dialects,
// and nothing to a raw one; it leaves a character the stream left open.
TEST(SendPacket, EmptyMessageReachesWebSocketReceiversOnly) {
    const uint8_t open_char[] = {'a', 0xC3};
    const uint8_t rest[] = {0xA9};
    const uint8_t none[] = {0};
    {
        slot_fixture f;
        f.slot.ws.version = 13;
        f.slot.ws.ws_on = 1;
        EXPECT_TRUE(send_packet(f.slot, open_char, 2));
        EXPECT_TRUE(send_packet(f.slot, none, 0));
        EXPECT_TRUE(send_packet(f.slot, rest, 1));
        EXPECT_TRUE(send_packet(f.slot, open_char, 1));
        // The halves of the cut character go as binary frames; the empty
        // message between them takes the stream's kind (text) and keeps the
        // character open, so the stream stays text afterwards.
        EXPECT_EQ(read_bytes(f.peer, 12), std::string("\x82\x02"
                                                      "a\xC3"
                                                      "\x81\x00"
                                                      "\x82\x01\xA9"
                                                      "\x81\x01"
                                                      "a",
                                                      12));
    }
    {
        slot_fixture f;
        f.slot.ws.version = 8;
        f.slot.ws.ws_on = 1;
        EXPECT_TRUE(send_packet(f.slot, none, 0));
        EXPECT_EQ(read_bytes(f.peer, 2), std::string("\x00\xFF", 2));
    }
    {
        slot_fixture f;
        EXPECT_FALSE(send_packet(f.slot, none, 0));
        EXPECT_EQ(read_some(f.peer), "");
    }
}

namespace {

// Every packet the peer's SOCK_SEQPACKET end holds: one per send.
std::vector<std::string> packets(int fd) {
    std::vector<std::string> out;
    for (int i = 0; i < 50; ++i) {
        std::string p = read_some(fd);
        if (p.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        out.push_back(p);
        i = 0;
        if (out.size() > 100)
            break;
    }
    return out;
}

}  // namespace

// The messages of one receive leave together: as many whole frames as one
// send buffer (64 bytes here) holds go in one send, the rest in further
// sends, in order; a message too long for one WebSocket frame is cut at a
// character boundary inside the batch; a raw receiver gets nothing of an
// empty message.
TEST(SendBatch, OneSendPerBufferOfWholeFramesInOrder) {
    const std::string a(20, 'a'), b(20, 'b'), c(20, 'c'), e, long_text(70, 'L');
    struct row {
        const char* name;
        uint8_t ws_on;
        uint32_t version;
        std::vector<std::string> msgs;
        std::vector<std::string> sends;
    } rows[] = {
        {"raw: three fit, the rest follows", 0, 0, {a, b, e, c, a, b}, {a + b + c, a + b}},
        {"RFC 6455: two frames per send", 1, 13, {a, b, c}, {"\x81\x14" + a + "\x81\x14" + b, "\x81\x14" + c}},
        {"RFC 6455: a long message cut in the batch",
         1,
         13,
         {a, long_text, b},
         {"\x81\x14" + a, "\x81\x3e" + long_text.substr(0, 62), "\x81\x08" + long_text.substr(62) + "\x81\x14" + b}},
        {"draft-76: start and end bytes",
         1,
         8,
         {a, b},
         {std::string(1, '\0') + a + "\xFF" + std::string(1, '\0') + b + "\xFF"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        slot_fixture f(64);
        f.connect_new_peer(false, true);
        f.slot.ws.version = r.version;
        f.slot.ws.ws_on = r.ws_on;
        std::vector<relay_msg> msgs;
        for (const std::string& m : r.msgs)
            msgs.push_back({bytes(m), static_cast<uint32_t>(m.size())});
        EXPECT_TRUE(send_batch(f.slot, msgs.data(), static_cast<uint32_t>(msgs.size())));
        EXPECT_EQ(packets(f.peer), r.sends);
    }
}

namespace {
std::atomic<G_TASK*> setting_up{nullptr};
std::thread set_up_thread;

// Runs while a hand-off is between its reads of the receiver's state:
// completes the set-up of a WebSocket connection on another thread, the
// way the accept loop does, and gives it time to finish.
void finish_set_up_meanwhile(G_TASK& slot) {
    G_TASK* s = setting_up.exchange(nullptr);
    if (s == nullptr)
        return;
    set_up_thread = std::thread([s] {
        s->ws.version = 13;
        s->ws.ws_on = 1;
        join_relay(*s);
    });
    for (int i = 0; i < 50 && !slot.joined.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}
}  // namespace

// A hand-off that reads the receiver's state while the receiver's new
// WebSocket connection is being put into the relay sees it either before it
// joined (and sends nothing) or whole: it never sends unframed bytes to a
// WebSocket peer.
TEST(SendPacket, NeverSeesAConnectionHalfSetUp) {
    slot_fixture f(64);
    f.slot.joined = 0;  // attached, still a plain connection
    setting_up = &f.slot;
    hand_off_snapshot_hook = finish_set_up_meanwhile;
    const uint8_t abc[] = {'a', 'b', 'c'};
    send_packet(f.slot, abc, 3);
    hand_off_snapshot_hook = nullptr;
    ASSERT_TRUE(set_up_thread.joinable());
    set_up_thread.join();
    EXPECT_TRUE(f.slot.joined.load());
    EXPECT_TRUE(send_packet(f.slot, abc, 3));
    EXPECT_EQ(read_bytes(f.peer, 5), "\x81\x03"
                                     "abc");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_some(f.peer), "");
}

// A receiver whose connection ends while a batch waits for room gets
// nothing more of it, and the connection that takes the slot next gets
// none of it either: only what is handed over after it joined.
TEST(SendBatch, AConnectionThatTakesTheSlotMidBatchGetsNoneOfIt) {
    slot_fixture f(64);
    // The writer is busy (not started) and its collecting buffer nearly full.
    f.locked([](G_TASK& s) {
        std::memset(s.p_send_next, 'x', 54);
        s.size_next = 54;
        s.next_conn = s.ws.tls.current_id();
        s.send_busy = 1;
        return 0;
    });
    const std::string m1(8, '1'), m2(8, '2'), m3(8, '3');
    const relay_msg msgs[] = {{bytes(m1), 8}, {bytes(m2), 8}, {bytes(m3), 8}};
    std::thread relayer([&] { send_batch(f.slot, msgs, 3); });
    // m1 is collected; m2 waits for room.
    EXPECT_TRUE(eventually([&] { return f.locked([](G_TASK& s) { return s.room_waiters; }) == 1u; }));
    // The connection ends and a new one joins, then the writer runs.
    const int old_peer = f.peer;
    f.peer = -1;
    f.slot.ws.tls.close();
    f.locked([](G_TASK& s) { return s.joined = 0; });
    f.connect_new_peer();
    join_relay(f.slot);
    event_set(f.slot.ev_send_ready);
    f.start_writer();
    relayer.join();
    EXPECT_TRUE(eventually([&] { return f.locked([](G_TASK& s) { return s.send_busy; }) == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_some(f.peer), "");
    const uint8_t fresh[] = "fresh";
    ASSERT_TRUE(send_packet(f.slot, fresh, 5));
    EXPECT_EQ(read_bytes(f.peer, 5), "fresh");
    ::close(old_peer);
}
