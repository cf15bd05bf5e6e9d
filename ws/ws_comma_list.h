// Built-in comma lists (allowed origins, kinds taken): their items, with
// the spaces and tabs around each trimmed.
#pragma once

#include <cstdint>

// Calls `visit(item, length)` for every non-empty item of the comma list
// `list` (null: no items), trimmed, until it returns true. True when one did.
template <typename Visit>
bool any_list_item(const char* list, Visit visit) {
    if (!list)
        return false;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const char* p = list;
    for (;;) {
        const char* end = p;
        while (*end && *end != ',')
            ++end;
        const char* a = p;
        const char* b = end;
        while (a < b && blank(*a))
            ++a;
        while (b > a && blank(b[-1]))
            --b;
        if (b > a && visit(a, static_cast<uint32_t>(b - a)))
            return true;
        if (!*end)
            return false;
        p = end + 1;
    }
}
