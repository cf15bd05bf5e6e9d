#pragma once

#include <cstdint>

struct G_TASK;

// Receives from the slot's peer and offers every message to every other
// joined slot until the connection ends. 0, or the socket error that ended it.
int32_t work_r(G_TASK& slot);
