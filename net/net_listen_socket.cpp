/*
 * Takes a socket from creation through bind to listen, and any failing step prints its error,
 * closes what was opened and yields SOCK_NONE.
 */
#include "net/net_listen_socket.h"

#include <cstdio>

#include "platform/console_error.h"

sock_t listen_socket_open(const listen_socket_params& p) {
    sock_t so = so_socket(p.so_type, p.so_protocol, p.addr.v6 != 0);
    if (so == SOCK_NONE) {
        print_error(static_cast<uint32_t>(sock_last_error()),
                    p.addr.v6 ? "socket(AF_INET6, cso_type, cso_protocol)" : "socket(AF_INET, cso_type, cso_protocol)");
        return SOCK_NONE;
    }
    so_set_standard_options(so, p.rcvbuf, p.sndbuf);
    char where[NET_ADDR_TEXT_SIZE];
    // No newline here, so later output can continue this line; the bind error text starts with its
    // own newline to leave it.
    std::printf(":: bind(%s)  ", net_addr_format(p.addr, where, sizeof where));
    if (so_bind(so, p.addr) != 0) {
        print_error(static_cast<uint32_t>(sock_last_error()),
                    "\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))");
        so_shutdown_both(so);
        so_close(so);
        return SOCK_NONE;
    }
    if (so_listen_start(so, p.backlog) != 0) {
        print_error(static_cast<uint32_t>(sock_last_error()), "listen(so, cw_connections)");
        // The socket is already bound here, so closing it also gives up the address.
        so_shutdown_both(so);
        so_close(so);
        return SOCK_NONE;
    }
    return so;
}
