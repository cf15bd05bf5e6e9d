#pragma once

#include <cstdint>

struct G_TASK;

// Accepts and serves connection after connection on the shared listening
// socket. 0 when it stops because the run is stopping, -1 after an accept
// failure.
int32_t accept_loop(G_TASK& slot);
