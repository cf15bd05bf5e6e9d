#include "slots/hub_metrics.h"

#include "platform/process.h"
#include "platform/relay_version.h"
#include "slots/hub.h"
#include "slots/hub_door.h"
#include "slots/hub_kinds.h"
#include "slots/task.h"
#include "tls/tls_context.h"

namespace {

uint64_t read(const std::atomic<uint64_t>& c) {
    return c.load(std::memory_order_relaxed);
}

// The index of a kind in the snapshot's peers: RAW, TLS, WS, WSS.
uint32_t kind_index(uint8_t kind) {
    return kind == KIND_TLS ? 1 : kind == KIND_WS ? 2 : kind == KIND_WSS ? 3 : 0;
}

}  // namespace

void hub_metrics_snapshot(metrics_snapshot* s) {
    *s = metrics_snapshot{};
    s->slots = g_hub.connections;
    for (uint32_t i = 0; i < g_hub.connections; ++i) {
        G_TASK& t = g_hub.tasks[i];
        if (t.joined.load())
            ++s->peers[kind_index(kind_of(t.ws.tls.ssl.load() != nullptr, t.ws.ws_on.load() != 0))];
        const slot_counters& c = t.counters;
        s->accepted += read(c.accepted);
        for (uint32_t r = 0; r < REFUSED_COUNT; ++r)
            s->refused[r] += read(c.refused[r]);
        s->received_messages += read(c.received_messages);
        s->received_bytes += read(c.received_bytes);
        s->delivered_messages += read(c.delivered_messages);
        s->delivered_bytes += read(c.delivered_bytes);
        for (uint32_t k = 0; k < CUT_COUNT; ++k)
            s->cut[k] += read(c.cut[k]);
        s->tls_ok += read(c.tls_ok);
        s->tls_failed += read(c.tls_failed);
    }
    // The door of a full room accepts only to refuse.
    const uint64_t door = door_accepted();
    s->accepted += door;
    s->refused[REFUSED_FULL] += door;
    s->certificate_expiry_s = tls_certificate_expiry_s();
    s->version = RELAY_VERSION;
    s->resident_bytes = process_resident_bytes();
    s->open_fds = process_open_fds();
    s->start_time_s = g_hub.start_wall_s;
}
