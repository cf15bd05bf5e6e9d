// The receivers whose sockets may hold back the end of what one relaying
// reader sent them last.
//
// On loopback most of what a send costs is per segment (the receiving
// side's protocol work and the wake-up of the receiving process), and a
// receive carries at most one buffer. So while the sender's socket already
// holds the next receive, the reader relays with `more` (send_batch): the
// next receive's sends add to the same segments, and a run of receives
// reaches each receiver in a few segments instead of one per receive.
// Nothing waits for the peer: `more` is asked only when the next receive is
// already there, a run is bounded, and whatever is still held is pushed as
// soon as a receive is relayed without `more`, and when the reader ends.
#pragma once

#include <cstdint>

struct g_tls_t;

class held_tails {
public:
    // How a held slot's socket is pushed: push_held on the hub's slot.
    using push_fn = void (*)(uint32_t slot, uint32_t id);

    held_tails();
    explicit held_tails(push_fn push) : push_(push) {}
    ~held_tails() { push_all(); }
    held_tails(const held_tails&) = delete;
    held_tails& operator=(const held_tails&) = delete;

    // Decides for the receive of `n` bytes, which asked for `asked`, on
    // `tls`: relayed with `more` when it filled what it asked for, the run
    // so far leaves room for it, and the socket already holds the next one.
    // `asked` 0: without `more`, and the socket is not asked.
    bool decide(g_tls_t& tls, uint32_t n, uint32_t asked);
    // Whether the current receive goes to slot `slot` with `more`.
    bool more(uint32_t slot) const { return more_ && slot < SLOTS_MAX; }
    // What the hand-off to `slot` did: `reached` when anything was sent or
    // collected (a send without `more`, and the writer's send, carry what
    // was held along), `held` when its last send was made with `more`, on
    // connection `id`. A slot held before and not reached now is pushed.
    void note(uint32_t slot, bool reached, bool held, uint32_t id);
    // Ends a receive: after one relayed without `more` nothing is held.
    void end_receive() {
        if (!more_)
            push_all();
    }
    // Pushes every slot still held.
    void push_all();

    // Bytes relayed with `more` in one run, at most: half a loopback segment.
    static constexpr uint32_t RUN_MAX = 32768;
    static constexpr uint32_t SLOTS_MAX = 32;

private:
    push_fn push_;
    uint32_t mask_ = 0;
    uint32_t id_[SLOTS_MAX] = {};
    uint32_t run_ = 0;
    bool more_ = false;
};
