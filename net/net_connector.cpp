/*
 * Builds outgoing connections in two separate steps: one makes a socket bound to a local address,
 * the other borrows a record's socket just long enough to connect it.
 */
#include "net/net_connector.h"

#include "platform/console_error.h"

sock_t connector_socket(int32_t so_type, int32_t so_protocol, const net_addr& local, uint32_t rcvbuf, uint32_t sndbuf) {
    sock_t so = so_socket(so_type, so_protocol, local.v6 != 0);
    if (so == SOCK_NONE) {
        print_error(static_cast<uint32_t>(sock_last_error()),
                    local.v6 ? "socket(AF_INET6, cso_type, cso_protocol)" : "socket(AF_INET, cso_type, cso_protocol)");
        return SOCK_NONE;
    }
    so_set_standard_options(so, rcvbuf, sndbuf);
    if (so_bind(so, local) != 0) {
        print_error(static_cast<uint32_t>(sock_last_error()),
                    "\nbind(tasks[i]->so, (sockaddr *) &addr_local, sizeof(addr_local))");
        // The error code was read before these calls, which could replace it; the caller gets no
        // socket to close.
        so_shutdown_both(so);
        so_close(so);
        return SOCK_NONE;
    }
    return so;
}

int32_t connector_connect(g_tls_t& tls, const net_addr& remote, int32_t* error) {
    sock_t so = tls.acquire_so(0);
    int32_t r = so == SOCK_NONE ? -1 : so_connect(so, remote);
    *error = sock_last_error();
    // Released only after the error is stored, so cleanup cannot change what the caller sees.
    if (so != SOCK_NONE)
        tls.release_so(so);
    return r == 0 ? 0 : -1;
}
