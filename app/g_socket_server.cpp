// Server mode: the listening socket, then every slot's reader serves
// connections from it until the run ends, while this thread keeps the door
// of a full room.
#include <cstdio>

#include "app/g_socket.h"
#include "net/net_listen_socket.h"
#include "slots/hub.h"
#include "slots/hub_door.h"
#include "slots/hub_kinds.h"
#include "slots/task.h"
#include "tls/tls_context.h"

int32_t G_SOCKET::server() {
    listen_socket_params p;
    p.so_type = settings.so_type;
    p.so_protocol = settings.so_protocol;
    p.addr = addr_local;
    // Accepted sockets inherit the listener's buffer sizes.
    p.rcvbuf = g_hub.socket_buffer;
    p.sndbuf = 2 * g_hub.socket_buffer;
    p.backlog = settings.connections;
    sock_t so = listen_socket_open(p);
    if (so == SOCK_NONE)
        return -1;
    // Only the kinds taken are announced: TLS and WSS need a certificate.
    char kinds[24];
    kinds_text(hub_kinds_offered(), ' ', kinds, sizeof(kinds));
    std::printf("%s  max connections: %u\n:: waiting for client connection...\n\n", kinds, settings.connections);
    so_listen = so;
    for (uint32_t i = 0; i < settings.connections; ++i)
        if (tasks[i].ev_wake_r.exists.load())
            event_set(tasks[i].ev_wake_r);
    // While every slot is taken, this thread refuses the newcomers.
    door_run();
    for (uint32_t i = 0; i < settings.connections; ++i)
        thread_wait_ended(tasks[i].thread_r);
    return 0;
}
