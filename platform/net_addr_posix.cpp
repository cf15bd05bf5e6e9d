/*
 * Converts between numeric text, the system's sockaddr forms and net_addr, which keeps an IPv4
 * address in its last four bytes behind a fixed twelve-byte prefix. Parsing and sockaddr
 * conversion build a local value and assign it last, so a rejected text leaves the caller's
 * address alone. Formatting picks the notation by that prefix, not by v6.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "platform/net_addr_posix.h"

namespace {

constexpr uint8_t V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

net_addr net_addr_any(bool v6, uint16_t port) {
    net_addr a;
    if (v6)
        std::memset(a.ip, 0, sizeof a.ip);
    a.v6 = v6 ? 1 : 0;
    a.port_be = htons(port);
    return a;
}

bool net_addr_parse(const char* text, uint16_t port, net_addr* out) {
    if (!text || !out)
        return false;
    net_addr a;
    in_addr v4;
    // inet_pton takes only the four-part dotted form (no "127.1", no octal).
    if (inet_pton(AF_INET, text, &v4) == 1) {
        std::memcpy(a.ip, V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX);
        std::memcpy(a.ip + 12, &v4, 4);
        a.v6 = 0;
    } else if (inet_pton(AF_INET6, text, a.ip) == 1) {
        a.v6 = 1;
    } else {
        return false;
    }
    a.port_be = htons(port);
    *out = a;
    return true;
}

bool net_addr_is_v4(const net_addr& a) {
    return std::memcmp(a.ip, V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX) == 0;
}

const char* net_addr_format(const net_addr& a, char* out, size_t cap) {
    // Without room for even the terminating zero, the buffer is left untouched.
    if (cap == 0)
        return out;
    char ip[INET6_ADDRSTRLEN] = "";
    const unsigned port = ntohs(a.port_be);
    if (net_addr_is_v4(a)) {
        inet_ntop(AF_INET, a.ip + 12, ip, sizeof ip);
        std::snprintf(out, cap, "%s:%u", ip, port);
    } else {
        inet_ntop(AF_INET6, a.ip, ip, sizeof ip);
        std::snprintf(out, cap, "[%s]:%u", ip, port);
    }
    return out;
}

void net_addr_from_sockaddr(const sockaddr* sa, net_addr* out) {
    net_addr a;
    if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::memcpy(a.ip, &s6->sin6_addr, sizeof a.ip);
        a.port_be = s6->sin6_port;
        a.v6 = 1;
    } else {
        const sockaddr_in* s4 = reinterpret_cast<const sockaddr_in*>(sa);
        // The twelve bytes before these keep the mapped prefix from net_addr's initialiser, and v6
        // stays 0.
        std::memcpy(a.ip + 12, &s4->sin_addr, 4);
        a.port_be = s4->sin_port;
    }
    *out = a;
}
