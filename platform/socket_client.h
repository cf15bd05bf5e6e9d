// What a program that connects out needs besides the socket wrappers: a
// host name looked up to an address and a bounded wait for data.
#pragma once

#include <cstdint>

#include "platform/socket.h"

// Looks `host` up (a dotted IPv4 address, an IPv6 literal or a name that
// resolves to either family) and stores the first address the resolver
// gives, with `port` (host order), in *out. Returns 0, or -1 when it has
// none.
int32_t net_addr_lookup(const char* host, uint16_t port, net_addr* out);

// Waits up to `ms` milliseconds until `s` has data to read or has been
// closed. >0 ready, 0 time is up, <0 failed (error stored).
int32_t so_wait_readable(sock_t s, uint32_t ms);
