// The /metrics answer: every slot's counters summed with the hub's gauges
// at the moment of the scrape.
#pragma once

#include "ws/ws_http_metrics.h"

// Fills `*s` from the slots in use, the certificate and the process.
// Reads the counters without a lock: a scrape that runs beside the relay
// sees each counter whole, not all of them at one instant.
void hub_metrics_snapshot(metrics_snapshot* s);
