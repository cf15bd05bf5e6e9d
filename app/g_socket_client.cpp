// Client mode: one plain connection per slot in use to the remote server,
// from consecutive local ports; each slot's reader receives and drops what
// the server sends until the server closes it.
#include <cstdio>

#include "app/g_socket.h"
#include "net/net_connector.h"
#include "platform/console_error.h"
#include "slots/hub.h"
#include "slots/task.h"

namespace {

// Lets a slot that will never connect wind down at once.
void release_slot(G_TASK& slot) {
    slot.running = 0;
    if (slot.ev_wake_r.exists.load())
        event_set(slot.ev_wake_r);
}

}  // namespace

int32_t G_SOCKET::client() {
    char remote_text[NET_ADDR_TEXT_SIZE];
    std::printf(":: connecting to server (%s)\n", net_addr_format(addr_remote, remote_text, sizeof remote_text));
    stopping = 1;

    const uint32_t count = settings.connections;
    for (uint32_t i = 0; i < count; ++i) {
        addr_local.port_be = net_htons(settings.port_local);
        if (settings.port_local != 0)
            ++settings.port_local;
        sock_t so = connector_socket(settings.so_type, settings.so_protocol, addr_local, g_hub.socket_buffer,
                                     2 * g_hub.socket_buffer);
        if (so == SOCK_NONE)
            return -1;
        // A server that vanished is noticed within about two intervals.
        so_keepalive(so, g_hub.keepalive_ms);
        tasks[i].ws.tls.attach(so);
    }

    for (uint32_t i = 0; i < count; ++i) {
        G_TASK& slot = tasks[i];
        // Stopped while connecting: the rest are never opened.
        if (stop_requested.load()) {
            slot.ws.tls.close();
            release_slot(slot);
            continue;
        }
        int32_t e = 0;
        int32_t r = connector_connect(slot.ws.tls, addr_remote, &e);
        if (r == 0) {
            slot.connected = 1;
            if (slot.ev_wake_r.exists.load())
                event_set(slot.ev_wake_r);
            continue;
        }
        slot.ws.tls.close();
        if (!settings.loud)
            std::printf(":: connect(%u) ", slot.index);
        print_error(static_cast<uint32_t>(e), "connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)");
        if (e == SOCK_ECONNABORTED) {
            release_slot(slot);
            continue;
        }
        if (sock_err_refused(e)) {
            for (uint32_t j = i; j < count; ++j)
                release_slot(tasks[j]);
            break;
        }
        return e;
    }

    for (uint32_t i = 0; i < count; ++i)
        if (tasks[i].ev_wake_w.exists.load())
            event_set(tasks[i].ev_wake_w);
    for (uint32_t i = 0; i < count; ++i)
        thread_wait_ended(tasks[i].thread_r);
    return 0;
}
