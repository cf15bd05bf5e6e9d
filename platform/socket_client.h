// What a program that connects out needs besides the socket wrappers: a
// host name looked up to an IPv4 address and a bounded wait for data.
#pragma once

#include <cstdint>

#include "platform/socket.h"

// Looks `host` up (a dotted address or a name) and stores its first IPv4
// address in *addr_be (network order). Returns 0, or -1 when it has none.
int32_t ipv4_lookup(const char* host, uint32_t* addr_be);

// Waits up to `ms` milliseconds until `s` has data to read or has been
// closed. >0 ready, 0 time is up, <0 failed (error stored).
int32_t so_wait_readable(sock_t s, uint32_t ms);
