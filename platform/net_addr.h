// Socket addresses of either family, and their text forms.
//
// The address is always held in its 16-byte IPv6 form, an IPv4 address as
// ::ffff:a.b.c.d, so one IPv4 peer has the same 16 bytes whether it came in
// on an IPv4 socket or on a dual-stack IPv6 one: a table keyed by peer
// address can use `ip` as it is. `v6` only says which kind of socket the
// address is used with.
#pragma once

#include <cstddef>
#include <cstdint>

struct net_addr {
    uint8_t ip[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};  // IPv4 any by default
    uint16_t port_be = 0;                                                     // network byte order
    uint8_t v6 = 0;  // 1: an IPv6 socket (sockaddr_in6); 0: an IPv4 socket
};

// Room for the longest text of net_addr_format: "[" 45 "]:" 5 and the zero.
constexpr size_t NET_ADDR_TEXT_SIZE = 56;

// The any-address of one family ("0.0.0.0" or "::") with `port` (host order).
net_addr net_addr_any(bool v6, uint16_t port);

// Reads a numeric address: a dotted IPv4 address (exactly four decimal
// parts, "127.0.0.1") for an IPv4 socket, or an IPv6 literal without
// brackets ("::1", "::", "::ffff:10.0.0.1") for an IPv6 socket. `port` is
// in host order. Returns false, leaving *out alone, for anything else: an
// empty text, a host name, "[::1]", a zone ("fe80::1%eth0").
bool net_addr_parse(const char* text, uint16_t port, net_addr* out);

// True when the address is an IPv4 address, also one seen through a
// dual-stack socket (::ffff:a.b.c.d).
bool net_addr_is_v4(const net_addr& a);

// Writes "a.b.c.d:port" for an IPv4 address (also a mapped one) and
// "[v6]:port" for any other, zero-terminated and cut to `cap`. Returns out.
// Allocates nothing.
const char* net_addr_format(const net_addr& a, char* out, size_t cap);
