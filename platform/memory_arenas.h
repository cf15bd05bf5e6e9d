// The C library allocator's arenas.
#pragma once

#include <cstdint>

// Caps the allocator's arenas at `count` for the rest of the process; call
// it first thing in main, before any other thread exists. An operator who
// sets MALLOC_ARENA_MAX in the environment keeps that value instead.
// Returns the cap in force afterwards (0: the allocator's own default,
// because the call failed).
int32_t memory_arenas_limit(int32_t count);
