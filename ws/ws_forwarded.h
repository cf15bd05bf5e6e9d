// The client address an HTTP reverse proxy names in X-Forwarded-For: a pure
// judgement over the request bytes.
#pragma once

#include <cstdint>

#include "platform/net_addr.h"

// The rightmost entry of the X-Forwarded-For fields of the request in the
// `n` bytes at `req` (several fields read as one list, in order): the one
// the nearest proxy wrote; every entry left of it came from further away
// and may be the client's own invention. Entries are an IPv4 address, an
// IPv6 address, either with a port ("a.b.c.d:p", "[v6]:p") or an IPv6
// address in brackets; the port is dropped (`*out`'s port is 0). False,
// `*out` untouched, when there is no such field, its last entry is empty,
// or it is no address (a name, "unknown", an obfuscated identifier).
bool http_forwarded_for(const char* req, uint32_t n, net_addr* out);
