// System message texts on Linux: the C library's description of an errno.
//
// A socket code in the console's numbering stands for the errno it was
// mapped from. When the code is the calling thread's last socket error and
// the errno kept beside it maps to it, that errno gives the text (so a broken
// pipe reads as such, not as a reset); any other mapped code is read back
// through one errno that maps to it.
#include "platform/system_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/socket.h"
#include "platform/socket_errors.h"

namespace {

struct mapped_code {
    int32_t code;
    int err;
};

constexpr mapped_code MAPPED[] = {
    {SOCK_EINTR, EINTR},
    {SOCK_EACCES, EACCES},
    {SOCK_EINVAL, EINVAL},
    {SOCK_ENOTSOCK, ENOTSOCK},
    {SOCK_EADDRINUSE, EADDRINUSE},
    {SOCK_EADDRNOTAVAIL, EADDRNOTAVAIL},
    {SOCK_ENETUNREACH, ENETUNREACH},
    {SOCK_ECONNABORTED, ECONNABORTED},
    {SOCK_ECONNRESET, ECONNRESET},
    {SOCK_ENOBUFS, ENOBUFS},
    {SOCK_ENOTCONN, ENOTCONN},
    {SOCK_ETIMEDOUT, ETIMEDOUT},
    {SOCK_ECONNREFUSED, ECONNREFUSED},
    {SOCK_EHOSTUNREACH, EHOSTUNREACH},
};

// The errno behind `code`, or -1 when `code` is neither a mapped socket code
// nor an errno the library knows.
int errno_for(uint32_t code) {
    if (code <= 0x7FFFFFFFu) {
        const int32_t c = static_cast<int32_t>(code);
        const int last = sock_last_errno();
        if (last != 0 && sock_last_error() == c && sock_map_errno(last) == c)
            return last;
        for (const mapped_code& m : MAPPED)
            if (m.code == c)
                return m.err;
    }
    return code <= 0x7FFFFFFFu ? static_cast<int>(code) : -1;
}

}  // namespace

const char* system_error_text(uint32_t code) {
    const int err = errno_for(code);
    if (err < 0)
        return nullptr;
    const char* desc = strerrordesc_np(err);
    if (desc == nullptr)
        return nullptr;
    thread_local char text[256];
    std::snprintf(text, sizeof text, "%s\n", desc);
    return text;
}
