// The options every peer socket gets: buffer sizes (0 leaves the buffer to
// the kernel, a fixed size is set and reported doubled by Linux), TCP
// keepalive at the interval, TCP_USER_TIMEOUT of the acknowledgement bound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket.h"

namespace {

int option(int fd, int name, int level = SOL_SOCKET) {
    int v = 0;
    socklen_t n = sizeof(v);
    EXPECT_EQ(getsockopt(fd, level, name, &v, &n), 0);
    return v;
}

}  // namespace

TEST(SocketOptions, BufferSizesAreLeftToTheKernelUnlessFixed) {
    const int fresh = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fresh, 0);
    const int kernel_rcv = option(fresh, SO_RCVBUF);
    const int kernel_snd = option(fresh, SO_SNDBUF);
    ::close(fresh);

    struct row {
        uint32_t rcvbuf, sndbuf;
        int want_rcv, want_snd;
    } rows[] = {
        {0, 0, kernel_rcv, kernel_snd},  // auto-tuned: untouched
        {4096, 8192, 2 * 4096, 2 * 8192},
        {16384, 32768, 2 * 16384, 2 * 32768},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.rcvbuf);
        sock_t s = so_socket(1, 6, false);
        ASSERT_NE(s, SOCK_NONE);
        so_set_standard_options(s, r.rcvbuf, r.sndbuf);
        EXPECT_EQ(option(s, SO_RCVBUF), r.want_rcv);
        EXPECT_EQ(option(s, SO_SNDBUF), r.want_snd);
        so_close(s);
    }
}

// Keepalive takes whole seconds: the first probe after one interval, the
// probes after it within a second interval, so a vanished peer is cut
// within about two intervals (the shipped 30 s and the tests' 2 s among
// them). 0 leaves the socket as the kernel made it.
TEST(SocketOptions, KeepaliveProbesWithinTwoIntervalsAndUnackedBound) {
    struct row {
        uint32_t interval_ms;
        int idle, gap, probes;
    } rows[] = {
        {30000, 30, 10, 3}, {2000, 2, 1, 2}, {1000, 1, 1, 1}, {500, 1, 1, 1}, {10500, 11, 3, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.interval_ms);
        sock_t s = so_socket(1, 6, false);
        ASSERT_NE(s, SOCK_NONE);
        so_keepalive(s, r.interval_ms);
        EXPECT_EQ(option(s, SO_KEEPALIVE), 1);
        EXPECT_EQ(option(s, TCP_KEEPIDLE, IPPROTO_TCP), r.idle);
        EXPECT_EQ(option(s, TCP_KEEPINTVL, IPPROTO_TCP), r.gap);
        EXPECT_EQ(option(s, TCP_KEEPCNT, IPPROTO_TCP), r.probes);
        EXPECT_LE(r.idle + r.gap * r.probes, 2 * r.idle);
        so_close(s);
    }
    sock_t s = so_socket(1, 6, false);
    ASSERT_NE(s, SOCK_NONE);
    so_keepalive(s, 0);
    so_limit_unacked(s, 0);
    EXPECT_EQ(option(s, SO_KEEPALIVE), 0);
    EXPECT_EQ(option(s, TCP_USER_TIMEOUT, IPPROTO_TCP), 0);
    so_limit_unacked(s, 3000);
    EXPECT_EQ(option(s, TCP_USER_TIMEOUT, IPPROTO_TCP), 3000);
    so_close(s);
}
