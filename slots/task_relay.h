#pragma once

#include <cstdint>

struct G_TASK;

// Receives from the slot's peer and offers every message to every other
// joined slot until the connection ends. 0, or the socket error that ended it.
// `received` bytes of a byte stream taken from the connection already (while
// it was told apart) lie at the slot's pRAM and are relayed first.
int32_t work_r(G_TASK& slot, uint32_t received = 0);
