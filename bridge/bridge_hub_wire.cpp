#include "bridge/bridge_hub_wire.h"

#include "platform/socket_client.h"

int32_t hub_wire::read(uint8_t* buf, int32_t len) {
    const int32_t n =
        tls ? bridge_tls_read(tls, buf, len) : (nonblocking ? so_recv_now(s, buf, len) : so_recv(s, buf, len, false));
    return n == BRIDGE_TLS_AGAIN || n == SO_NOTHING_YET ? HUB_WIRE_AGAIN : n;
}

int32_t hub_wire::write_all(const uint8_t* buf, size_t len) {
    return tls ? bridge_tls_write(tls, buf, static_cast<int32_t>(len)) : so_send(s, buf, static_cast<int32_t>(len));
}

int32_t hub_wire::write_some(const uint8_t* buf, size_t len) {
    const int32_t n32 = len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len);
    int32_t n;
    if (tls) {
        n = bridge_tls_write_now(tls, buf, n32);
    } else {
        const so_piece piece = {buf, static_cast<uint32_t>(n32)};
        n = so_send_now(s, &piece, 1);
    }
    return n == BRIDGE_TLS_AGAIN ? 0 : n;
}

bool hub_wire::pending() const {
    return tls && bridge_tls_pending(tls);
}

void hub_wire::close() {
    bridge_tls_free(tls);
    tls = nullptr;
    nonblocking = false;
    if (s != SOCK_NONE) {
        so_close(s);
        s = SOCK_NONE;
    }
}
