// The local and remote addresses of the run, from the address settings.
#include <cstdio>

#include "app/g_socket.h"

namespace {

// Reads one address setting. A text that is no numeric address is a
// start-up failure named on the console: taken as some other address, the
// hub would bind or connect where nobody meant it to and wait for
// connections that never come.
bool parse_setting(const char* name, const char* text, uint16_t port, net_addr* out) {
    if (net_addr_parse(text, port, out))
        return true;
    std::printf("!! %s: \"%s\" is not an IPv4 or IPv6 address\n", name, text);
    return false;
}

}  // namespace

int32_t G_SOCKET::build_addresses() {
    const bool client_mode = settings.listen == 0;
    net_addr remote = net_addr_any(false, settings.port_remote);
    if (settings.ip_remote[0] && !parse_setting("RELAY_IP_REMOTE", settings.ip_remote, settings.port_remote, &remote))
        return -1;
    net_addr local;
    if (settings.ip_local[0]) {
        if (!parse_setting("RELAY_IP_LOCAL", settings.ip_local, settings.port_local, &local))
            return -1;
    } else {
        // Any local address: IPv4, as always; a client bound to any address
        // takes the family of the server it connects to.
        local = net_addr_any(client_mode && remote.v6, settings.port_local);
    }
    if (client_mode) {
        // An IPv6 socket reaches an IPv4 server through the server's
        // ::ffff: form; an IPv4 socket cannot reach an IPv6 server.
        if (local.v6)
            remote.v6 = 1;
        else if (remote.v6) {
            std::printf("!! RELAY_IP_LOCAL: \"%s\" is IPv4, RELAY_IP_REMOTE: \"%s\" is IPv6\n", settings.ip_local,
                        settings.ip_remote);
            return -1;
        }
    }
    addr_local = local;
    addr_remote = remote;
    return 0;
}
