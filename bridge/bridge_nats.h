// The bridge's NATS side: one connection that never gives up, with no echo,
// subscribed to the room's subject. The only bridge file that sees libnats.
// It numbers what it publishes and counts what other bridges' numbers say
// was lost on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/bridge_counts.h"

struct bridge_args;

class nats_link {
public:
    // Receives each message of the subject on the library's delivery thread
    // (borrowed for the call); returns false when it could not hand it on.
    // `more`: further messages already wait for the delivery thread, so the
    // next call follows at once.
    using deliver_fn = bool (*)(void* ctx, const uint8_t* data, size_t len, bool more);

    nats_link(bridge_counts& counts, deliver_fn deliver, void* ctx);
    ~nats_link();

    // Starts the connection to the servers of --nats and subscribes to
    // `subject`. A server that cannot be reached yet is no failure: the
    // library keeps trying, as it does after every disconnect. False with
    // `why` only for what retrying cannot mend (a malformed URL, no memory).
    bool start(const bridge_args& args, const std::string& subject, std::string& why);

    // Publishes one message to the subject; buffered by the library while it
    // reconnects. False when it refused (its reconnect buffer is full).
    // Each message carries this process's origin and the next sequence
    // number. One thread publishes (the hub link's).
    bool publish(const uint8_t* data, size_t len);

    // Prints the summed gap line when one waits and is due. Any thread.
    void flush_gap_lines();

    // The orderly stop: publishes what the library still holds, delivers
    // what it already received, and closes the connection. True when that
    // finished within `timeout_ms`.
    bool drain(uint32_t timeout_ms);
    // After the drain, with no thread publishing any more: destroys the
    // connection, which waits for the library's threads to end.
    void release();

    // This process's origin as sent in the Relay-Origin header.
    const char* origin() const;

    // The libnats version, for the start-up banner.
    static const char* version();

    struct state;

private:
    state* st_;
};
