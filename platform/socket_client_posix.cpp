#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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
    if (found->ai_family == AF_INET6) {
        std::memcpy(a.ip, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, sizeof a.ip);
        a.v6 = 1;
    } else {
        std::memcpy(a.ip + 12, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, 4);
    }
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
    const int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n < 0)
        sock_set_last_error(sock_map_errno(errno));
    return n;
}
