// G_SOCKET: the application object. It owns the settings, the buffer pool
// and the 32 slots; its constructor starts everything up to the point where
// every slot thread waits for work, run() serves, its destructor stops and
// releases everything in order.
#pragma once

#include <cstdint>

#include "app/settings.h"
#include "mem/ram.h"
#include "net/net_trust_list.h"
#include "platform/socket.h"
#include "slots/task.h"

constexpr uint32_t SLOT_COUNT = 32;

struct G_SOCKET {
    relay_settings settings;
    G_RAM ram;
    uint8_t initialised = 0;  // config() accepted the settings
    uint8_t kinds = 0x0F;     // KIND_* mask of the kinds taken, from config()
    trust_list proxy_from;    // trusted proxies, from config()
    trust_list metrics_from;  // addresses /metrics answers, from config()
    // Teardown after the slots: releases the TLS context and the pool.
    struct after_slots {
        G_SOCKET* owner;
        ~after_slots();
    } release_after_slots{this};
    G_TASK tasks[SLOT_COUNT];
    net_addr addr_local;
    net_addr addr_remote;

    G_SOCKET();
    ~G_SOCKET();
    G_SOCKET(const G_SOCKET&) = delete;
    G_SOCKET& operator=(const G_SOCKET&) = delete;

    // Fills, normalises and prints the settings, starts the TLS context.
    // 0 usable, -1 not.
    int32_t config();
    // Builds the two addresses and serves in server or client mode. -1
    // when an address setting cannot be used (printed).
    int32_t run();
    // addr_local and addr_remote from the settings (g_socket_addresses.cpp):
    // 0, or -1 after naming the setting that does not parse.
    int32_t build_addresses();
    // Server mode (g_socket_server.cpp): 0 after every reader has ended, -1
    // when the listening socket cannot be set up.
    int32_t server();
    // Client mode (g_socket_client.cpp): 0 after every reader has ended, -1 when
    // a socket cannot be created or bound, or the code of a failed connect.
    int32_t client();
};
