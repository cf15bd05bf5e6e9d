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

// Puts `s` in non-blocking mode: a receive or send that cannot go on at once
// returns instead of waiting. 0, or -1 with the error stored.
int32_t so_set_nonblocking(sock_t s);
// Result of so_recv_now besides a byte count.
constexpr int32_t SO_NOTHING_YET = -2;
// One receive that does not wait: >0 bytes, 0 orderly close, -1 error
// (stored), SO_NOTHING_YET when nothing has arrived.
int32_t so_recv_now(sock_t s, void* buf, int32_t len);

// What so_wait_link found ready, as bits.
constexpr uint32_t SO_READY_READ = 1;   // `s` has data, or was closed
constexpr uint32_t SO_READY_WRITE = 2;  // `s` takes more (asked for with want_write)
constexpr uint32_t SO_READY_WAKE = 4;   // `wake_fd` was signalled
// Waits up to `ms` milliseconds until `s` is readable (or writable, with
// `want_write`) or `wake_fd` (a wake_t's descriptor) is signalled, and
// stores what was found in `ready`. >0 something ready, 0 time is up, <0
// failed (error stored).
int32_t so_wait_link(sock_t s, bool want_write, int wake_fd, uint32_t ms, uint32_t& ready);
