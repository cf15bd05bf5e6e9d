// relaybridge: one hub and one NATS subject joined, so hubs on several
// machines (or ports) form one room. The bridge is an ordinary WebSocket
// peer of its hub; it never exits because either side went away.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bridge/bridge_args.h"
#include "bridge/bridge_console.h"
#include "bridge/bridge_counts.h"
#include "bridge/bridge_hub.h"
#include "bridge/bridge_nats.h"
#include "bridge/bridge_tls.h"
#include "platform/process.h"

namespace {

constexpr uint32_t BACKOFF_FIRST_MS = 100;
constexpr uint32_t BACKOFF_LAST_MS = 5000;
// A link that stayed up this long was a working one: the next attempt
// starts from the first back-off again.
constexpr uint64_t STEADY_LINK_MS = 1000;

struct bridge {
    bridge_counts counts;
    hub_link* hub = nullptr;
    nats_link* nats = nullptr;
};

// Hub -> NATS, on the hub reader's thread.
void hub_message(void* ctx, const uint8_t* data, size_t len) {
    static_cast<bridge*>(ctx)->nats->publish(data, len);
}

// NATS -> hub, on the library's delivery thread.
bool nats_message(void* ctx, const uint8_t* data, size_t len) {
    return static_cast<bridge*>(ctx)->hub->send_message(data, len);
}

void print_stats(bridge_counts& c, uint32_t seconds) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        bridge_say(
            "stats  hub>nats %llu  nats>hub %llu  lost hub>nats %llu  lost nats>hub %llu  slow-consumer drops %llu",
            static_cast<unsigned long long>(c.hub_to_nats.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(c.nats_to_hub.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(c.lost_to_nats.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(c.lost_to_hub.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(c.slow_dropped.load(std::memory_order_relaxed)));
    }
}

// Keeps the hub link up for ever: connect, relay until it ends, wait the
// back-off (doubling from 100 ms to 5 s while attempts fail), again.
[[noreturn]] void serve_hub(bridge& b, const std::string& where) {
    hub_link& hub = *b.hub;
    uint32_t backoff = BACKOFF_FIRST_MS;
    bool ever_up = false;
    for (;;) {
        std::string why;
        if (hub.open(why)) {
            bridge_say("hub %s %s  %s", where.c_str(), ever_up ? "reconnected" : "connected", hub.kind());
            ever_up = true;
            const uint64_t since = process_monotonic_ms();
            why = hub.run(hub_message, &b);
            if (process_monotonic_ms() - since >= STEADY_LINK_MS)
                backoff = BACKOFF_FIRST_MS;
            bridge_say("hub %s lost: %s, reconnecting in %u ms", where.c_str(), why.c_str(), backoff);
        } else {
            bridge_say("hub %s not reached: %s, retrying in %u ms", where.c_str(), why.c_str(), backoff);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff));
        backoff = backoff * 2 < BACKOFF_LAST_MS ? backoff * 2 : BACKOFF_LAST_MS;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Unbuffered console, no SIGPIPE from a send to a closed hub.
    process_init_streams();

    // The command line; a refused one exits with 2.
    bridge_args args;
    std::string why;
    const int32_t parsed = bridge_parse_args(argc, argv, args, why);
    if (parsed == BRIDGE_ARGS_HELP) {
        std::fputs(bridge_usage(), stdout);
        return 0;
    }
    if (parsed == BRIDGE_ARGS_BAD) {
        std::fprintf(stderr, "relaybridge: %s\n(relaybridge --help lists the options)\n", why.c_str());
        return BRIDGE_ARGS_BAD;
    }
    const std::string subject = bridge_subject(args.room);
    const std::string where = bridge_hub_text(args);

    // The banner: versions and what is joined.
    std::printf("%s\nlibnats %s\n", bridge_tls_version(), nats_link::version());
    bridge_say("relaybridge  hub %s %s%s  room %s  subject %s", where.c_str(), args.tls ? "WSS" : "WS",
               args.insecure ? " (certificate not checked)" : "", args.room.c_str(), subject.c_str());

    // Both links; NATS first, so the subscription is in place when the hub
    // starts sending.
    static bridge b;
    static hub_link hub(args);
    static nats_link nats(b.counts, nats_message, &b);
    b.hub = &hub;
    b.nats = &nats;
    if (!nats.start(args, subject, why)) {
        bridge_say("%s", why.c_str());
        return 1;
    }

    // The stats line every N seconds, when asked.
    if (args.stats_seconds != 0)
        std::thread(print_stats, std::ref(b.counts), args.stats_seconds).detach();

    // The hub link, for ever.
    serve_hub(b, where);
}
