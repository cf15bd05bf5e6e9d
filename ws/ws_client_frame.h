// The client side of RFC 6455 framing: masked frames a client sends and the
// header of frames a server sends. Plain functions over bytes, shared by the
// bridge, the load generator and the tests.
//
// A masking key is a uint32_t whose bytes go on the wire most significant
// first: key 0x11223344 masks payload byte i with {0x11,0x22,0x33,0x44}[i % 4].
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t WS_CLIENT_HEADER_MAX = 14;  // 2 + 8 length bytes + 4 key bytes

// Header bytes of a masked frame carrying `len` payload bytes: 6, 8 or 14.
uint32_t ws_client_header_size(uint64_t len);

// Writes a frame header into `out` (WS_CLIENT_HEADER_MAX bytes of room):
// first byte `b0` (FIN, RSV and opcode as given), the length in its shortest
// form unless `wide` asks for the 16-bit (126) or 64-bit (127) form, and,
// when `masked`, the mask bit and `key`. Returns the header's length. The
// unmasked and wide forms exist so tests can build what other clients send.
uint32_t ws_client_put_header(uint8_t* out, uint8_t b0, uint64_t len, uint32_t key, bool masked = true,
                              uint8_t wide = 0);

// XORs `len` bytes at `p` with `key`, the first byte taking key byte
// `phase % 4`, so a payload may be masked in pieces. Masking twice unmasks.
void ws_client_mask(uint8_t* p, size_t len, uint32_t key, size_t phase = 0);

// The next masking key from `state` (not 0, and never 0 after): a
// xorshift32 step, so each frame gets a fresh key from an unpredictable seed.
uint32_t ws_client_next_key(uint32_t& state);

// Writes one masked frame (header, then `len` bytes of `payload` masked)
// into `out`, which holds len + WS_CLIENT_HEADER_MAX bytes and does not
// overlap the payload. Returns the frame's length.
size_t ws_client_put_frame(uint8_t* out, uint8_t b0, const uint8_t* payload, size_t len, uint32_t key);

// The header of a received frame.
struct ws_client_header {
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;      // servers never mask; kept so a reader can unmask anyway
    uint32_t header_len = 0;  // including the masking key
    uint64_t payload_len = 0;
    uint32_t key = 0;
};

// Results of ws_client_read_header.
constexpr int32_t WS_CLIENT_HEADER_DONE = 1;
constexpr int32_t WS_CLIENT_HEADER_MORE = 0;  // the header has not fully arrived
constexpr int32_t WS_CLIENT_HEADER_BAD = -1;  // RSV bits, a reserved opcode, a 64-bit length
                                              // with its top bit set, a control frame that
                                              // is fragmented or longer than 125 bytes

// Parses the header of the frame at `p`, `avail` bytes of which have
// arrived. Fills `h` when the result is WS_CLIENT_HEADER_DONE.
int32_t ws_client_read_header(const uint8_t* p, size_t avail, ws_client_header& h);
