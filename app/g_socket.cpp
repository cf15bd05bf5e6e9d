// The application object: start-up, run and the ordered teardown.
#include "app/g_socket.h"

#include <cstdio>
#include <cstring>

#include "mem/ram_layout.h"
#include "platform/console_error.h"
#include "platform/process.h"
#include "slots/hub.h"
#include "slots/hub_kinds.h"
#include "tls/tls_context.h"

G_SOCKET::G_SOCKET() {
    // 1. the pool descriptor learns the large-page size the clamps need
    ram.init();
    // 2. the 32 slots are members, constructed in index order by now
    // 3. settings, TLS context and certificate
    initialised = 0;
    if (config() != 0)
        return;
    // 4. usable settings
    initialised = 1;
    process_set_locale();
    // 5. clamps, written back after the printout
    settings.packet_length_r = clamp_packet_length(settings.packet_length_r, settings.so_protocol, ram.large_page_size);
    // 6. one block for every slot's buffers
    const uint32_t L = settings.packet_length_r;
    const uint32_t R = round_region(L);
    ram.report = 1;
    ram.alloc(large_pages_needed(settings.connections, R, ram.large_page_size));
    // 7. no memory, no hub
    if (!ram.ram)
        process_exit_now(1);
    // 8. values every thread reads
    g_hub.tasks = tasks;
    g_hub.listen = settings.listen;
    g_hub.connections = settings.connections;
    g_hub.packet_length_r = L;
    g_hub.size_send_area = 2 * L;
    g_hub.thread_stack_size = ram.granularity > THREAD_STACK_MIN ? ram.granularity : THREAD_STACK_MIN;
    g_hub.send_ack_timeout_ms = settings_builtin_send_ack_timeout_ms();
    g_hub.keepalive_ms = settings_builtin_keepalive_ms();
    g_hub.socket_buffer = settings_builtin_socket_buffer();
    g_hub.allowed_origins = settings_builtin_allowed_origins();
    g_hub.max_per_address = settings_builtin_max_per_address();
    g_hub.kinds = kinds;
    g_hub.start_ms = process_monotonic_ms();
    g_hub.start_wall_s = process_wall_time_s();
    g_hub.proxy_from = proxy_from;
    g_hub.metrics_from = metrics_from;
    // 9. buffers and threads for the slots in use
    for (uint32_t i = 0; i < settings.connections; ++i) {
        G_TASK& t = tasks[i];
        t.loud = settings.loud;
        t.write = settings.write;
        uint8_t* region = ram.ram + slot_region_offset(i, R);
        t.pRAM = region;
        t.p_send_base = t.p_send_next = region + R;
        t.p_send = nullptr;
        t.send_flip = 0;
        t.size_send_max = L;
        t.start();
    }
    // 10. the other slots stay idle; 11. the process-level thread
    start_bootstrap_p(&tasks[0]);
}

// The slots are destroyed first, from the last to the first (the member
// array's own order); only then does this member, declared before them,
// release what their threads used.
G_SOCKET::after_slots::~after_slots() {
    G_SOCKET& app = *owner;
    thread_join(thread_p);
    if (app.initialised) {
        app.initialised = 0;
        tls_teardown();
        app.ram.release();
    }
    app.ram.reset();
}

G_SOCKET::~G_SOCKET() = default;

int32_t G_SOCKET::config() {
    settings = settings_builtin();
    if (!tls_server_enabled()) {
        print_tls_version_line();
        tls_server_startup();
    }
    load_cer(u"mintara.pem", u"mintara.pem");
    // Client certificates are asked only with a CA file; one that cannot
    // be read would leave the hub open to everyone: no start.
    const char* client_ca = settings_builtin_client_ca();
    if (client_ca[0] != 0 && tls_set_client_ca(client_ca) != 0)
        process_exit_now(1);
    if (kinds_parse(settings_builtin_kinds(), &kinds) != 0) {
        std::printf("!! G_SOCKET::config()  RELAY_KINDS names no kind: %s\n", settings_builtin_kinds());
        return -1;
    }
    char bad[64];
    if (trust_list_parse(settings_builtin_proxy_from(), &proxy_from, bad, sizeof bad) != 0) {
        std::printf("!! G_SOCKET::config()  RELAY_PROXY_FROM: \"%s\" is not an address or CIDR prefix\n", bad);
        return -1;
    }
    if (trust_list_parse(settings_builtin_metrics_from(), &metrics_from, bad, sizeof bad) != 0) {
        std::printf("!! G_SOCKET::config()  RELAY_METRICS_FROM: \"%s\" is not an address or CIDR prefix\n", bad);
        return -1;
    }
    return settings_normalise_and_print(settings);
}

int32_t G_SOCKET::run() {
    if (build_addresses() != 0)
        return -1;
    return settings.listen ? server() : client();
}
