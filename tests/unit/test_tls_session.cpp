// The TLS session over memory buffers, driven in one process: the server
// end of a socket pair belongs to a connection record, an OpenSSL client
// session runs on the other end in a second thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net_conn.h"
#include "slots/task.h"
#include "slots/task_relay.h"
#include "tests/support/slot_fixture.h"
#include "tests/support/tls_test_server.h"
#include "tls/tls_context.h"

namespace {

using namespace tls_test;
using clock_type = std::chrono::steady_clock;

constexpr int SOCKET_TIMEOUT_MS = 10000;

void set_timeout(int fd, int option, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// Byte i of a test stream: no period that a lost, repeated or reordered
// block of a few KiB could hide in.
uint8_t pattern(uint64_t i, uint8_t salt) {
    uint64_t x = (i + salt) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>((x >> 29) ^ (i >> 12));
}

std::vector<uint8_t> pattern_bytes(uint64_t from, size_t n, uint8_t salt) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = pattern(from + i, salt);
    return v;
}

bool matches(const uint8_t* p, size_t n, uint64_t from, uint8_t salt) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != pattern(from + i, salt))
            return false;
    return true;
}

class TlsSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new temp_folder();
        ready_ = dir_->ok() && serve_new_server_pem(dir_->path());
    }
    static void TearDownTestSuite() {
        tls_teardown();
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(ready_) << "no server certificate";
        rec_ = std::make_unique<g_tls_t>();
        handshake_buf_.resize(4096);
        rec_->set_handshake_buffer(handshake_buf_.data(), static_cast<uint32_t>(handshake_buf_.size()));
    }
    void TearDown() override {
        rec_.reset();
        for (int fd : client_fds_)
            ::close(fd);
    }

    // A new connection: the server end is attached to the record (which
    // closes it), the client end is returned (closed by the fixture).
    int connect_pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return -1;
        // Every wait of the client is bounded; the hub end's sends are
        // not, so a writer can be caught blocked on a full socket.
        set_timeout(fds[0], SO_RCVTIMEO, SOCKET_TIMEOUT_MS);
        set_timeout(fds[1], SO_RCVTIMEO, SOCKET_TIMEOUT_MS);
        set_timeout(fds[1], SO_SNDTIMEO, SOCKET_TIMEOUT_MS);
        server_fd_ = fds[0];
        // As the accept loop does, the previous connection is ended first.
        rec_->close();
        rec_->attach(fds[0]);
        client_fds_.push_back(fds[1]);
        return fds[1];
    }

    // Opens a session on a new connection and runs both handshakes.
    std::unique_ptr<test_client> establish(int version) {
        int cfd = connect_pair();
        auto client = std::make_unique<test_client>(cfd, version);
        EXPECT_EQ(rec_->open(server_fd_), 0);
        bool client_ok = false;
        std::thread t([&] { client_ok = client->connect(); });
        int32_t r = rec_->handshake();
        t.join();
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(client_ok);
        return client;
    }

    // Waits (bounded) until an operation of another thread holds its
    // reference on the session.
    bool wait_for_users(int32_t n) {
        auto end = clock_type::now() + std::chrono::seconds(5);
        while (rec_->session_for_test().users.load() != n) {
            if (clock_type::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Makes `slot` a joined TLS receiver with send buffers of `max` bytes in
    // `area`: its connection is the hub's end `fd` of a socket pair, whose
    // session is opened and its handshake run against `client`.
    bool tls_slot(G_TASK& slot, std::vector<uint8_t>& area, uint32_t max, int fd, test_client& client) {
        area.resize(2 * max);
        slot.write = 1;
        slot.sender.set_buffers(area.data(), max);
        slot.ws.tls.set_handshake_buffer(handshake_buf_.data(), static_cast<uint32_t>(handshake_buf_.size()));
        if (slot.ws.tls.attach(fd) == 0 || slot.ws.tls.open(fd) != 0)
            return false;
        bool client_ok = false;
        std::thread t([&] { client_ok = client.connect(); });
        const bool ok = slot.ws.tls.handshake() == 0;
        t.join();
        slot.joined = 1;
        return ok && client_ok;
    }

    static inline temp_folder* dir_ = nullptr;
    static inline bool ready_ = false;
    std::unique_ptr<g_tls_t> rec_;
    std::vector<uint8_t> handshake_buf_;
    std::vector<int> client_fds_;
    int server_fd_ = -1;
};

class TlsSessionVersion : public TlsSession, public ::testing::WithParamInterface<int> {};

TEST_P(TlsSessionVersion, HandshakeThenMessagesBothWays) {
    auto client = establish(GetParam());
    ASSERT_NE(rec_->session_for_test().ssl.load(), nullptr);
    EXPECT_EQ(SSL_version(client->ssl), GetParam());
    // The server's cipher order wins over the client's default order.
    std::string cipher = SSL_get_cipher_name(client->ssl);
    EXPECT_EQ(cipher, GetParam() == TLS1_3_VERSION ? "TLS_CHACHA20_POLY1305_SHA256" : "ECDHE-ECDSA-CHACHA20-POLY1305");

    const std::string up = "hello from the client";
    ASSERT_TRUE(client->write_all(up.data(), up.size()));
    uint8_t buf[4096];
    int32_t n = rec_->recv(buf, sizeof(buf));
    ASSERT_EQ(n, static_cast<int32_t>(up.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), up);

    const std::string down = "hello from the hub";
    EXPECT_EQ(rec_->send(reinterpret_cast<const uint8_t*>(down.data()), down.size(), rec_->current_id()),
              static_cast<int32_t>(down.size()));
    std::string got(down.size(), '\0');
    ASSERT_TRUE(client->read_exact(got.data(), got.size()));
    EXPECT_EQ(got, down);
    EXPECT_EQ(rec_->session_for_test().users.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsSessionVersion, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13"; });

// Records that arrived together are decrypted by one receive; a record cut
// by the end of what the socket gave is not waited for, and leaves whole
// with the next receive, in order.
TEST_F(TlsSession, OneReceiveTakesEveryWholeRecordThatArrivedTogether) {
    auto client = establish(TLS1_3_VERSION);
    auto send_ten = [&](char tag) {
        std::string sent;
        for (int i = 0; i < 10; ++i) {
            const std::string m = std::string(1, tag) + std::to_string(i) + std::string(46, static_cast<char>('a' + i));
            EXPECT_TRUE(client->write_all(m.data(), m.size()));  // one record each
            sent += m;
        }
        // All ten are in the socket before the receive.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sent;
    };
    uint8_t buf[4096];
    std::string want = send_ten('x');
    int32_t n = rec_->recv(buf, sizeof(buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n > 0 ? n : 0)), want);

    // 150 bytes of ciphertext hold two of the 70-byte records and part of
    // the third.
    want = send_ten('y');
    n = rec_->recv(buf, 150);
    ASSERT_EQ(n, 2 * 48);
    std::string got(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    n = rec_->recv(buf, sizeof(buf));
    ASSERT_GT(n, 0);
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    EXPECT_EQ(got, want);
}

TEST_F(TlsSession, LargeMessagesArriveIntactAndWbioStaysBounded) {
    auto client = establish(TLS1_3_VERSION);
    const uint32_t id = rec_->current_id();

    // One chunk and one byte, and a message of several chunks.
    for (size_t size : {size_t{0x30000 + 1}, size_t{0x30000 * 5 + 12345}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> msg = pattern_bytes(0, size, 7);
        std::vector<uint8_t> got(size);
        bool read_ok = false;
        std::thread reader([&] { read_ok = client->read_exact(got.data(), got.size()); });
        EXPECT_EQ(rec_->send(msg.data(), static_cast<uint32_t>(size), id), static_cast<int32_t>(size));
        reader.join();
        ASSERT_TRUE(read_ok);
        EXPECT_TRUE(got == msg);

        // The output buffer held at most about one chunk's records at once.
        BUF_MEM* mem = nullptr;
        BIO_get_mem_ptr(rec_->session_for_test().wbio.load(), &mem);
        ASSERT_NE(mem, nullptr);
        EXPECT_EQ(mem->length, 0u);
        EXPECT_LT(mem->max, size_t{0x30000 * 2});
    }

    // From the client: many records into a receive buffer of 4096 bytes.
    const size_t up_size = 0x30000 + 1;
    std::vector<uint8_t> up = pattern_bytes(0, up_size, 9);
    bool write_ok = false;
    std::thread writer([&] { write_ok = client->write_all(up.data(), up.size()); });
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    while (got.size() < up_size) {
        int32_t n = rec_->recv(buf, sizeof(buf));
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    writer.join();
    EXPECT_TRUE(write_ok);
    EXPECT_TRUE(got == up);
}

// Counts the KeyUpdate messages a client receives from the hub.
void count_key_updates(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
    if (!write_p && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
        static_cast<const uint8_t*>(buf)[0] == SSL3_MT_KEY_UPDATE)
        static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

// The reader decrypts while the writer encrypts on the same session, and
// the client's key update requests make the reader's session write its own
// KeyUpdate into wbio while the writer is sending.
TEST_F(TlsSession, ReadWhileWriteWithKeyUpdates) {
    auto client = establish(TLS1_3_VERSION);
    const uint32_t id = rec_->current_id();
    const uint64_t up_total = 8u << 20;
    const uint64_t down_total = 8u << 20;
    const uint8_t up_salt = 3;
    const uint8_t down_salt = 5;

    std::atomic<int> hub_key_updates{0};
    SSL_set_msg_callback(client->ssl, count_key_updates);
    SSL_set_msg_callback_arg(client->ssl, &hub_key_updates);

    // Hub reader: everything the client sends, in order.
    uint64_t up_got = 0;
    bool up_intact = true;
    std::thread hub_reader([&] {
        std::vector<uint8_t> buf(4096);
        while (up_got < up_total) {
            int32_t n = rec_->recv(buf.data(), static_cast<uint32_t>(buf.size()));
            if (n <= 0)
                return;
            up_intact = up_intact && matches(buf.data(), static_cast<size_t>(n), up_got, up_salt);
            up_got += static_cast<uint64_t>(n);
        }
    });

    // Hub writer: messages of many sizes, up to a few records each.
    bool down_sent = true;
    std::thread hub_writer([&] {
        uint64_t pos = 0;
        std::vector<uint8_t> msg;
        for (uint32_t k = 0; pos < down_total; ++k) {
            size_t len = 1 + (k * 7919u) % 12000u;
            if (len > down_total - pos)
                len = static_cast<size_t>(down_total - pos);
            msg = pattern_bytes(pos, len, down_salt);
            if (rec_->send(msg.data(), static_cast<uint32_t>(len), id) != static_cast<int32_t>(len)) {
                down_sent = false;
                return;
            }
            pos += len;
        }
    });

    // Client: one thread, non-blocking, writing and reading in turn and
    // asking for a key update every 4 writes.
    const int cfd = client->fd;
    const int flags = fcntl(cfd, F_GETFL);
    fcntl(cfd, F_SETFL, flags | O_NONBLOCK);
    SSL_set_mode(client->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    uint64_t up_sent = 0;
    uint64_t down_got = 0;
    bool down_intact = true;
    bool client_failed = false;
    int key_updates_asked = 0;
    uint32_t writes = 0;
    std::vector<uint8_t> out;
    std::vector<uint8_t> in(65536);
    const auto deadline = clock_type::now() + std::chrono::seconds(120);
    while ((up_sent < up_total || down_got < down_total) && !client_failed && clock_type::now() < deadline) {
        bool progress = false;
        for (;;) {
            int r = SSL_read(client->ssl, in.data(), static_cast<int>(in.size()));
            if (r > 0) {
                down_intact = down_intact && matches(in.data(), static_cast<size_t>(r), down_got, down_salt);
                down_got += static_cast<uint64_t>(r);
                progress = true;
                continue;
            }
            int e = SSL_get_error(client->ssl, r);
            client_failed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
            break;
        }
        if (up_sent < up_total && !client_failed) {
            if (out.empty()) {
                size_t len = 1 + (writes * 104729u) % 16384u;
                if (len > up_total - up_sent)
                    len = static_cast<size_t>(up_total - up_sent);
                out = pattern_bytes(up_sent, len, up_salt);
            }
            int w = SSL_write(client->ssl, out.data(), static_cast<int>(out.size()));
            if (w > 0) {
                up_sent += static_cast<uint64_t>(w);
                out.clear();
                progress = true;
                // Only while more data follows, so the hub reads every request.
                if (++writes % 4 == 0 && up_sent < up_total &&
                    SSL_key_update(client->ssl, SSL_KEY_UPDATE_REQUESTED) == 1) {
                    ++key_updates_asked;
                    SSL_do_handshake(client->ssl);
                }
            } else {
                int e = SSL_get_error(client->ssl, w);
                client_failed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
            }
        }
        if (!progress) {
            pollfd p{cfd, static_cast<short>(POLLIN | (up_sent < up_total ? POLLOUT : 0)), 0};
            poll(&p, 1, 20);
        }
        ERR_clear_error();
    }
    // A client that gave up would leave the hub's threads waiting for it.
    if (up_sent < up_total || down_got < down_total)
        ::shutdown(cfd, SHUT_RDWR);
    hub_reader.join();
    hub_writer.join();
    fcntl(cfd, F_SETFL, flags);

    ASSERT_FALSE(client_failed);
    ASSERT_EQ(up_sent, up_total);
    EXPECT_EQ(up_got, up_total);
    EXPECT_TRUE(up_intact);
    EXPECT_TRUE(down_sent);
    EXPECT_EQ(down_got, down_total);
    EXPECT_TRUE(down_intact);
    ASSERT_GT(key_updates_asked, 0);

    // Answers the reader's session left in wbio after the writer's last
    // message leave with the next send, ahead of its records.
    const std::string last = "last";
    ASSERT_EQ(rec_->send(reinterpret_cast<const uint8_t*>(last.data()), 4, id), 4);
    std::string got(4, '\0');
    ASSERT_TRUE(client->read_exact(got.data(), 4));
    EXPECT_EQ(got, last);
    EXPECT_EQ(hub_key_updates.load(), key_updates_asked);
    EXPECT_EQ(rec_->session_for_test().users.load(), 1);
}

// A send that never waits: encrypted whole at once; what the socket does
// not take stays in the record and leaves first with the next send, ahead
// of anything encrypted after it.
TEST_F(TlsSession, SendNowLeavesTheRestForTheNextSend) {
    auto client = establish(TLS1_3_VERSION);
    const uint32_t id = rec_->current_id();
    uint32_t taken = 0;

    // Room in the socket: everything goes out.
    const std::string small = "at once";
    const so_piece one{small.data(), static_cast<uint32_t>(small.size())};
    EXPECT_EQ(rec_->send_now(&one, 1, id, &taken), g_tls_t::now_result::all);
    EXPECT_EQ(taken, small.size());
    std::string got(small.size(), '\0');
    ASSERT_TRUE(client->read_exact(got.data(), got.size()));
    EXPECT_EQ(got, small);

    // A tiny socket buffer and a client that is not reading: the session
    // output of 12000 bytes is only partly sent; the next message goes
    // behind it, and the record's send delivers both in order.
    int tiny = 1;
    setsockopt(server_fd_, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof(tiny));
    const std::vector<uint8_t> first = pattern_bytes(0, 12000, 3);
    const std::vector<uint8_t> second = pattern_bytes(12000, 3000, 3);
    const so_piece a{first.data(), static_cast<uint32_t>(first.size())};
    const so_piece b{second.data(), static_cast<uint32_t>(second.size())};
    EXPECT_EQ(rec_->send_now(&a, 1, id, &taken), g_tls_t::now_result::rest);
    EXPECT_EQ(taken, first.size()) << "all of it encrypted";
    EXPECT_EQ(rec_->send_now(&b, 1, id, &taken), g_tls_t::now_result::rest) << "older output still waits";
    std::vector<uint8_t> both(15000);
    bool read_ok = false;
    std::thread reader([&] { read_ok = client->read_exact(both.data(), both.size()); });
    EXPECT_EQ(rec_->send(nullptr, 0, id), 0);
    reader.join();
    ASSERT_TRUE(read_ok);
    EXPECT_TRUE(matches(both.data(), both.size(), 0, 3));

    // A send for a connection that has ended is dropped.
    EXPECT_EQ(rec_->send_now(&one, 1, id + 1, &taken), g_tls_t::now_result::dropped);
}

TEST_F(TlsSession, CloseWhileWriterIsSending) {
    auto client = establish(TLS1_3_VERSION);
    const uint32_t id = rec_->current_id();
    // The client reads nothing, so the writer ends up blocked on the socket.
    std::vector<uint8_t> big = pattern_bytes(0, 8u << 20, 1);
    int32_t result = 1;
    std::thread writer([&] { result = rec_->send(big.data(), static_cast<uint32_t>(big.size()), id); });
    ASSERT_TRUE(wait_for_users(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rec_->close();
    writer.join();

    EXPECT_LE(result, 0);
    EXPECT_EQ(rec_->session_for_test().ssl.load(), nullptr);
    // The writer, as the last user, freed the session.
    EXPECT_EQ(rec_->session_for_test().users.load(), 0);
}

// The reference count serves one session at a time: a new session waits
// until the last operation on the previous one has freed it.
TEST_F(TlsSession, NewSessionWaitsForThePreviousOnesLastOperation) {
    auto client = establish(TLS1_3_VERSION);
    const uint32_t id = rec_->current_id();
    std::vector<uint8_t> big = pattern_bytes(0, 8u << 20, 2);
    std::atomic<bool> writer_done{false};
    int32_t result = 1;
    std::thread writer([&] {
        result = rec_->send(big.data(), static_cast<uint32_t>(big.size()), id);
        writer_done = true;
    });
    ASSERT_TRUE(wait_for_users(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // The session leaves the record; the socket stays, so the writer stays
    // blocked in its send until the client reads.
    rec_->close_session();
    std::atomic<bool> opened{false};
    int32_t open_result = 1;
    std::thread opener([&] {
        open_result = rec_->open(server_fd_);
        opened = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(opened.load());
    EXPECT_EQ(rec_->session_for_test().users.load(), 1);

    // Draining the socket lets the writer finish its step, find the session
    // gone and free it.
    const int flags = fcntl(client->fd, F_GETFL);
    fcntl(client->fd, F_SETFL, flags | O_NONBLOCK);
    std::vector<char> sink(65536);
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (!writer_done.load() && clock_type::now() < deadline) {
        if (::recv(client->fd, sink.data(), sink.size(), 0) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!writer_done.load())
        ::shutdown(client->fd, SHUT_RDWR);
    writer.join();
    opener.join();
    // The connection was ending: the rest of the message is dropped, not
    // reported as a failed send.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(open_result, 0);
    EXPECT_NE(rec_->session_for_test().ssl.load(), nullptr);
    EXPECT_EQ(rec_->session_for_test().users.load(), 1);
}

TEST_F(TlsSession, CloseWhileReaderIsWaiting) {
    auto client = establish(TLS1_2_VERSION);
    int32_t result = 1;
    std::thread reader([&] {
        uint8_t buf[512];
        result = rec_->recv(buf, sizeof(buf));
    });
    ASSERT_TRUE(wait_for_users(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rec_->close();
    reader.join();

    EXPECT_LE(result, 0);
    EXPECT_EQ(rec_->session_for_test().users.load(), 0);
}

TEST_F(TlsSession, OperationsWithoutTheRecordsReferenceAreRefused) {
    auto client = establish(TLS1_3_VERSION);
    uint8_t buf[64] = {'x'};

    // The record's reference dropped while the session is still visible:
    // the moment between the two steps of a close in another thread.
    rec_->session_for_test().users.store(0);
    EXPECT_EQ(rec_->recv(buf, sizeof(buf)), -1);
    EXPECT_EQ(rec_->err_tls.load(), -1);
    rec_->err_tls = 0;
    EXPECT_EQ(rec_->peek(buf, sizeof(buf)), -1);
    EXPECT_EQ(rec_->err_tls.load(), -1);
    rec_->err_tls = 0;
    // A send meeting a closing session is dropped (0), never a failure.
    EXPECT_EQ(rec_->send(buf, 1, 0), 0);
    EXPECT_EQ(rec_->err_tls.load(), -1);
    EXPECT_EQ(rec_->handshake(), -1);
    EXPECT_EQ(rec_->session_for_test().users.load(), 0);
    rec_->session_for_test().users.store(1);

    // After the close nothing is left to use.
    rec_->close();
    EXPECT_EQ(rec_->session_for_test().users.load(), 0);
    EXPECT_EQ(rec_->recv(buf, sizeof(buf)), -1);
    EXPECT_EQ(rec_->peek(buf, sizeof(buf)), -1);
    EXPECT_EQ(rec_->send(buf, 1, 0), -1);
    EXPECT_EQ(rec_->handshake(), -1);
}

TEST_F(TlsSession, StaleHandOffNeverReachesTheNextConnection) {
    auto first = establish(TLS1_3_VERSION);
    const uint32_t old_id = rec_->current_id();
    const std::string stale = "for the first peer";
    rec_->close();
    EXPECT_EQ(rec_->send(reinterpret_cast<const uint8_t*>(stale.data()), stale.size(), old_id), 0);

    auto second = establish(TLS1_3_VERSION);
    const uint32_t new_id = rec_->current_id();
    ASSERT_NE(new_id, old_id);
    rec_->err_send = 0;
    rec_->err_tls = 0;
    EXPECT_EQ(rec_->send(reinterpret_cast<const uint8_t*>(stale.data()), stale.size(), old_id), 0);
    EXPECT_EQ(rec_->err_send.load(), 0);
    EXPECT_EQ(rec_->err_tls.load(), 0);

    const std::string fresh = "for the second";
    ASSERT_EQ(rec_->send(reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size(), new_id),
              static_cast<int32_t>(fresh.size()));
    std::string got(fresh.size(), '\0');
    ASSERT_TRUE(second->read_exact(got.data(), got.size()));
    EXPECT_EQ(got, fresh);
}

TEST_F(TlsSession, PeekLeavesTheFirstBytesInPlace) {
    const std::string request = "GET /chat HTTP/1.1\r\nHost: x\r\n\r\n";
    uint8_t buf[4096];

    // Over TLS: the first decrypted bytes.
    auto client = establish(TLS1_3_VERSION);
    ASSERT_TRUE(client->write_all(request.data(), request.size()));
    ASSERT_EQ(rec_->peek(buf, 4), 4);
    EXPECT_EQ(std::memcmp(buf, "GET ", 4), 0);
    int32_t n = rec_->recv(buf, sizeof(buf));
    ASSERT_EQ(n, static_cast<int32_t>(request.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), request);

    // Plain: the socket's bytes.
    rec_->close();
    int cfd = connect_pair();
    ASSERT_EQ(::send(cfd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ASSERT_EQ(rec_->peek(buf, 4), 4);
    EXPECT_EQ(std::memcmp(buf, "GET ", 4), 0);
    n = rec_->recv(buf, sizeof(buf));
    ASSERT_EQ(n, static_cast<int32_t>(request.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), request);
}

TEST_F(TlsSession, CloseAlertEndsQuietlyAndJunkIsATlsError) {
    uint8_t buf[256];
    auto polite = establish(TLS1_3_VERSION);
    SSL_shutdown(polite->ssl);
    EXPECT_EQ(rec_->recv(buf, sizeof(buf)), 0);
    EXPECT_EQ(rec_->err_tls.load(), SSL_ERROR_ZERO_RETURN);
    rec_->close();

    // Junk after the handshake fails the session with the library's error.
    auto rude = establish(TLS1_2_VERSION);
    const char junk[] = "this is no TLS record at all\r\n";
    ASSERT_EQ(::send(rude->fd, junk, sizeof(junk), 0), static_cast<ssize_t>(sizeof(junk)));
    EXPECT_LT(rec_->recv(buf, sizeof(buf)), 0);
    EXPECT_EQ(rec_->err_tls.load(), SSL_ERROR_SSL);
    rec_->close();

    // Neither that failure nor one another OpenSSL user left on this
    // thread's error queue is taken for the next connection's.
    auto next = establish(TLS1_3_VERSION);
    ASSERT_TRUE(next->write_all("ok", 2));
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    EXPECT_EQ(rec_->recv(buf, sizeof(buf)), 2);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsSession, HandshakeFailures) {
    // Junk instead of a ClientHello.
    int cfd = connect_pair();
    ASSERT_EQ(rec_->open(server_fd_), 0);
    const char junk[] = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(cfd, junk, sizeof(junk) - 1, 0), static_cast<ssize_t>(sizeof(junk) - 1));
    EXPECT_EQ(rec_->handshake(), -1);
    EXPECT_EQ(rec_->err_tls.load(), SSL_ERROR_SSL);
    rec_->close();

    // The peer goes away before its ClientHello.
    cfd = connect_pair();
    ASSERT_EQ(rec_->open(server_fd_), 0);
    ::shutdown(cfd, SHUT_WR);
    EXPECT_EQ(rec_->handshake(), -1);
    EXPECT_EQ(rec_->err_tls.load(), 0);
    rec_->close();

    // No handshake buffer.
    connect_pair();
    ASSERT_EQ(rec_->open(server_fd_), 0);
    rec_->set_handshake_buffer(nullptr, 0);
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rec_->handshake(), -1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "p_recv or p_recv_size not set\n");
    EXPECT_EQ(rec_->session_for_test().users.load(), 1);
}

TEST_F(TlsSession, ClientHelloInTwoSegments) {
    int cfd = connect_pair();
    ASSERT_EQ(rec_->open(server_fd_), 0);
    bool client_ok = false;
    std::thread client([&] {
        // The client's session over memory buffers, so its first flight can
        // be cut in two with a pause between the halves.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
        bool first = true;
        std::vector<char> buf(16384);
        for (int pass = 0; pass < 10 && !SSL_is_init_finished(ssl); ++pass) {
            int r = SSL_do_handshake(ssl);
            int m;
            while ((m = BIO_read(out, buf.data(), static_cast<int>(buf.size()))) > 0) {
                int cut = first ? 5 : 0;
                first = false;
                if (cut > 0) {
                    ::send(cfd, buf.data(), static_cast<size_t>(cut), MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                ::send(cfd, buf.data() + cut, static_cast<size_t>(m - cut), MSG_NOSIGNAL);
            }
            if (r == 1)
                break;
            ssize_t n = ::recv(cfd, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            BIO_write(in, buf.data(), static_cast<int>(n));
        }
        client_ok = SSL_is_init_finished(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    });
    EXPECT_EQ(rec_->handshake(), 0);
    client.join();
    EXPECT_TRUE(client_ok);
}

TEST_F(TlsSession, OpenRefusals) {
    connect_pair();
    EXPECT_EQ(rec_->open(SOCK_NONE), -1);

    // A record whose lock could not be made serves no TLS peer.
    g_tls_t unlocked;
    event_close(unlocked.session_for_test().lock);
    EXPECT_EQ(unlocked.open(server_fd_), -1);
    EXPECT_EQ(unlocked.session_for_test().ssl.load(), nullptr);

    // TLS not offered.
    tls_teardown();
    EXPECT_EQ(rec_->open(server_fd_), -1);
    EXPECT_EQ(rec_->session_for_test().ssl.load(), nullptr);
    ASSERT_TRUE(serve_pem(dir_->path() / "server.pem"));
    EXPECT_EQ(rec_->open(server_fd_), 0);
}

}  // namespace

// The closing alert for a peer that reads nothing, whose socket is full:
// the caller holds the slot's send lock only for a send that never waits,
// and the rest is left to the slot's writer.
TEST_F(TlsSession, ClosingAlertNeverWaitsOnAFullSocketUnderTheSendLock) {
    G_TASK slot;
    std::vector<uint8_t> area;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_fds_.push_back(fds[1]);
    set_timeout(fds[1], SO_RCVTIMEO, SOCKET_TIMEOUT_MS);
    test_client client(fds[1], 0);
    ASSERT_TRUE(tls_slot(slot, area, 4096, fds[0], client));

    // The peer reads nothing from now on: fill its socket to the brim.
    const int flags = fcntl(fds[0], F_GETFL);
    fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    char junk[4096] = {};
    while (send(fds[0], junk, sizeof(junk), MSG_NOSIGNAL) > 0) {
    }
    fcntl(fds[0], F_SETFL, flags);

    std::atomic<bool> done{false};
    std::thread closer([&] {
        send_tls_close(slot);
        done = true;
    });
    for (int i = 0; i < 300 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done) << "waited on the full socket";
    if (!done)
        slot.ws.tls.close();  // lets the blocked send return
    closer.join();
    // The alert waits for the writer, and the send lock is free.
    EXPECT_TRUE(slot.sender.writer_busy());
    EXPECT_TRUE(take_send_lock(slot));
    give_send_lock(slot);
    slot.ws.tls.close();
}

// The last message handed to a TLS receiver arrives with nothing after it,
// whichever way it goes: sent at once by the relaying thread, partly and
// the rest by the writer, or collected while the writer is busy; while the
// receiver's own reader decrypts what its peer sends on the same session
// and answers its key update requests into the session output. Each
// message is waited for (bounded) before the next is handed over, so one
// held back until another comes fails here.
TEST_F(TlsSession, EveryHandOffArrivesWithoutAFollowingOne) {
    constexpr uint32_t max = 16384;
    G_TASK slot;
    std::vector<uint8_t> area;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_fds_.push_back(fds[1]);
    // Small buffers on the hub's end: larger messages are only partly taken
    // at once, and the rest goes through the writer.
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    test_client client(fds[1], TLS1_3_VERSION);
    ASSERT_TRUE(tls_slot(slot, area, max, fds[0], client));
    std::thread writer([&] { work_w(slot); });

    // The receiver's reader: takes whatever its peer sends until the end.
    std::thread hub_reader([&] {
        std::vector<uint8_t> buf(4096);
        while (slot.ws.tls.recv(buf.data(), static_cast<uint32_t>(buf.size())) > 0) {
        }
    });

    // The peer: one thread, non-blocking, reading what arrives and writing
    // all the time, a key update request every 16 writes.
    std::atomic<uint64_t> got{0};
    std::atomic<bool> intact{true};
    std::atomic<bool> stop{false};
    std::atomic<bool> client_failed{false};
    std::thread peer([&] {
        const int flags = fcntl(fds[1], F_GETFL);
        fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        SSL_set_mode(client.ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        std::vector<uint8_t> in(65536);
        const std::vector<uint8_t> up(200, 'u');
        uint64_t pos = 0;
        for (uint32_t writes = 0; !stop.load() && !client_failed.load();) {
            bool progress = false;
            int r = SSL_read(client.ssl, in.data(), static_cast<int>(in.size()));
            if (r > 0) {
                intact = intact.load() && matches(in.data(), static_cast<size_t>(r), pos, 7);
                pos += static_cast<uint64_t>(r);
                got = pos;
                progress = true;
            } else if (const int e = SSL_get_error(client.ssl, r);
                       e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                client_failed = true;
            }
            int w = SSL_write(client.ssl, up.data(), static_cast<int>(up.size()));
            if (w > 0) {
                progress = true;
                if (++writes % 16 == 0 && SSL_key_update(client.ssl, SSL_KEY_UPDATE_REQUESTED) == 1)
                    SSL_do_handshake(client.ssl);
            } else if (const int e = SSL_get_error(client.ssl, w);
                       e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                client_failed = true;
            }
            if (!progress) {
                pollfd p{fds[1], POLLIN, 0};
                poll(&p, 1, 1);
            }
            ERR_clear_error();
        }
        fcntl(fds[1], F_SETFL, flags);
    });

    // Message sizes: small ones that go out at once, ones the small socket
    // buffer takes only in part, and one whole send buffer.
    const uint32_t sizes[] = {1, 96, 5000, 3, 12000, 96, max, 40};
    uint64_t sent = 0;
    uint32_t held_back = 0;
    uint32_t messages = 0;
    const auto end = clock_type::now() + std::chrono::seconds(3);
    for (uint32_t k = 0; k < 3000 && clock_type::now() < end && !client_failed.load(); ++k) {
        const uint32_t n = sizes[k % (sizeof(sizes) / sizeof(sizes[0]))];
        // Every few messages two come at once, the second collected behind
        // the first when that one left something for the writer.
        const uint32_t times = k % 5 == 4 ? 2 : 1;
        for (uint32_t i = 0; i < times; ++i) {
            const std::vector<uint8_t> part = pattern_bytes(sent, n, 7);
            ASSERT_TRUE(send_packet(slot, part.data(), n));
            sent += n;
            ++messages;
        }
        const auto wait_end = clock_type::now() + std::chrono::seconds(5);
        while (got.load() < sent && clock_type::now() < wait_end && !client_failed.load())
            std::this_thread::yield();
        if (got.load() < sent) {
            ++held_back;
            break;
        }
    }
    stop = true;
    peer.join();
    slot.ws.tls.close();
    hub_reader.join();
    slot.sender.end_writer();
    writer.join();

    EXPECT_FALSE(client_failed.load());
    EXPECT_EQ(held_back, 0u) << "after " << messages << " messages, " << got.load() << " of " << sent
                             << " bytes arrived";
    EXPECT_TRUE(intact.load());
    EXPECT_GT(messages, 100u);
}

// A peer that asks for a key update in a quiet room gets the hub's own
// KeyUpdate without waiting for a message to come its way: the relay loop
// has the session's answer sent as soon as the receive that carried the
// request returns.
TEST_F(TlsSession, KeyUpdateIsAnsweredInAQuietRoom) {
    slot_test::relay_slots hub(1, 4096);
    G_TASK& slot = hub[0];
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_fds_.push_back(fds[1]);
    test_client client(fds[1], TLS1_3_VERSION);
    ASSERT_NE(slot.ws.tls.attach(fds[0]), 0u);
    ASSERT_EQ(slot.ws.tls.open(fds[0]), 0);
    bool client_ok = false;
    std::thread t([&] { client_ok = client.connect(); });
    const bool hub_ok = slot.ws.tls.handshake() == 0;
    t.join();
    ASSERT_TRUE(hub_ok && client_ok);
    slot.connected = 1;
    join_relay(slot);
    std::thread writer([&] { work_w(slot); });
    std::thread reader([&] { work_r(slot); });

    std::atomic<int> hub_key_updates{0};
    SSL_set_msg_callback(client.ssl, count_key_updates);
    SSL_set_msg_callback_arg(client.ssl, &hub_key_updates);
    const int flags = fcntl(fds[1], F_GETFL);
    fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    ASSERT_EQ(SSL_key_update(client.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_EQ(SSL_write(client.ssl, "k", 1), 1);  // the request leaves with it
    uint8_t in[256];
    const auto end = clock_type::now() + std::chrono::seconds(5);
    while (hub_key_updates.load() == 0 && clock_type::now() < end) {
        if (SSL_read(client.ssl, in, sizeof in) <= 0) {
            ERR_clear_error();
            pollfd p{fds[1], POLLIN, 0};
            poll(&p, 1, 20);
        }
    }
    fcntl(fds[1], F_SETFL, flags);

    slot.ws.tls.close();
    reader.join();
    hub.end_writers();
    writer.join();
    EXPECT_EQ(hub_key_updates.load(), 1) << "the hub's KeyUpdate waited for a message to this peer";
}

// A closed descriptor stays open while it has users, and each record keeps
// four such entries. A fifth connection while all four are taken is refused
// (its socket closed) instead of being carried without the guarantee.
TEST(ConnRecord, SocketWithoutAUseEntryIsRefused) {
    g_tls_t rec;
    std::vector<int> held;
    std::vector<int> peers;
    for (int i = 0; i < 4; ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peers.push_back(sv[1]);
        ASSERT_NE(rec.attach(sv[0]), 0u);
        ASSERT_EQ(rec.acquire_so(0), sv[0]);
        held.push_back(sv[0]);
        rec.close();
        EXPECT_NE(fcntl(sv[0], F_GETFD), -1) << "closed under its user";
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peers.push_back(sv[1]);
    EXPECT_EQ(rec.attach(sv[0]), 0u);
    EXPECT_EQ(rec.current_id(), 0u);
    EXPECT_EQ(rec.acquire_so(0), SOCK_NONE);
    char c;
    EXPECT_EQ(recv(sv[1], &c, 1, MSG_DONTWAIT), 0) << "the refused socket is closed";
    // Once the users let go, their descriptors close and connections are
    // carried again.
    for (int fd : held) {
        rec.release_so(fd);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peers.push_back(sv[1]);
    EXPECT_NE(rec.attach(sv[0]), 0u);
    rec.close();
    for (int fd : peers)
        ::close(fd);
}
