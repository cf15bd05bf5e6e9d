// The door of a full room. Every slot's reader accepts on the shared
// listening socket only while it serves nobody, so once every slot holds a
// peer nobody accepts: a new client would complete its TCP handshake in the
// listen backlog and then hear nothing, unable to tell a full room from a
// dead hub. The door accepts only while every slot is taken, and refuses
// at once: a WebSocket or HTTP request that arrives within 100 ms is told
// `503 Service Unavailable`, anything else is closed; one console line per
// refusal, at most one a second under a flood (the rest are counted in the
// next line). The slot table is never touched.
#pragma once

#include <cstdint>

// Runs the door until the hub stops (stopping set, the listening socket
// gone). Server mode's main thread runs it while the slots serve.
//
// The race it accepts: the door looks at the count of slots in use, then
// accepts. A slot that frees within that moment (about a microsecond)
// leaves one client refused that it could have served; if that slot's
// reader also reached accept within it and took the waiting connection,
// the door waits in accept and refuses the next connection, whether or not
// the room is still full. Either way one client is told 503 or closed and
// may come again; no peer is ever lost or served twice.
void door_run();

// Connections the door accepted, each of them refused (the room was full);
// only the door thread counts them.
uint64_t door_accepted();
