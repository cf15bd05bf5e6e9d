// The socket error numbers the program tells apart, and their predicates.
// errno values are mapped to these by the socket wrappers; any other errno
// keeps its own value.
#pragma once

#include <cstdint>

constexpr int32_t SOCK_EINTR = 10004;
constexpr int32_t SOCK_EACCES = 10013;
constexpr int32_t SOCK_EINVAL = 10022;
constexpr int32_t SOCK_ENOTSOCK = 10038;
constexpr int32_t SOCK_EADDRINUSE = 10048;
constexpr int32_t SOCK_EADDRNOTAVAIL = 10049;
constexpr int32_t SOCK_ENETUNREACH = 10051;
constexpr int32_t SOCK_ECONNABORTED = 10053;
constexpr int32_t SOCK_ECONNRESET = 10054;
constexpr int32_t SOCK_ENOBUFS = 10055;
constexpr int32_t SOCK_ENOTCONN = 10057;
constexpr int32_t SOCK_ETIMEDOUT = 10060;
constexpr int32_t SOCK_ECONNREFUSED = 10061;
constexpr int32_t SOCK_EHOSTUNREACH = 10065;

// The peer is gone (aborted or reset): never printed.
inline bool sock_err_peer_gone(int32_t e) {
    return e == SOCK_ECONNABORTED || e == SOCK_ECONNRESET;
}
inline bool sock_err_interrupted(int32_t e) {
    return e == SOCK_EINTR;
}
inline bool sock_err_refused(int32_t e) {
    return e == SOCK_ECONNREFUSED;
}
inline bool sock_err_no_buffers(int32_t e) {
    return e == SOCK_ENOBUFS;
}
// A timed receive that got nothing within its time-out.
inline bool sock_err_timed_out(int32_t e) {
    return e == SOCK_ETIMEDOUT;
}

// errno to the numbering above.
int32_t sock_map_errno(int err);
