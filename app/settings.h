// The built-in settings, in their printed order.
#pragma once

#include <cstdint>

struct relay_settings {
    uint8_t loud;
    uint8_t listen;
    uint8_t print_once;
    uint8_t print;
    uint8_t verbose;
    uint8_t write;
    char ip_local[64];
    char ip_remote[64];
    uint16_t port_local;
    uint16_t port_remote;
    uint16_t connections;
    uint32_t packet_length_r;
    int32_t so_type;
    int32_t so_protocol;
};

// The values the program was built with.
relay_settings settings_builtin();
// Not a setting of the printed block: how long a send may go unacknowledged
// by the peer before the connection is dropped, in ms (0 = kernel default).
uint32_t settings_builtin_send_ack_timeout_ms();
// Not a setting of the printed block either: the interval in ms at which
// every RFC 6455 peer is pinged and after which TCP keepalive probes an
// idle peer connection; 0 = off.
uint32_t settings_builtin_keepalive_ms();
// Not a setting of the printed block either: SO_RCVBUF of every peer
// socket in bytes, SO_SNDBUF twice it; 0 leaves both to the kernel's
// auto-tuning.
uint32_t settings_builtin_socket_buffer();
// Not a setting of the printed block either: the origins (comma list) a
// browser's WebSocket request may come from; empty allows any. Static text.
const char* settings_builtin_allowed_origins();
// Not printed either: the guards of a hub on an open network. How many
// joined or joining peers one address may hold (0: no limit); the kinds of
// peer taken (comma list, empty: all four); the PEM file of CA certificates
// a TLS or WSS peer's certificate must chain to (empty: none asked).
uint32_t settings_builtin_max_per_address();
const char* settings_builtin_kinds();
const char* settings_builtin_client_ca();
// Not printed either: the trusted proxies (comma list of addresses and
// CIDR prefixes; empty: none), and the addresses /metrics answers.
const char* settings_builtin_proxy_from();
const char* settings_builtin_metrics_from();

// Normalises `s` (connection count, print_once), prints the reduction line
// and, with `verbose`, the settings block. Returns 0 when the settings are
// usable, -1 when not. Does not touch TLS: the caller does that first.
int32_t settings_normalise_and_print(relay_settings& s);
