// The buffer sizes every peer socket gets: a size of 0 leaves the buffer to
// the kernel, a fixed size is set (and reported doubled by Linux).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket.h"

namespace {

int option(int fd, int name) {
    int v = 0;
    socklen_t n = sizeof(v);
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, name, &v, &n), 0);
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
