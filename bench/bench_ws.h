// The client side of RFC 6455 as the bench needs it, over the client
// framing and handshake in ws/: the upgrade request with a fresh key and the
// check of the server's answer, as strings.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// Builds an upgrade request for host:port with a fresh random key; the key is
// returned in key (base64, 24 characters).
std::string ws_request(const std::string& host, uint16_t port, std::string& key);

// Checks a complete response header (up to and including the blank line):
// status 101 and the right accept value. Returns an empty string or the reason.
std::string ws_check_response(const std::string& head, const std::string& key);

}  // namespace bench
