// Assertions of the rules that hold everywhere (docs/principles.md), checked
// in debug builds where they are cheap: one message in flight per receiver,
// a descriptor closed by its last user, no send on a stale connection id,
// the frame decoder's contract. Release builds compile them away.
#pragma once

[[noreturn]] void relay_assert_failed(const char* condition, const char* file, int line);

#ifndef NDEBUG
#define RELAY_ASSERT(condition)                                                                                        \
    ((condition) ? static_cast<void>(0) : relay_assert_failed(#condition, __FILE__, __LINE__))
#else
#define RELAY_ASSERT(condition) static_cast<void>(0)
#endif
