/*
 * Resolves a host to a single address, waits for a socket with poll and receives without blocking.
 * When one of the socket calls fails, its mapped errno goes to sock_set_last_error, and
 * sock_last_error gives it back on the same thread. After so_wait_link reports SO_READY_READ,
 * so_recv_now fetches the data or learns of the close or error.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/net_addr_posix.h"
#include "platform/socket_client.h"

int32_t net_addr_lookup(const char* host, uint16_t port, net_addr* out) {
    // A numeric address needs no resolver (and gets no surprise from one).
    if (net_addr_parse(host, port, out))
        return 0;
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return -1;
    net_addr a;
    net_addr_from_sockaddr(found->ai_addr, &a);
    // The lookup passed no service name, so the result carries no port; it is filled in here in
    // network order.
    a.port_be = htons(port);
    freeaddrinfo(found);
    *out = a;
    return 0;
}

int32_t so_wait_readable(sock_t s, uint32_t ms) {
    pollfd p;
    p.fd = s;
    p.events = POLLIN;
    p.revents = 0;
    // A value above INT_MAX turns negative here, and poll then waits without limit.
    const int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n < 0)
        sock_set_last_error(sock_map_errno(errno));
    return n;
}

int32_t so_set_nonblocking(sock_t s) {
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
        sock_set_last_error(sock_map_errno(errno));
        return -1;
    }
    return 0;
}

int32_t so_recv_now(sock_t s, void* buf, int32_t len) {
    for (;;) {
        const ssize_t n = ::recv(s, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        // Zero means the peer closed its side, so an empty socket needs the separate
        // SO_NOTHING_YET.
        if (n >= 0)
            return static_cast<int32_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return SO_NOTHING_YET;
        sock_set_last_error(sock_map_errno(errno));
        return -1;
    }
}

int32_t so_wait_link(sock_t s, bool want_write, int wake_fd, uint32_t ms, uint32_t& ready) {
    pollfd p[2];
    p[0].fd = s;
    p[0].events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    p[0].revents = 0;
    p[1].fd = wake_fd;
    p[1].events = POLLIN;
    p[1].revents = 0;
    ready = 0;
    const int n = ::poll(p, 2, static_cast<int>(ms));
    if (n < 0) {
        // An interrupted wait looks like a time-out: 0 is returned and `ready` stays 0.
        if (errno == EINTR)
            return 0;
        sock_set_last_error(sock_map_errno(errno));
        return n;
    }
    // An error or hang-up is "readable": the next receive tells which.
    if (p[0].revents & (POLLIN | POLLERR | POLLHUP))
        ready |= SO_READY_READ;
    if (p[0].revents & POLLOUT)
        ready |= SO_READY_WRITE;
    if (p[1].revents & POLLIN)
        ready |= SO_READY_WAKE;
    return n;
}
