// The bridge's TLS client session over a connected socket. The only bridge
// file that sees OpenSSL.
#pragma once

#include <cstdint>
#include <string>

#include "platform/socket.h"

struct bridge_tls;

// Runs the TLS handshake on the connected socket `s` for `host` (sent as
// SNI and, when `verify`, checked against the certificate, which must chain
// to the system's trusted certificates or to those in `cafile` when it is
// not empty). Returns the session, or null with the reason in `why`. The
// caller keeps the socket and closes it after bridge_tls_free.
bridge_tls* bridge_tls_open(sock_t s, const std::string& host, bool verify, const std::string& cafile,
                            std::string& why);

// Results of bridge_tls_read besides a byte count.
constexpr int32_t BRIDGE_TLS_AGAIN = -2;  // nothing now: the socket would block

// Reads up to `len` bytes: >0 bytes, 0 the hub closed the session, -1
// failed, BRIDGE_TLS_AGAIN nothing yet (the socket's receive time-out, or
// a non-blocking socket with nothing to read).
int32_t bridge_tls_read(bridge_tls* t, void* buf, int32_t len);
// Writes all `len` bytes on a blocking socket. Returns len, or -1.
int32_t bridge_tls_write(bridge_tls* t, const void* buf, int32_t len);
// On a non-blocking socket: writes what the socket takes of `len` bytes.
// >0 bytes taken, BRIDGE_TLS_AGAIN none now (offer the same bytes again,
// more may follow them), -1 failed.
int32_t bridge_tls_write_now(bridge_tls* t, const void* buf, int32_t len);
// True when decrypted bytes wait inside the session.
bool bridge_tls_pending(bridge_tls* t);
// Ends the session (no closing alert: the socket is closed behind it).
void bridge_tls_free(bridge_tls* t);
// The OpenSSL version line, for the start-up banner.
const char* bridge_tls_version();
