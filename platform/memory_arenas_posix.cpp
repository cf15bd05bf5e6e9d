#include <malloc.h>

#include <cstdlib>

#include "platform/memory_arenas.h"

int32_t memory_arenas_limit(int32_t count) {
    // glibc parses MALLOC_ARENA_MAX at its start; a later mallopt would
    // override the operator's choice, so it is left alone.
    if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set && *set)
        return std::atoi(set);
    return mallopt(M_ARENA_MAX, count) == 1 ? count : 0;
}
