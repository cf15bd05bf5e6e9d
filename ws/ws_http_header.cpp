/*
 * Looks up a header by walking the request line by line, comparing names without regard to ASCII
 * case, and returns pointers into the caller's bytes. The values are therefore not NUL-terminated
 * and live only as long as the request.
 */
#include "ws/ws_http_header.h"

#include <cstring>

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool http_equal_ignoring_case(const char* a, const char* b, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool http_header_find(const char* req, uint32_t n, const char* name, bool last, const char** value,
                      const char** value_end) {
    const char* end = req + n;
    // The search starts at the first line break, so the request line is never taken for a header.
    const char* line = static_cast<const char*>(std::memchr(req, '\n', n));
    const uint32_t name_length = static_cast<uint32_t>(std::strlen(name));
    bool found = false;
    while (line != nullptr && ++line < end) {
        const char* eol = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (eol == nullptr)
            eol = end;
        if (line[0] == '\r' || line[0] == '\n')
            break;  // the empty line ends the header block
        // The length test comes first, so that the colon is read inside the line. A blank before
        // the colon makes the name differ.
        if (static_cast<uint32_t>(eol - line) > name_length && line[name_length] == ':' &&
            http_equal_ignoring_case(line, name, name_length)) {
            const char* a = line + name_length + 1;
            const char* b = eol;
            while (a < b && (*a == ' ' || *a == '\t'))
                ++a;
            while (b > a && (b[-1] == ' ' || b[-1] == '\t' || b[-1] == '\r'))
                --b;
            *value = a;
            *value_end = b;
            found = true;
            // With `last`, the walk goes on and a later match overwrites the value.
            if (!last)
                return true;
        }
        line = eol < end ? eol : nullptr;
    }
    return found;
}
