// A relaying reader whose sender's socket already holds the next receive
// sends with MSG_MORE, so a run of receives reaches each receiver in few
// segments; whatever the kernel keeps back is pushed once a receive goes
// without it, once a held receiver is not reached, and when the reader ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "slots/held_tails.h"
#include "slots/task.h"
#include "slots/task_relay.h"
#include "tests/support/slot_fixture.h"

namespace {

std::vector<std::pair<uint32_t, uint32_t>> g_pushed;

void record_push(uint32_t slot, uint32_t id) {
    g_pushed.emplace_back(slot, id);
}

using pushes = std::vector<std::pair<uint32_t, uint32_t>>;

// A plain connection whose socket holds unread bytes or not, for decide().
struct sender_socket {
    g_tls_t tls;
    int far = -1;
    sender_socket() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        tls.attach(sv[0]);
        far = sv[1];
    }
    ~sender_socket() {
        tls.close();
        ::close(far);
    }
    void waiting(bool yes) {
        char c = 'x';
        if (yes && tls.unread() == 0) {
            EXPECT_EQ(::write(far, &c, 1), 1);
        }
        if (!yes && tls.unread() != 0) {
            EXPECT_EQ(::recv(tls.socket(), &c, 1, 0), 1);
        }
    }
};

constexpr uint32_t ROOM = 4095;

}  // namespace

// The premise: Linux keeps a send with MSG_MORE back on an idle TCP
// connection, and so_push sends it.
TEST(HeldTails, TheKernelKeepsASendWithMoreUntilPushed) {
    int hub = -1;
    const int far = slot_test::tcp_pair(&hub);
    ASSERT_GE(far, 0);
    const so_piece piece{"tail", 4};
    ASSERT_EQ(so_send_now(hub, &piece, 1, true), 4);
    pollfd pf{far, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 50), 0) << "a send with more went out at once";
    so_push(hub);
    EXPECT_EQ(poll(&pf, 1, 5000), 1);
    EXPECT_EQ(so_unread(far), 4u);
    ::close(hub);
    ::close(far);
}

// When `more` is asked, and which held receivers are pushed when.
TEST(HeldTails, NothingStaysHeldPastTheRun) {
    sender_socket s;
    g_pushed.clear();
    {
        held_tails hold(record_push);
        // A full receive with the next one waiting goes with more; so does
        // the next. Slot 1 is not reached by the second: pushed at once.
        s.waiting(true);
        EXPECT_TRUE(hold.decide(s.tls, ROOM, ROOM));
        EXPECT_TRUE(hold.more(1));
        hold.note(1, true, true, 11);
        hold.note(2, true, true, 12);
        hold.note(3, true, true, 13);
        hold.end_receive();
        EXPECT_EQ(g_pushed, pushes{});
        EXPECT_TRUE(hold.decide(s.tls, ROOM, ROOM));
        hold.note(1, false, false, 0);
        EXPECT_EQ(g_pushed, (pushes{{1, 11}}));
        hold.note(2, true, true, 12);
        // Slot 3 reached by a send that keeps nothing back (its writer's).
        hold.note(3, true, false, 13);
        hold.end_receive();
        EXPECT_EQ(g_pushed, (pushes{{1, 11}}));
        // A partial receive goes without more: slot 2, not offered to any
        // more (it left the relay), is pushed when the receive ends.
        EXPECT_FALSE(hold.decide(s.tls, 100, ROOM));
        EXPECT_FALSE(hold.more(2));
        hold.end_receive();
        EXPECT_EQ(g_pushed, (pushes{{1, 11}, {2, 12}}));

        // A full receive with nothing waiting goes without more.
        s.waiting(false);
        EXPECT_FALSE(hold.decide(s.tls, ROOM, ROOM));
        // A slot beyond the mask is never held.
        s.waiting(true);
        EXPECT_TRUE(hold.decide(s.tls, ROOM, ROOM));
        EXPECT_FALSE(hold.more(held_tails::SLOTS_MAX));
        hold.note(held_tails::SLOTS_MAX, true, true, 40);
        // Held when the reader ends: pushed by the destructor.
        hold.note(5, true, true, 15);
    }
    EXPECT_EQ(g_pushed, (pushes{{1, 11}, {2, 12}, {5, 15}}));
}

// A run is bounded in bytes: then one receive goes without more, and the
// next run starts.
TEST(HeldTails, ARunIsBounded) {
    sender_socket s;
    s.waiting(true);
    g_pushed.clear();
    held_tails hold(record_push);
    const uint32_t run = held_tails::RUN_MAX / ROOM;
    for (uint32_t i = 0; i < run; ++i) {
        EXPECT_TRUE(hold.decide(s.tls, ROOM, ROOM)) << i;
        hold.note(1, true, true, 7);
        hold.end_receive();
    }
    EXPECT_FALSE(hold.decide(s.tls, ROOM, ROOM));
    hold.end_receive();
    EXPECT_EQ(g_pushed, (pushes{{1, 7}}));
    EXPECT_TRUE(hold.decide(s.tls, ROOM, ROOM));
}

// A stream much larger than the receive buffer, over TCP, reaches a
// receiver that reads at once and one that starts late (its writer busy,
// so hand-offs meet a collecting buffer between sends with more), each
// byte once and in order, while the sender stays connected.
TEST(HeldTails, AStreamOfManyReceivesArrivesWholeOverTcp) {
    constexpr uint32_t L = 4096;
    slot_test::relay_slots tasks(3, L);
    int peer[3];
    for (uint32_t i = 0; i < 3; ++i) {
        peer[i] = tasks.seat_tcp(i);
        ASSERT_GE(peer[i], 0);
    }
    std::string stream(600 * 1024, '\0');
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<char>((i * 7 + i / 4096) % 251);

    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < 3; ++i)
        threads.emplace_back([&tasks, i] { work_w(tasks[i]); });
    threads.emplace_back([&tasks] { work_r(tasks[0]); });
    std::thread sender([&] {
        size_t at = 0;
        while (at < stream.size()) {
            const ssize_t n = ::send(peer[0], stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
    });
    // Bounded: 20 s for each receiver.
    auto take = [&](int fd) {
        std::string got;
        char buf[65536];
        pollfd pf{fd, POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.size() < stream.size() && std::chrono::steady_clock::now() < end) {
            if (poll(&pf, 1, 100) != 1)
                continue;
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    };
    std::string late;
    std::thread slow([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        late = take(peer[2]);
    });
    const std::string prompt = take(peer[1]);
    slow.join();
    sender.join();
    EXPECT_TRUE(prompt == stream) << "got " << prompt.size() << " of " << stream.size();
    EXPECT_TRUE(late == stream) << "got " << late.size() << " of " << stream.size();

    for (int fd : peer)
        ::close(fd);
    threads.back().join();
    threads.pop_back();
    tasks.end_writers();
    for (std::thread& t : threads)
        t.join();
}
