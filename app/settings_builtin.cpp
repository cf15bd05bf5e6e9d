// The built-in settings. The only file that sees the generated values, so a
// binary with other settings recompiles just this file with its own
// RELAY_BUILTIN_* definitions.
#include "app/settings_builtin.h"
#include "app/settings.h"

#include <cstdio>

relay_settings settings_builtin() {
    relay_settings s{};
    s.loud = RELAY_BUILTIN_LOUD;
    s.listen = RELAY_BUILTIN_LISTEN;
    s.print_once = RELAY_BUILTIN_PRINT_ONCE;
    s.print = RELAY_BUILTIN_PRINT;
    s.verbose = RELAY_BUILTIN_VERBOSE;
    s.write = RELAY_BUILTIN_WRITE;
    // Longer addresses are cut to fit; the text stays zero-terminated.
    std::snprintf(s.ip_local, sizeof s.ip_local, "%s", RELAY_BUILTIN_IP_LOCAL);
    std::snprintf(s.ip_remote, sizeof s.ip_remote, "%s", RELAY_BUILTIN_IP_REMOTE);
    s.port_local = RELAY_BUILTIN_PORT_LOCAL;
    s.port_remote = RELAY_BUILTIN_PORT_REMOTE;
    s.connections = RELAY_BUILTIN_CONNECTIONS;
    s.packet_length_r = RELAY_BUILTIN_PACKET_LENGTH_R;
    s.so_type = RELAY_BUILTIN_SO_TYPE;
    s.so_protocol = RELAY_BUILTIN_SO_PROTOCOL;
    return s;
}

uint32_t settings_builtin_send_ack_timeout_ms() {
    return RELAY_BUILTIN_SEND_ACK_TIMEOUT_MS;
}

uint32_t settings_builtin_keepalive_ms() {
    return RELAY_BUILTIN_KEEPALIVE_MS;
}

uint32_t settings_builtin_socket_buffer() {
    return RELAY_BUILTIN_SOCKET_BUFFER;
}

const char* settings_builtin_allowed_origins() {
    return RELAY_BUILTIN_ALLOWED_ORIGINS;
}

uint32_t settings_builtin_max_per_address() {
    return RELAY_BUILTIN_MAX_PER_ADDRESS;
}

const char* settings_builtin_kinds() {
    return RELAY_BUILTIN_KINDS;
}

const char* settings_builtin_proxy_from() {
    return RELAY_BUILTIN_PROXY_FROM;
}

const char* settings_builtin_metrics_from() {
    return RELAY_BUILTIN_METRICS_FROM;
}

const char* settings_builtin_client_ca() {
    return RELAY_BUILTIN_CLIENT_CA;
}
