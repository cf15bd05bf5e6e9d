// The transport operations of a connection: one table for plain sockets,
// one for TLS sessions. A connection record points at the plain table from
// the start, at the TLS table once its session is open, and back at the
// plain table when the session closes; its public operations call through
// the table, so what a connection is gets decided once, here in net/.
#pragma once

#include <cstdint>

#include "net/net_plain_io.h"
#include "platform/socket.h"

struct g_tls_t;

struct net_transport_ops {
    bool tls;  // what the connection is: a TLS session or a plain socket
    int32_t (*recv)(g_tls_t& c, uint8_t* buf, uint32_t size);
    int32_t (*peek)(g_tls_t& c, uint8_t* buf, uint32_t size);
    int32_t (*recv_within)(g_tls_t& c, uint8_t* buf, uint32_t size, uint32_t ms);
    int32_t (*send)(g_tls_t& c, const uint8_t* buf, uint32_t len, uint32_t id);
    net_now_result (*send_now)(g_tls_t& c, const so_piece* pieces, uint32_t count, uint32_t id, uint32_t* taken,
                               bool more);
    net_now_result (*close_notify_now)(g_tls_t& c, uint32_t id);
    void (*push)(g_tls_t& c, uint32_t id);
    uint32_t (*unread)(g_tls_t& c);
};

// The two tables (net_transport.cpp); g_tls_t lets them reach its parts.
struct net_transports {
    static const net_transport_ops plain;
    static const net_transport_ops tls;

private:
    static int32_t plain_recv(g_tls_t& c, uint8_t* buf, uint32_t size);
    static int32_t plain_peek(g_tls_t& c, uint8_t* buf, uint32_t size);
    static int32_t plain_recv_within(g_tls_t& c, uint8_t* buf, uint32_t size, uint32_t ms);
    static int32_t plain_send(g_tls_t& c, const uint8_t* buf, uint32_t len, uint32_t id);
    static net_now_result plain_send_now(g_tls_t& c, const so_piece* pieces, uint32_t count, uint32_t id,
                                         uint32_t* taken, bool more);
    static net_now_result plain_close_notify_now(g_tls_t& c, uint32_t id);
    static void plain_push(g_tls_t& c, uint32_t id);
    static uint32_t plain_unread(g_tls_t& c);
    static int32_t tls_recv(g_tls_t& c, uint8_t* buf, uint32_t size);
    static int32_t tls_peek(g_tls_t& c, uint8_t* buf, uint32_t size);
    static int32_t tls_recv_within(g_tls_t& c, uint8_t* buf, uint32_t size, uint32_t ms);
    static int32_t tls_send(g_tls_t& c, const uint8_t* buf, uint32_t len, uint32_t id);
    static net_now_result tls_send_now(g_tls_t& c, const so_piece* pieces, uint32_t count, uint32_t id, uint32_t* taken,
                                       bool more);
    static net_now_result tls_close_notify_now(g_tls_t& c, uint32_t id);
    static void tls_push(g_tls_t& c, uint32_t id);
    static uint32_t tls_unread(g_tls_t& c);
};
