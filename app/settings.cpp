/*
 * Settles the connection count, then lets print_once switch print on, so that the optional
 * printout shows both adjusted values, and last decides whether the ports and the remote address
 * allow a start.
 */
#include "app/settings.h"

#include <cstdio>

namespace {

// Equals SLOT_COUNT in app/g_socket.h: G_SOCKET indexes its slot array by the connection count, so
// a larger limit here would run past the array.
constexpr uint16_t MAX_CONNECTIONS = 32;

void print_settings_block(const relay_settings& s) {
    std::printf(":: config ::\n");
    std::printf("  print:%u, print_once:%u, listen:%u, write:%u, connections:%u\n", s.print, s.print_once, s.listen,
                s.write, s.connections);
    std::printf("  verbose:%u, quiet:%u, packet_length_r:%llu\n", s.verbose, s.loud == 0 ? 1u : 0u,
                static_cast<unsigned long long>(s.packet_length_r));
    std::printf("  so_type:%u, so_protocol:%u\n", static_cast<unsigned>(s.so_type),
                static_cast<unsigned>(s.so_protocol));
    std::printf("  addr_local  %.64s:%u\n", s.ip_local, s.port_local);
    std::printf("  addr_remote %.64s:%u\n\n", s.ip_remote, s.port_remote);
    std::printf(":: ------ ::\n");
}

}  // namespace

int32_t settings_normalise_and_print(relay_settings& s) {
    // 0 asks for the mode's default, 32 when listening and 1 otherwise; a value such as 40 is cut
    // to 32 below.
    if (s.connections == 0)
        s.connections = s.listen == 1 ? MAX_CONNECTIONS : 1;
    if (s.connections > MAX_CONNECTIONS) {
        s.connections = MAX_CONNECTIONS;
        std::printf("!! G_SOCKET::config()  number of connections reduced to: %u\n\n", MAX_CONNECTIONS);
    }
    if (s.print_once == 1)
        s.print = 1;
    if (s.verbose == 1)
        print_settings_block(s);

    // Server mode needs a port to listen on; otherwise a remote to reach.
    if (s.listen == 1 && s.port_local != 0)
        return 0;
    if (s.ip_remote[0] != '\0' && s.port_remote != 0)
        return 0;
    return -1;
}
