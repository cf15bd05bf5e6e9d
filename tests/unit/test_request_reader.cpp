// The reader of a connection's first bytes (g_ws_t::ws_handshake), plain
// and inside TLS, driven in one process: the hub end of a socket pair
// belongs to a connection record, a client on the other end (an OpenSSL
// session for TLS) writes the request in pieces, each piece one TLS record,
// the next written only once the hub has taken the one before.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net_conn.h"
#include "net/net_ws_upgrade.h"
#include "tests/support/tls_test_server.h"
#include "tests/support/ws_test_requests.h"
#include "tls/tls_context.h"

namespace {

using namespace tls_test;

using ws_test::HEALTH;
using ws_test::UPGRADE;

constexpr uint32_t ROOM = 4096;
constexpr int CLIENT_WAIT_MS = 5000;

void set_timeout(int fd, int option, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// Waits (bounded) until the hub end has taken every byte sent to it.
void wait_taken(int hub_fd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int queued = 1;
    while (ioctl(hub_fd, FIONREAD, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// One client: plain, or an OpenSSL session with certificate checks off.
struct client {
    int fd;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;

    client(int socket, bool tls) : fd(socket) {
        if (!tls)
            return;
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
    }
    ~client() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool write(const std::string& piece) {
        if (ssl != nullptr)
            return SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) == static_cast<int>(piece.size());
        return ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece.size());
    }
    // What the hub answered, up to the end of its header block.
    std::string answer() {
        std::string got;
        char c;
        while (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0) {
            const long r = ssl != nullptr ? SSL_read(ssl, &c, 1) : ::recv(fd, &c, 1, 0);
            if (r != 1)
                break;
            got += c;
        }
        return got;
    }
};

struct outcome {
    ws_request_kind kind;
    std::string kept;    // the bytes gathered at pRAM (io.length)
    std::string answer;  // what the client received
    bool complete;       // the header block ended
};

class RequestReader : public ::testing::TestWithParam<bool> {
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
    void SetUp() override { ASSERT_TRUE(ready_) << "no server certificate"; }

    // Sends `pieces` on a new connection and reads them as the accept loop
    // does; `answer_wanted` when the hub answers on its own (an upgrade).
    outcome serve(const std::vector<std::string>& pieces, bool answer_wanted, uint32_t window_ms = 1000) {
        const bool tls = GetParam();
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        set_timeout(fds[0], SO_RCVTIMEO, CLIENT_WAIT_MS);
        set_timeout(fds[1], SO_RCVTIMEO, CLIENT_WAIT_MS);
        set_timeout(fds[1], SO_SNDTIMEO, CLIENT_WAIT_MS);
        auto conn = std::make_unique<g_ws_t>();
        std::vector<uint8_t> pram(ROOM + 1);
        conn->tls.set_handshake_buffer(pram.data(), ROOM);
        conn->tls.attach(fds[0]);

        client c(fds[1], tls);
        std::string answer;
        std::thread peer([&] {
            if (tls && SSL_connect(c.ssl) != 1)
                return;
            for (const std::string& piece : pieces) {
                if (!c.write(piece))
                    return;
                wait_taken(fds[0]);
            }
            if (answer_wanted)
                answer = c.answer();
        });
        if (tls) {
            EXPECT_EQ(conn->tls.open(fds[0]), 0);
            EXPECT_EQ(conn->tls.handshake(), 0);
        }
        ws_handshake_io io;
        io.window_ms = window_ms;
        outcome o;
        o.kind = conn->ws_handshake(pram.data(), ROOM, io);
        peer.join();
        o.kept.assign(reinterpret_cast<const char*>(pram.data()), io.length);
        o.complete = io.verdict.complete;
        o.answer = answer;
        EXPECT_EQ(conn->ws_on.load() != 0, o.kind == ws_request_kind::rfc6455 || o.kind == ws_request_kind::draft76);
        conn->tls.close();
        conn.reset();
        ::close(fds[1]);
        return o;
    }

    static inline temp_folder* dir_ = nullptr;
    static inline bool ready_ = false;
};

// Every split the request can have: two pieces cut after each byte, and
// three pieces.
std::vector<std::vector<std::string>> splits(const std::string& whole) {
    std::vector<std::vector<std::string>> all;
    for (size_t cut = 1; cut < whole.size(); ++cut)
        all.push_back({whole.substr(0, cut), whole.substr(cut)});
    for (size_t a : {size_t{3}, size_t{5}, size_t{14}, size_t{20}}) {
        const size_t b = a + (whole.size() - a) / 2;
        all.push_back({whole.substr(0, a), whole.substr(a, b - a), whole.substr(b)});
    }
    return all;
}

std::string shown(const std::vector<std::string>& pieces) {
    std::string s;
    for (const std::string& p : pieces)
        s += (s.empty() ? "[" : "|[") + std::to_string(p.size()) + "]";
    return s;
}

TEST_P(RequestReader, UpgradeInAnyPiecesIsAnswered) {
    for (const auto& pieces : splits(UPGRADE)) {
        const outcome o = serve(pieces, true);
        ASSERT_EQ(o.kind, ws_request_kind::rfc6455) << shown(pieces);
        EXPECT_EQ(o.answer, ws_test::UPGRADE_ANSWER) << shown(pieces);
        EXPECT_EQ(o.kept, UPGRADE) << shown(pieces);
    }
}

TEST_P(RequestReader, HealthRequestInAnyPiecesIsKeptWholeForItsAnswer) {
    for (const auto& pieces : splits(HEALTH)) {
        const outcome o = serve(pieces, false);
        ASSERT_EQ(o.kind, ws_request_kind::http) << shown(pieces);
        EXPECT_EQ(o.kept, HEALTH) << shown(pieces);
    }
}

// A raw stream that began like a method: the bytes taken while it was
// told apart are kept for the relay, none lost, none answered.
TEST_P(RequestReader, StreamKeepsTheBytesTakenWhileItWasToldApart) {
    const outcome o = serve({"GE", "T", "\x01rest"}, false);
    EXPECT_EQ(o.kind, ws_request_kind::stream);
    EXPECT_EQ(o.kept, "GET\x01rest");
}

// A request whose header block never ends is judged once the window has
// passed, with what came by then (its answer is 400).
TEST_P(RequestReader, RequestThatNeverEndsIsJudgedAtTheEndOfTheWindow) {
    const auto start = std::chrono::steady_clock::now();
    const outcome o = serve({"GET /health HT", "TP/1.1\r\nHost: x\r\n"}, false, 300);
    // The window is kept on a clock of whole milliseconds, so the wait may
    // end up to one millisecond before 300 ms have passed on this one.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(299));
    EXPECT_EQ(o.kind, ws_request_kind::http);
    EXPECT_EQ(o.kept, "GET /health HTTP/1.1\r\nHost: x\r\n");
    EXPECT_FALSE(o.complete);
}

INSTANTIATE_TEST_SUITE_P(Transports, RequestReader, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
