#include "slots/task_keepalive.h"

#include <cstdio>

#include "platform/clock_coarse.h"
#include "slots/hub.h"
#include "slots/task.h"
#include "ws/ws_control.h"

void keepalive_socket(sock_t s) {
    so_keepalive(s, g_hub.keepalive_ms);
    so_limit_unacked(s, g_hub.send_ack_timeout_ms);
}

void keepalive_start(G_TASK& self, ws_keepalive& k) {
    k = ws_keepalive{};
    // Draft-76 has no ping: its peers rely on TCP keepalive like raw ones.
    if (g_hub.keepalive_ms == 0 || !self.ws.ws_on.load() || self.ws.version.load() < 13)
        return;
    k.interval_ms = g_hub.keepalive_ms;
    k.last_ping_ms = clock_coarse_ms();
    self.ws.tls.set_recv_timeout(k.interval_ms);
}

void keepalive_heard(G_TASK& self, ws_keepalive& k) {
    if (k.interval_ms == 0)
        return;
    k.silent = 0;
    // A peer that keeps sending is pinged too: a proxy between it and the
    // hub may time out the other direction, which carries nothing else
    // when this peer is the only one talking.
    const uint64_t now = clock_coarse_ms();
    if (now - k.last_ping_ms >= k.interval_ms) {
        k.last_ping_ms = now;
        send_ping(self);
    }
}

bool keepalive_silent(G_TASK& self, ws_keepalive& k) {
    // While stopping, the hub's own close frame is out and the stop ends
    // the connection within its bound.
    if (stop_requested.load())
        return true;
    // Each wait that ran out saw nothing for a whole interval, so two in a
    // row are two silent intervals, whatever the clock's steps.
    if (++k.silent < 2) {
        k.last_ping_ms = clock_coarse_ms();
        send_ping(self);
        return true;
    }
    std::printf("\n!! ws(%u)  close 1001: nothing received for %u ms, no answer to pings\n", self.index,
                2 * k.interval_ms);
    count_own(self.counters.cut[CUT_KEEPALIVE]);
    // A peer that vanished takes nothing: neither the close frame nor the
    // alert is waited for.
    if (send_ws_close(self, WS_CLOSE_GOING_AWAY, false) && self.ws.tls.ssl.load() != nullptr)
        send_tls_close(self, false);
    return false;
}
