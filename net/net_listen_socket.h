// The listening socket of server mode.
#pragma once

#include <cstdint>

#include "platform/socket.h"

struct listen_socket_params {
    int32_t so_type = 1;
    int32_t so_protocol = 6;
    net_addr addr;        // where to listen: its family is the socket's
    uint32_t rcvbuf = 0;  // SO_RCVBUF and SO_SNDBUF of the socket
    uint32_t sndbuf = 0;
    int32_t backlog = 0;
};

// Creates the socket, gives it the standard options, binds it (printing the
// ":: bind(...)" line) and starts listening. Returns the socket, or
// SOCK_NONE after printing the failed call.
sock_t listen_socket_open(const listen_socket_params& p);
