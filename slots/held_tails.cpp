/*
 * Tracks held slots as bits in `mask_`, each with its connection id, so that a push names the
 * connection the bytes were sent on.
 */
#include "slots/held_tails.h"

#include "slots/hub.h"
#include "slots/task.h"

namespace {

void push_hub_slot(uint32_t slot, uint32_t id) {
    if (slot < g_hub.connections)
        push_held(g_hub.tasks[slot], id);
}

}  // namespace

held_tails::held_tails() : push_(push_hub_slot) {}

bool held_tails::decide(g_tls_t& tls, uint32_t n, uint32_t asked) {
    // Full receives of 16384 bytes: two go with `more` (run 32768), the third would reach 49152,
    // so it goes without and the run restarts at 0.
    more_ = n == asked && n != 0 && run_ + n <= RUN_MAX && tls.unread() != 0;
    run_ = more_ ? run_ + n : 0;
    return more_;
}

void held_tails::note(uint32_t slot, bool reached, bool held, uint32_t id) {
    if (slot >= SLOTS_MAX)
        return;
    const uint32_t bit = 1u << slot;
    if (held) {
        mask_ |= bit;
        id_[slot] = id;
        return;
    }
    if (!reached && (mask_ & bit) != 0)
        push_(slot, id_[slot]);
    mask_ &= ~bit;
}

void held_tails::push_all() {
    for (uint32_t i = 0; mask_ != 0 && i < SLOTS_MAX; ++i) {
        if ((mask_ & (1u << i)) != 0)
            push_(i, id_[i]);
        mask_ &= ~(1u << i);
    }
    more_ = false;
}
