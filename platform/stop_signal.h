// The operator's stop request: SIGINT and SIGTERM; and the reload request,
// SIGHUP.
//
// Both are taken by one watcher thread (also when the parent left SIGINT
// ignored, as a non-interactive shell does for background jobs). The first
// one starts `on_stop` on a thread of its own and the watcher keeps
// listening; a further one during the stop ends the process at once, by
// that signal (a shell reports 128 + its number).
#pragma once

#include <cstdint>

using stop_handler_t = void (*)();

// Gives SIGINT, SIGTERM and SIGHUP a disposition of their own (an ignored SIGINT
// included) and blocks them in the calling thread, and so in every thread
// it starts afterwards. Call before any other thread exists; a signal that
// arrives from then on waits for the watcher. 0, or the system error code.
int32_t stop_signals_block();
// Starts the watcher, which runs `on_stop` for the first signal. Everything
// `on_stop` reads must be in place before this call. 0, or the error code.
int32_t stop_signals_watch(stop_handler_t on_stop, uint32_t stack_size);
// From now on, SIGHUP runs `on_reload` on the watcher thread (one at a
// time); before, and with null, it is taken and ignored.
void reload_signal_handle(stop_handler_t on_reload);
// Waits until a running `on_stop` has returned. From then on, a stop
// signal ends the process at once: nothing is left for it to stop.
void stop_signals_finish();
// Exit code of a process ended by a further signal during the stop, when
// the signal itself could not end it.
int32_t stop_signal_exit_code(int32_t signo);
