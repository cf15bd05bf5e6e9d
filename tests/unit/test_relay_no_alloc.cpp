// The relay path allocates nothing: a counting allocator interposed over the
// whole test binary counts every allocation made on the relay threads while
// messages flow from a WebSocket peer to a raw and a WebSocket receiver:
// sent at once by the relaying reader, handed to a writer in part, and
// collected while the writer is busy. Over TLS the count is OpenSSL's own,
// per record, and stays below one per delivery because the messages of one
// receive leave as one record.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RELAY_NO_INTERPOSE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RELAY_NO_INTERPOSE 1
#endif
#endif

#ifndef RELAY_NO_INTERPOSE

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <sys/time.h>

#include "slots/hub.h"
#include "slots/task.h"
#include "slots/task_relay.h"
#include "tests/support/slot_fixture.h"
#include "tests/support/tls_test_server.h"
#include "tls/tls_context.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<long> relay_allocations{0};
std::atomic<bool> counting{false};
thread_local bool on_relay_thread = false;

inline void note() {
    if (on_relay_thread && counting.load(std::memory_order_relaxed))
        relay_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    note();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
void free(void* p) {
    __libc_free(p);
}
void* memalign(size_t a, size_t n) {
    note();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    note();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    note();
    *out = __libc_memalign(a, n);
    return *out ? 0 : 12;
}
}

namespace {

constexpr uint32_t L = 4096;

std::vector<uint8_t> masked_frame(uint8_t b0, const std::string& text) {
    std::vector<uint8_t> f = {b0, static_cast<uint8_t>(0x80 | text.size()), 0x11, 0x22, 0x33, 0x44};
    for (size_t i = 0; i < text.size(); ++i)
        f.push_back(static_cast<uint8_t>(text[i]) ^ f[2 + i % 4]);
    return f;
}

// Reads exactly n bytes from fd (blocking).
void read_all(int fd, size_t n) {
    std::vector<uint8_t> buf(65536);
    while (n > 0) {
        ssize_t r = ::read(fd, buf.data(), n < buf.size() ? n : buf.size());
        ASSERT_GT(r, 0);
        n -= static_cast<size_t>(r);
    }
}

}  // namespace

TEST(RelayPath, AllocatesNothingPerMessage) {
    slot_test::relay_slots tasks(3, L);
    int peer[3];
    for (uint32_t i = 0; i < 3; ++i) {
        // The raw receiver's socket buffers are tiny and it starts
        // reading late: most sends to it are taken only in part, so the
        // rest goes to its writer and further messages are collected
        // (and the relaying reader waits for room). The WebSocket
        // receiver keeps up: its messages are sent by the relaying
        // reader itself.
        peer[i] = slot_test::attach_pair(tasks[i], SOCK_STREAM, i == 1);
        ASSERT_GE(peer[i], 0);
        tasks[i].connected = 1;
    }
    // Slot 0 is a WebSocket sender, slot 1 a raw receiver, slot 2 a WebSocket receiver.
    tasks.websocket(0);
    tasks.websocket(2);
    tasks.join_all();

    std::thread reader([&] {
        on_relay_thread = true;
        work_r(tasks[0]);
    });
    std::thread w0([&] {
        on_relay_thread = true;
        work_w(tasks[0]);
    });
    std::thread w1([&] {
        on_relay_thread = true;
        work_w(tasks[1]);
    });
    std::thread w2([&] {
        on_relay_thread = true;
        work_w(tasks[2]);
    });

    // Each round trip: a whole message, a message in three fragments with a
    // ping between them (answered with a pong to the sender), and a pong
    // from the sender (ignored). Receivers get two 100-byte messages.
    const std::string text(100, 'x');
    std::vector<uint8_t> unit;
    for (const std::vector<uint8_t>& f :
         {masked_frame(0x81, text), masked_frame(0x01, text.substr(0, 40)), masked_frame(0x89, "ping!"),
          masked_frame(0x00, text.substr(40, 30)), masked_frame(0x80, text.substr(70)), masked_frame(0x8A, "")})
        unit.insert(unit.end(), f.begin(), f.end());
    const size_t pong_size = 2 + 5;
    auto send_round = [&](int messages) {
        std::vector<uint8_t> burst;
        for (int i = 0; i < messages; ++i)
            burst.insert(burst.end(), unit.begin(), unit.end());
        std::thread drain0([&] { read_all(peer[0], pong_size * messages); });
        std::thread drain1([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            read_all(peer[1], 2 * text.size() * messages);
        });
        std::thread drain2([&] { read_all(peer[2], 2 * (text.size() + 2) * messages); });
        size_t at = 0;
        while (at < burst.size()) {
            const ssize_t w = ::write(peer[0], burst.data() + at, burst.size() - at);
            ASSERT_GT(w, 0);
            at += static_cast<size_t>(w);
        }
        drain0.join();
        drain1.join();
        drain2.join();
    };
    send_round(10);  // warm-up: first-use allocations of the runtime are not per message

    // The counter sees an allocation made on a relay thread.
    counting = true;
    std::thread([] {
        on_relay_thread = true;
        void* volatile p = std::malloc(16);
        std::free(p);
    }).join();
    ASSERT_EQ(relay_allocations.exchange(0), 1);

    send_round(1000);

    // The close handshake: the peer's close is answered by the slot's own
    // writer, and the reader ends.
    const std::vector<uint8_t> close = masked_frame(0x88, std::string("\x03\xE8", 2));
    ASSERT_EQ(::write(peer[0], close.data(), close.size()), static_cast<ssize_t>(close.size()));
    reader.join();
    counting = false;
    EXPECT_EQ(relay_allocations.load(), 0);
    uint8_t reply[4] = {};
    ASSERT_EQ(::read(peer[0], reply, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 4), (std::vector<uint8_t>{0x88, 2, 0x03, 0xE8}));

    for (int fd : peer)
        ::close(fd);
    tasks.end_writers();
    w0.join();
    w1.join();
    w2.join();
}

namespace {

// A TLS client for the far end of a socket pair; every wait is bounded.
std::unique_ptr<tls_test::test_client> bounded_client(int fd) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return std::make_unique<tls_test::test_client>(fd);
}

// Reads and drops exactly n bytes of the client's plaintext.
bool read_exact(tls_test::test_client& c, size_t n) {
    std::vector<uint8_t> buf(n);
    return c.read_exact(buf.data(), n);
}

}  // namespace

TEST(RelayPath, OverTlsOpenSslAllocatesPerRecordNotPerMessage) {
    tls_test::temp_folder dir;
    ASSERT_TRUE(dir.ok() && tls_test::serve_new_server_pem(dir.path()));

    slot_test::relay_slots tasks(3, L);
    std::vector<std::unique_ptr<tls_test::test_client>> peer;
    std::vector<int> fds;
    for (uint32_t i = 0; i < 3; ++i) {
        G_TASK& t = tasks[i];
        const int far = slot_test::attach_pair(t);
        ASSERT_GE(far, 0);
        fds.push_back(far);
        peer.push_back(bounded_client(far));
        ASSERT_EQ(t.ws.tls.open(t.ws.tls.socket()), 0);
        bool client_ok = false;
        std::thread c([&] { client_ok = peer[i]->connect(); });
        const int32_t h = t.ws.tls.handshake();
        c.join();
        ASSERT_TRUE(h == 0 && client_ok);
        t.connected = 1;
    }
    // Slot 0 a WSS sender, slot 1 a TLS receiver, slot 2 a WSS receiver.
    tasks.websocket(0);
    tasks.websocket(2);
    tasks.join_all();

    std::vector<std::thread> relay;
    relay.emplace_back([&] {
        on_relay_thread = true;
        work_r(tasks[0]);
    });
    for (uint32_t i = 0; i < 3; ++i)
        relay.emplace_back([&tasks, i] {
            on_relay_thread = true;
            work_w(tasks[i]);
        });

    // A round: ten 100-byte messages in one write of the sender.
    constexpr int PER_ROUND = 10;
    const std::string text(100, 'x');
    std::vector<uint8_t> burst;
    for (int i = 0; i < PER_ROUND; ++i) {
        const std::vector<uint8_t> f = masked_frame(0x81, text);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    auto round = [&] {
        ASSERT_EQ(SSL_write(peer[0]->ssl, burst.data(), static_cast<int>(burst.size())),
                  static_cast<int>(burst.size()));
        ASSERT_TRUE(read_exact(*peer[1], PER_ROUND * text.size()));
        ASSERT_TRUE(read_exact(*peer[2], PER_ROUND * (text.size() + 2)));
    };
    for (int i = 0; i < 20; ++i)
        round();
    counting = true;
    constexpr int ROUNDS = 500;
    for (int i = 0; i < ROUNDS; ++i)
        round();
    counting = false;
    const double per_delivery = static_cast<double>(relay_allocations.exchange(0)) / (ROUNDS * PER_ROUND * 2);
    // libssl 3.0 allocates two small blocks for each TLS 1.3 record it
    // writes or reads; a round is one record in and one out per receiver.
    // Sending each message as a record of its own would cost 2.1.
    std::printf("TLS relay: %.3f allocations per delivery\n", per_delivery);
    EXPECT_LE(per_delivery, 1.0);

    SSL_shutdown(peer[0]->ssl);
    ::shutdown(fds[0], SHUT_RDWR);
    relay[0].join();
    for (uint32_t i = 0; i < 3; ++i)
        tasks[i].ws.tls.close();
    tasks.end_writers();
    for (size_t i = 1; i < relay.size(); ++i)
        relay[i].join();
    peer.clear();
    for (int fd : fds)
        ::close(fd);
    tls_teardown();
}

#endif
