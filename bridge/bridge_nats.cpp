#include "bridge/bridge_nats.h"

#include <nats/nats.h>

#include <vector>

#include "bridge/bridge_args.h"
#include "bridge/bridge_console.h"

struct nats_link::state {
    bridge_counts& counts;
    deliver_fn deliver;
    void* ctx;
    std::string subject;
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    natsSubscription* sub = nullptr;
};

namespace {

// Between attempts on the same server; every server of the list is tried
// in turn, without end.
constexpr int64_t RECONNECT_WAIT_MS = 250;

std::string connected_url(natsConnection* nc) {
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof(url));
    return url;
}

void on_msg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* st = static_cast<nats_link::state*>(closure);
    const bool handed = st->deliver(st->ctx, reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg)),
                                    static_cast<size_t>(natsMsg_GetDataLength(msg)));
    (handed ? st->counts.nats_to_hub : st->counts.lost_to_hub).fetch_add(1, std::memory_order_relaxed);
    natsMsg_Destroy(msg);
}

void on_connected(natsConnection* nc, void*) {
    bridge_say("nats connected %s", connected_url(nc).c_str());
}

void on_disconnected(natsConnection*, void*) {
    bridge_say("nats disconnected, reconnecting");
}

void on_reconnected(natsConnection* nc, void*) {
    bridge_say("nats reconnected %s", connected_url(nc).c_str());
}

void on_closed(natsConnection*, void*) {
    bridge_say("nats closed");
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

nats_link::nats_link(bridge_counts& counts, deliver_fn deliver, void* ctx) : st_(new state{counts, deliver, ctx, {}}) {}

nats_link::~nats_link() {
    if (st_->sub)
        natsSubscription_Destroy(st_->sub);
    if (st_->nc)
        natsConnection_Destroy(st_->nc);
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
    if (s != NATS_OK) {
        why = std::string("NATS subscribe: ") + natsStatus_GetText(s);
        return false;
    }
    return true;
}

bool nats_link::publish(const uint8_t* data, size_t len) {
    const natsStatus s = natsConnection_Publish(st_->nc, st_->subject.c_str(), data, static_cast<int>(len));
    (s == NATS_OK ? st_->counts.hub_to_nats : st_->counts.lost_to_nats).fetch_add(1, std::memory_order_relaxed);
    return s == NATS_OK;
}
