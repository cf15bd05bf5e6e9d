#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_client.h"

int32_t ipv4_lookup(const char* host, uint32_t* addr_be) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return -1;
    *addr_be = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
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
