// The client side of RFC 6455 as the bench needs it: the upgrade request,
// the check of the server's answer, masked outgoing frames and the header
// of incoming (unmasked) frames. Pure functions over byte spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// Builds an upgrade request for host:port with a fresh random key; the key is
// returned in key (base64, 24 characters).
std::string ws_request(const std::string& host, uint16_t port, std::string& key);

// Sec-WebSocket-Accept value the server must answer for key.
std::string ws_accept_for(const std::string& key);

// Checks a complete response header (up to and including the blank line):
// status 101 and the right accept value. Returns an empty string or the reason.
std::string ws_check_response(const std::string& head, const std::string& key);

// Writes one masked binary frame with FIN set around payload into out, which
// must hold len + 14 bytes. Returns the frame length.
size_t ws_put_frame(uint8_t* out, const uint8_t* payload, size_t len, uint32_t mask_key, uint8_t opcode = 2);

// Masks or unmasks len bytes in place with the 4-byte key (byte 0 of the key
// is the least significant byte of mask_key), 8 bytes at a time.
void ws_mask(uint8_t* p, size_t len, uint32_t mask_key);

struct WsHeader {
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    size_t header_len = 0; // including the masking key
    uint64_t payload_len = 0;
    uint32_t mask_key = 0;
};

// Parses the header at p (avail bytes). Returns false when more bytes are
// needed for the header itself.
bool ws_parse_header(const uint8_t* p, size_t avail, WsHeader& h);

} // namespace bench
