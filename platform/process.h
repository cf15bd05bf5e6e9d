// Process-level calls: priority, locale, debugger, exit, standard streams.
#pragma once

#include <cstdint>

// Raises the process priority; failures ignored.
void process_raise_priority();
// Sets the runtime locale (all categories) to Bulgarian UTF-8; failures ignored.
void process_set_locale();
// True when a tracer (debugger) is attached.
bool process_debugger_present();
// Makes standard output and standard error unbuffered; ignores SIGPIPE.
void process_init_streams();
// Ends the process at once with `code`, without destructors.
[[noreturn]] void process_exit_now(int32_t code);
// Reads one character from standard input.
int process_read_char();
// Milliseconds of a monotonic clock.
uint64_t process_monotonic_ms();
// Seconds since the Unix epoch, of the system's wall clock.
uint64_t process_wall_time_s();
// The process's resident memory in bytes (0 when it cannot be read).
uint64_t process_resident_bytes();
// The process's open file descriptors (0 when they cannot be counted).
uint64_t process_open_fds();
