// relaybridge: one hub and one NATS subject joined, so hubs on several
// machines (or ports) form one room. The bridge is an ordinary WebSocket
// peer of its hub; it never exits because either side went away, only on
// SIGTERM or SIGINT, in order.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/bridge_args.h"
#include "bridge/bridge_console.h"
#include "bridge/bridge_counts.h"
#include "bridge/bridge_hub.h"
#include "bridge/bridge_nats.h"
#include "bridge/bridge_tls.h"
#include "platform/memory_arenas.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "platform/thread.h"

namespace {

constexpr uint32_t BACKOFF_FIRST_MS = 100;
constexpr uint32_t BACKOFF_LAST_MS = 5000;
// A link that stayed up this long was a working one: the next attempt
// starts from the first back-off again.
constexpr uint64_t STEADY_LINK_MS = 1000;
// How often the ticker looks at the summed gap lines and the stats line.
constexpr uint32_t TICK_MS = 250;
// The stop's bounds, within 5 s in all: the hub's answer to our close
// frame (and the link thread's end), then the NATS drain.
constexpr uint32_t HUB_CLOSE_WAIT_MS = 1500;
constexpr uint32_t HUB_DONE_MARGIN_MS = 500;
constexpr uint32_t NATS_DRAIN_MS = 2500;

struct bridge {
    bridge_counts counts;
    hub_link* hub = nullptr;
    nats_link* nats = nullptr;
    std::string where;  // the hub's HOST:PORT, for the lines
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;  // under lock: no new hub link from now on
    bool hub_done = false;  // under lock: the hub link has ended for good
};

// The one bridge, for the stop handler.
bridge* the_bridge = nullptr;

// Hub -> NATS, on the hub link's thread.
void hub_message(void* ctx, const uint8_t* data, size_t len) {
    static_cast<bridge*>(ctx)->nats->publish(data, len);
}

// NATS -> hub, on the library's delivery thread.
bool nats_message(void* ctx, const uint8_t* data, size_t len, bool more) {
    return static_cast<bridge*>(ctx)->hub->send_message(data, len, more);
}

void print_stats(bridge_counts& c) {
    bridge_say("stats  hub>nats %llu  nats>hub %llu  lost hub>nats %llu  lost nats>hub %llu  slow-consumer drops %llu  "
               "lost in transit %llu",
               static_cast<unsigned long long>(c.hub_to_nats.load(std::memory_order_relaxed)),
               static_cast<unsigned long long>(c.nats_to_hub.load(std::memory_order_relaxed)),
               static_cast<unsigned long long>(c.lost_to_nats.load(std::memory_order_relaxed)),
               static_cast<unsigned long long>(c.lost_to_hub.load(std::memory_order_relaxed)),
               static_cast<unsigned long long>(c.slow_dropped.load(std::memory_order_relaxed)),
               static_cast<unsigned long long>(c.lost_in_transit.load(std::memory_order_relaxed)));
}

// Runs for the life of the process: the summed gap lines when due, and the
// stats line every `seconds` (0: never).
void tick(bridge& b, uint32_t seconds) {
    uint64_t next_stats = process_monotonic_ms() + uint64_t{seconds} * 1000;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(TICK_MS));
        b.nats->flush_gap_lines();
        if (seconds != 0 && process_monotonic_ms() >= next_stats) {
            next_stats += uint64_t{seconds} * 1000;
            print_stats(b.counts);
        }
    }
}

// Waits `ms` or until the stop begins. True when stopping.
bool wait_or_stop(bridge& b, uint32_t ms) {
    std::unique_lock<std::mutex> lock(b.lock);
    return b.changed.wait_for(lock, std::chrono::milliseconds(ms), [&b] { return b.stopping; });
}

// Keeps the hub link up until the stop: connect, relay until it ends, wait
// the back-off (doubling from 100 ms to 5 s while attempts fail), again.
void serve_hub(bridge& b) {
    hub_link& hub = *b.hub;
    uint32_t backoff = BACKOFF_FIRST_MS;
    bool ever_up = false;
    while (!wait_or_stop(b, 0)) {
        std::string why;
        if (hub.open(why)) {
            bridge_say("hub %s %s  %s", b.where.c_str(), ever_up ? "reconnected" : "connected", hub.kind());
            ever_up = true;
            const uint64_t since = process_monotonic_ms();
            why = hub.run(hub_message, &b);
            if (process_monotonic_ms() - since >= STEADY_LINK_MS)
                backoff = BACKOFF_FIRST_MS;
            if (wait_or_stop(b, 0)) {
                bridge_say("hub %s left: %s", b.where.c_str(), why.c_str());
                break;
            }
            bridge_say("hub %s lost: %s, reconnecting in %u ms", b.where.c_str(), why.c_str(), backoff);
        } else {
            if (wait_or_stop(b, 0))
                break;
            bridge_say("hub %s not reached: %s, retrying in %u ms", b.where.c_str(), why.c_str(), backoff);
        }
        if (wait_or_stop(b, backoff))
            break;
        backoff = backoff * 2 < BACKOFF_LAST_MS ? backoff * 2 : BACKOFF_LAST_MS;
    }
    std::lock_guard<std::mutex> lock(b.lock);
    b.hub_done = true;
    b.changed.notify_all();
}

// The first SIGTERM or SIGINT, on a thread of its own. The hub link closes
// first: everything the hub sent before its close frame is published. Then
// the NATS connection drains: what was published leaves the library, and
// what it still delivers no longer reaches the hub (counted lost nats>hub).
void stop_in_order() {
    bridge& b = *the_bridge;
    bridge_say("stopping: closing the hub link, then draining NATS");
    {
        std::lock_guard<std::mutex> lock(b.lock);
        b.stopping = true;
        b.changed.notify_all();
    }
    b.hub->request_close(HUB_CLOSE_WAIT_MS);
    bool hub_done;
    {
        std::unique_lock<std::mutex> lock(b.lock);
        hub_done = b.changed.wait_for(lock, std::chrono::milliseconds(HUB_CLOSE_WAIT_MS + HUB_DONE_MARGIN_MS),
                                      [&b] { return b.hub_done; });
    }
    if (!hub_done)
        bridge_say("stopping: the hub link did not end in time");
    const bool drained = b.nats->drain(NATS_DRAIN_MS);
    // The library's threads end with the connection; not while the hub
    // link may still publish.
    if (hub_done)
        b.nats->release();
    b.nats->flush_gap_lines();
    print_stats(b.counts);
    bridge_say("stopped%s", drained ? "" : " (NATS not drained: what it still held is lost)");
}

}  // namespace

// Allocator arenas of the whole process (see main).
constexpr int32_t BRIDGE_MALLOC_ARENAS = 2;

int main(int argc, char** argv) {
    // Before any thread exists: the library's reader thread allocates every
    // message and the delivery thread frees it; with glibc's default of up
    // to eight arenas per core, what a flood left freed stays resident in
    // several of them. MALLOC_ARENA_MAX in the environment still wins.
    memory_arenas_limit(BRIDGE_MALLOC_ARENAS);
    // Unbuffered console, no SIGPIPE from a send to a closed hub.
    process_init_streams();
    // SIGINT and SIGTERM wait for the watcher: blocked before any thread
    // (the library's included) exists.
    stop_signals_block();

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

    // Both links, for the life of the process (the stop ends it without
    // tearing them down).
    static bridge b;
    static hub_link hub(args, b.counts);
    static nats_link nats(b.counts, nats_message, &b);
    b.hub = &hub;
    b.nats = &nats;
    b.where = bridge_hub_text(args);
    the_bridge = &b;

    // The banner: versions, what is joined, and this process's origin.
    std::printf("%s\nlibnats %s\n", bridge_tls_version(), nats_link::version());
    bridge_say("relaybridge  hub %s %s%s  room %s  subject %s  origin %s", b.where.c_str(), args.tls ? "WSS" : "WS",
               args.insecure ? " (certificate not checked)" : "", args.room.c_str(), subject.c_str(), nats.origin());

    // NATS first, so the subscription is in place when the hub starts
    // sending.
    if (!nats.start(args, subject, why)) {
        bridge_say("%s", why.c_str());
        return 1;
    }

    // The gap lines and, when asked, the stats line.
    std::thread(tick, std::ref(b), args.stats_seconds).detach();

    // From here a stop signal closes both links in order.
    if (stop_signals_watch(stop_in_order, THREAD_STACK_MIN) != 0) {
        bridge_say("no thread for the stop watcher");
        return 1;
    }

    // The hub link, until the stop.
    serve_hub(b);

    // Wait for the stop to finish, then leave without tearing down what the
    // library's threads may still touch.
    stop_signals_finish();
    process_exit_now(0);
}
