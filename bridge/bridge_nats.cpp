#include "bridge/bridge_nats.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include "bridge/bridge_args.h"
#include "bridge/bridge_console.h"
#include "bridge/bridge_seq.h"
#include "platform/process.h"

struct nats_link::state {
    bridge_counts& counts;
    deliver_fn deliver;
    void* ctx;
    std::string subject;
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    natsSubscription* sub = nullptr;
    // This process's origin, as a number and as its header text.
    uint64_t origin = 0;
    char origin_text[RELAY_ORIGIN_TEXT] = {};
    uint64_t next_seq = 1;         // under publish's caller: one publishing thread
    seq_tracker heard;             // delivery thread only
    uint64_t drops_explained = 0;  // delivery thread only: slow-consumer drops seen as gaps
    std::mutex gap_lock;           // the pacer: the delivery thread and the ticker
    gap_pacer gaps;
    std::mutex closed_lock;  // `closed`, set by the library's closed callback
    std::condition_variable closed_cv;
    bool closed = false;
    std::atomic<bool> stopping{false};  // the drain has begun
};

namespace {

// Between attempts on the same server; every server of the list is tried
// in turn, without end.
constexpr int64_t RECONNECT_WAIT_MS = 250;
// The pending count bound: one message per this many bytes of the limit.
// The library counts a message's payload and headers only, while each
// pending message also holds the library's record of it and its subject:
// for small messages the count is the bound that holds the memory.
constexpr int64_t PENDING_BYTES_PER_MESSAGE = 512;
// The closed callback follows the drain's own time-out by this at most.
constexpr uint32_t DRAIN_MARGIN_MS = 250;

std::string connected_url(natsConnection* nc) {
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof(url));
    return url;
}

void say_gap(const gap_line& g) {
    char origin[RELAY_ORIGIN_TEXT];
    relay_origin_format(g.origin, origin);
    if (g.gaps == 1)
        bridge_say("lost in transit %llu from origin %s", static_cast<unsigned long long>(g.missed), origin);
    else
        bridge_say("lost in transit %llu in %llu gaps, the latest from origin %s",
                   static_cast<unsigned long long>(g.missed), static_cast<unsigned long long>(g.gaps), origin);
}

// Judges the message's origin and sequence. False for a message of our own
// origin, which is dropped. A message without both headers (another
// publisher on the subject) is relayed unjudged.
bool check_transit(nats_link::state* st, natsMsg* msg) {
    const char* origin_text = nullptr;
    const char* seq_text = nullptr;
    uint64_t origin = 0, seq = 0;
    if (natsMsgHeader_Get(msg, RELAY_ORIGIN_HEADER, &origin_text) != NATS_OK ||
        !relay_origin_parse(origin_text, origin))
        return true;
    // Besides no-echo: a second bridge of this room on a server that
    // ignores no-echo, or a message routed back, never reaches the hub twice.
    if (origin == st->origin)
        return false;
    if (natsMsgHeader_Get(msg, RELAY_SEQ_HEADER, &seq_text) != NATS_OK || !relay_seq_parse(seq_text, seq))
        return true;
    const seq_result r = st->heard.note(origin, seq);
    if (r.verdict != seq_verdict::gap)
        return true;
    // What the library dropped here (a slow consumer) is a gap as well, but
    // counted as such already. The drops arrived before the message that
    // shows the gap, so the library's count holds them by now.
    int64_t dropped = 0;
    natsSubscription_GetDropped(st->sub, &dropped);
    const uint64_t unexplained =
        static_cast<uint64_t>(dropped) > st->drops_explained ? static_cast<uint64_t>(dropped) - st->drops_explained : 0;
    const uint64_t explained = unexplained < r.missed ? unexplained : r.missed;
    st->drops_explained += explained;
    const uint64_t lost = r.missed - explained;
    if (lost == 0)
        return true;
    st->counts.lost_in_transit.fetch_add(lost, std::memory_order_relaxed);
    gap_line line;
    bool due;
    {
        std::lock_guard<std::mutex> lock(st->gap_lock);
        due = st->gaps.add(origin, lost, process_monotonic_ms(), line);
    }
    if (due)
        say_gap(line);
    return true;
}

void on_msg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* st = static_cast<nats_link::state*>(closure);
    if (!check_transit(st, msg)) {
        natsMsg_Destroy(msg);
        return;
    }
    // The library takes a message off the pending list before it calls
    // here, so what it counts is behind this one.
    int waiting = 0;
    const bool more = natsSubscription_GetPending(st->sub, &waiting, nullptr) == NATS_OK && waiting > 0;
    const bool handed = st->deliver(st->ctx, reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg)),
                                    static_cast<size_t>(natsMsg_GetDataLength(msg)), more);
    // Sent ones are counted by the hub link when they leave for the hub.
    if (!handed)
        st->counts.lost_to_hub.fetch_add(1, std::memory_order_relaxed);
    natsMsg_Destroy(msg);
}

void on_connected(natsConnection* nc, void*) {
    bridge_say("nats connected %s", connected_url(nc).c_str());
}

void on_disconnected(natsConnection*, void* closure) {
    // The end of a drain disconnects too, and nothing reconnects then.
    if (!static_cast<nats_link::state*>(closure)->stopping.load())
        bridge_say("nats disconnected, reconnecting");
}

void on_reconnected(natsConnection* nc, void*) {
    bridge_say("nats reconnected %s", connected_url(nc).c_str());
}

void on_closed(natsConnection*, void* closure) {
    auto* st = static_cast<nats_link::state*>(closure);
    bridge_say("nats closed");
    std::lock_guard<std::mutex> lock(st->closed_lock);
    st->closed = true;
    st->closed_cv.notify_all();
}

void on_error(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) {
    auto* st = static_cast<nats_link::state*>(closure);
    if (err == NATS_SLOW_CONSUMER && sub) {
        // The library counts what it dropped for this subscription since it
        // began; the line shows what is new since the last report.
        int64_t total = 0;
        natsSubscription_GetDropped(sub, &total);
        const uint64_t before = st->counts.slow_dropped.exchange(static_cast<uint64_t>(total));
        // The event comes again while the state lasts; a line only when
        // something more was dropped.
        if (static_cast<uint64_t>(total) <= before)
            return;
        bridge_say("nats slow consumer: %llu dropped (%lld in all), the hub is not keeping up",
                   static_cast<unsigned long long>(static_cast<uint64_t>(total) - before),
                   static_cast<long long>(total));
        return;
    }
    bridge_say("nats error: %s", natsStatus_GetText(err));
}

}  // namespace

nats_link::nats_link(bridge_counts& counts, deliver_fn deliver, void* ctx) : st_(new state{counts, deliver, ctx, {}}) {
    // 64 random bits: two bridges drawing the same origin is not a concern
    // at any number of bridges a room has.
    std::random_device rd;
    st_->origin = (static_cast<uint64_t>(rd()) << 32) | rd();
    relay_origin_format(st_->origin, st_->origin_text);
}

const char* nats_link::origin() const {
    return st_->origin_text;
}

nats_link::~nats_link() {
    release();
    if (st_->opts)
        natsOptions_Destroy(st_->opts);
    delete st_;
}

const char* nats_link::version() {
    return nats_GetVersion();
}

bool nats_link::start(const bridge_args& args, const std::string& subject, std::string& why) {
    st_->subject = subject;
    std::vector<const char*> urls;
    for (const std::string& u : args.nats)
        urls.push_back(u.c_str());
    natsStatus s = natsOptions_Create(&st_->opts);
    natsOptions* o = st_->opts;
    if (s == NATS_OK)
        s = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK)
        s = natsOptions_SetName(o, "relaybridge");
    // Each message goes out at once instead of waiting for the library's
    // flusher (about a millisecond): a peer of a hub expects a hub's latency.
    if (s == NATS_OK)
        s = natsOptions_SetSendAsap(o, true);
    // Our own publications never come back: with the hub not echoing to its
    // sender either, no message goes round.
    if (s == NATS_OK)
        s = natsOptions_SetNoEcho(o, true);
    // A negative count is no limit; the library's default gives up after 60.
    if (s == NATS_OK)
        s = natsOptions_SetMaxReconnect(o, -1);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectWait(o, RECONNECT_WAIT_MS);
    // The first connect is retried like a reconnect, in the background, so
    // the bridge may start before its NATS server.
    if (s == NATS_OK)
        s = natsOptions_SetRetryOnFailedConnect(o, true, on_connected, st_);
    if (s == NATS_OK)
        s = natsOptions_SetDisconnectedCB(o, on_disconnected, st_);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectedCB(o, on_reconnected, st_);
    if (s == NATS_OK)
        s = natsOptions_SetClosedCB(o, on_closed, st_);
    if (s == NATS_OK)
        s = natsOptions_SetErrorHandler(o, on_error, st_);
    if (s != NATS_OK) {
        why = std::string("NATS options: ") + natsStatus_GetText(s);
        return false;
    }
    s = natsConnection_Connect(&st_->nc, o);
    if (s == NATS_OK)
        on_connected(st_->nc, st_);
    else if (s == NATS_NOT_YET_CONNECTED)
        bridge_say("nats not reachable yet, retrying");
    else {
        why = std::string("NATS connect: ") + natsStatus_GetText(s);
        return false;
    }
    s = natsConnection_Subscribe(&st_->sub, st_->nc, subject.c_str(), on_msg, st_);
    // What waits for the hub is bounded in bytes (payload and headers); the
    // count bound only keeps tiny messages' bookkeeping within the same
    // order of memory. Beyond either the library drops and says so.
    const int64_t bytes = static_cast<int64_t>(args.max_pending_mb) << 20;
    if (s == NATS_OK)
        s = natsSubscription_SetPendingLimits(st_->sub, static_cast<int>(bytes / PENDING_BYTES_PER_MESSAGE),
                                              static_cast<int>(bytes));
    if (s != NATS_OK) {
        why = std::string("NATS subscribe: ") + natsStatus_GetText(s);
        return false;
    }
    return true;
}

bool nats_link::publish(const uint8_t* data, size_t len) {
    // The sequence advances for a refused message too: the far side then
    // sees it as lost in transit as well as this side counting it.
    char seq[24];
    std::snprintf(seq, sizeof(seq), "%llu", static_cast<unsigned long long>(st_->next_seq++));
    natsMsg* msg = nullptr;
    natsStatus s =
        natsMsg_Create(&msg, st_->subject.c_str(), nullptr, reinterpret_cast<const char*>(data), static_cast<int>(len));
    if (s == NATS_OK)
        s = natsMsgHeader_Set(msg, RELAY_ORIGIN_HEADER, st_->origin_text);
    if (s == NATS_OK)
        s = natsMsgHeader_Set(msg, RELAY_SEQ_HEADER, seq);
    if (s == NATS_OK)
        s = natsConnection_PublishMsg(st_->nc, msg);
    natsMsg_Destroy(msg);
    (s == NATS_OK ? st_->counts.hub_to_nats : st_->counts.lost_to_nats).fetch_add(1, std::memory_order_relaxed);
    return s == NATS_OK;
}

void nats_link::flush_gap_lines() {
    gap_line line;
    bool due;
    {
        std::lock_guard<std::mutex> lock(st_->gap_lock);
        due = st_->gaps.flush(process_monotonic_ms(), line);
    }
    if (due)
        say_gap(line);
}

bool nats_link::drain(uint32_t timeout_ms) {
    // The library flushes what it holds for the server and delivers what it
    // already received, then closes the connection; the closed callback
    // tells when. Without a server (reconnecting) there is nothing to drain
    // to: what the reconnect buffer holds is lost and the caller says so.
    st_->stopping.store(true);
    const natsStatus s = natsConnection_DrainTimeout(st_->nc, static_cast<int64_t>(timeout_ms));
    if (s != NATS_OK) {
        bridge_say("nats drain: %s", natsStatus_GetText(s));
        return false;
    }
    std::unique_lock<std::mutex> lock(st_->closed_lock);
    return st_->closed_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms + DRAIN_MARGIN_MS),
                                   [this] { return st_->closed; });
}

void nats_link::release() {
    if (st_->sub)
        natsSubscription_Destroy(st_->sub);
    st_->sub = nullptr;
    if (st_->nc)
        natsConnection_Destroy(st_->nc);
    st_->nc = nullptr;
}
