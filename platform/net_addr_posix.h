// The system's socket address forms and net_addr, for platform/ files only.
#pragma once

#include <sys/socket.h>

#include "platform/net_addr.h"

// The address and port of `sa` (AF_INET or AF_INET6); an IPv4 address
// becomes its ::ffff: form, and `v6` follows the family of `sa`.
void net_addr_from_sockaddr(const sockaddr* sa, net_addr* out);
