// Fuzz support: a failed property stops the run with its reason.
#pragma once

#include <cstdio>
#include <cstdlib>

// Prints the reason and the condition's source text to stderr, then aborts, which the fuzzer
// records as a crash. The `do`/`while (0)` wrapper makes it one statement, so it can follow an
// unbraced `if`; `cond` is evaluated once.
#define FUZZ_CHECK(cond, what)                                                                                         \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "fuzz property failed: %s (%s)\n", what, #cond);                                      \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)
