// Client mode's outgoing connections: a bound socket per connection, then
// the connect of a connection record's socket.
#pragma once

#include <cstdint>

#include "net/net_conn.h"
#include "platform/socket.h"

// Creates a socket of `local`'s family with the standard options (`rcvbuf`,
// `sndbuf`) and binds it to `local`. Returns it, or SOCK_NONE after printing the failed call.
sock_t connector_socket(int32_t so_type, int32_t so_protocol, const net_addr& local, uint32_t rcvbuf, uint32_t sndbuf);

// Connects the socket the record carries to `remote`. 0 connected, -1 not,
// with the socket error in *error (the record's socket stays for the caller
// to close).
int32_t connector_connect(g_tls_t& tls, const net_addr& remote, int32_t* error);
