/*
 * Measures a loopback TCP stream: the calling thread sets up both ends and reads, while a second
 * thread writes until the time is up. The writer's shutdown is what ends the read loop, so data
 * still queued at that moment is counted too.
 */
#include "bench/bench_stream.h"

#include "bench/bench_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {

StreamResult loopback_stream(uint32_t block, double seconds) {
    StreamResult r;
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still 0, so bind lets the kernel choose one; getsockname writes it back
    // into a for the connect below.
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Taken before close, which could overwrite errno.
        r.failure = std::string("listener: ") + std::strerror(errno);
        if (ls >= 0)
            ::close(ls);
        return r;
    }
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    // One thread can connect before it accepts, because the kernel completes the handshake through
    // the listen backlog.
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        r.failure = std::string("connect: ") + std::strerror(errno);
        ::close(out);
        ::close(ls);
        return r;
    }
    int in = ::accept(ls, nullptr, nullptr);
    ::close(ls);

    std::thread writer([out, block, seconds] {
        std::vector<uint8_t> buf(block, 0x5a);
        const int64_t end = now_ns() + int64_t(seconds * 1e9);
        // A send may take less than a block; the total stays right because bytes are counted on
        // the receiving side.
        while (now_ns() < end)
            if (::send(out, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0)
                break;
        ::shutdown(out, SHUT_WR);
    });
    std::vector<uint8_t> buf(std::max<uint32_t>(block, 65536));
    const int64_t t0 = now_ns();
    int64_t last = t0;
    for (;;) {
        long n = ::recv(in, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        r.bytes += uint64_t(n);
        // Stamped after each read that brought data, so the wait for the end of the stream is not
        // part of elapsed_s.
        last = now_ns();
    }
    // The writer uses out until it returns, so the join must come before the close.
    writer.join();
    r.elapsed_s = double(last - t0) / 1e9;
    ::close(in);
    ::close(out);
    return r;
}

}  // namespace bench
