// The operator's stop request: SIGINT and SIGTERM.
//
// Both are taken by one watcher thread (also when the parent left SIGINT
// ignored, as a non-interactive shell does for background jobs). The first
// one starts `on_stop` on a thread of its own and the watcher keeps
// listening; a further one during the stop ends the process at once.
#pragma once

#include <cstdint>

using stop_handler_t = void (*)();

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// it starts afterwards) and starts the watcher. Call before any other
// thread exists. Returns 0, or the system error code.
int32_t stop_signals_watch(stop_handler_t on_stop, uint32_t stack_size);
// Waits until a running `on_stop` has returned. From then on, a stop
// signal ends the process at once: nothing is left for it to stop.
void stop_signals_finish();
// Exit code of a process ended by a further signal during the stop.
int32_t stop_signal_exit_code(int32_t signo);
