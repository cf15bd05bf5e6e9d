// Hub slots for the in-process relay tests, set up as the hub's start-up
// sets them (app/g_socket.cpp): each slot over its own region of one pool,
// the receive buffer first and the two send buffers behind it, published in
// g_hub; connections are the hub's ends of socket pairs.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "slots/hub.h"
#include "slots/task.h"

namespace slot_test {

// Attaches the hub's end of a new socket pair to `t` as its connection and
// returns the far end (the caller closes it), -1 when no pair could be made.
// `small`: both socket buffers at their smallest, so a send of a few KiB
// without waiting is only partly taken. `type` SOCK_SEQPACKET keeps the
// bounds of every send, so the peer sees how many sends made its bytes.
inline int attach_pair(G_TASK& t, int type = SOCK_STREAM, bool small = false) {
    int sv[2];
    if (socketpair(AF_UNIX, type, 0, sv) != 0)
        return -1;
    if (small) {
        int one = 1;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &one, sizeof(one));
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &one, sizeof(one));
    }
    t.ws.tls.attach(sv[0]);
    return sv[1];
}

// A connected TCP pair on 127.0.0.1: the hub's end (TCP_NODELAY, as the hub
// sets its peers) in *hub, the peer's returned; -1 when none could be made.
// What a send keeps back for a later segment shows only on TCP.
inline int tcp_pair(int* hub) {
    const int lis = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (lis < 0 || ::bind(lis, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(lis, 1) != 0 ||
        ::getsockname(lis, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (lis >= 0)
            ::close(lis);
        return -1;
    }
    const int far = ::socket(AF_INET, SOCK_STREAM, 0);
    if (far < 0 || ::connect(far, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(lis);
        if (far >= 0)
            ::close(far);
        return -1;
    }
    *hub = ::accept(lis, nullptr, nullptr);
    ::close(lis);
    if (*hub < 0) {
        ::close(far);
        return -1;
    }
    int one = 1;
    setsockopt(*hub, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return far;
}

// `count` slots with writers, buffers of `L` bytes, published as the hub's
// until the set is destroyed. Regions start on a page boundary, as the
// pool's do.
struct relay_slots {
    uint32_t count;
    uint32_t L;
    std::unique_ptr<G_TASK[]> tasks;
    std::vector<uint8_t> pool;

    relay_slots(uint32_t n, uint32_t packet_length)
        : count(n), L(packet_length), tasks(std::make_unique<G_TASK[]>(n)), pool(n * 3 * packet_length + 4096) {
        uint8_t* base =
            reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(pool.data()) + 4095) & ~uintptr_t(4095));
        g_hub.tasks = tasks.get();
        g_hub.connections = n;
        g_hub.packet_length_r = L;
        for (uint32_t i = 0; i < n; ++i) {
            G_TASK& t = tasks[i];
            t.index = i;
            t.write = 1;
            t.running = 1;
            t.pRAM = base + i * 3 * L;
            t.sender.set_buffers(t.pRAM + L, L);
            t.ws.tls.set_handshake_buffer(t.pRAM, L);
        }
    }
    ~relay_slots() {
        tasks.reset();
        g_hub = hub_published{};
    }
    relay_slots(const relay_slots&) = delete;
    relay_slots& operator=(const relay_slots&) = delete;

    G_TASK& operator[](uint32_t i) { return tasks[i]; }
    // Seats slot i on the hub's end of a new socket pair (see attach_pair),
    // connected and in the relay; returns the far end, the peer (the
    // caller closes it).
    int seat(uint32_t i, int type = SOCK_STREAM, bool small = false) {
        const int far = attach_pair(tasks[i], type, small);
        EXPECT_GE(far, 0);
        tasks[i].connected = 1;
        tasks[i].joined = 1;
        return far;
    }

    // Like seat, over a TCP pair on loopback (tcp_pair).
    int seat_tcp(uint32_t i) {
        int hub = -1;
        const int far = tcp_pair(&hub);
        EXPECT_GE(far, 0);
        if (far < 0)
            return -1;
        tasks[i].ws.tls.attach(hub);
        tasks[i].connected = 1;
        tasks[i].joined = 1;
        return far;
    }

    // Slot i speaks WebSocket (RFC 6455), as a finished upgrade leaves it.
    void websocket(uint32_t i) {
        tasks[i].ws.version = 13;
        tasks[i].ws.ws_on = 1;
    }
    // Every slot in the relay.
    void join_all() {
        for (uint32_t i = 0; i < count; ++i)
            tasks[i].joined = 1;
    }
    // Every slot out of the relay and its writer's loop ended (work_w
    // returns); the caller then joins the writer threads.
    void end_writers() {
        for (uint32_t i = 0; i < count; ++i) {
            tasks[i].joined = 0;
            tasks[i].sender.end_writer();
        }
    }
};

}  // namespace slot_test
