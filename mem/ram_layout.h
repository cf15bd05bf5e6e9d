// Sizing of the slot buffers in the pool.
//
// Slot i owns 3R bytes at pool + slot_region_offset(i, R): the receive
// buffer at 0 (R bytes, of which L are used), the first send buffer at R and
// the second at R + L (L bytes each). R is a multiple of 4096 and the pool is
// at least 4096-aligned, so every region starts on a 4096-byte boundary.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest datagram payload a non-TCP socket is given.
constexpr uint32_t PACKET_LENGTH_MAX_DATAGRAM = 65112;

// L: 0 or more than `large_page_size` becomes `large_page_size`; then, for
// any protocol but TCP (6), more than 65112 becomes 65112.
uint32_t clamp_packet_length(uint32_t packet_length_r, int32_t so_protocol, uint32_t large_page_size);
// R: `L` rounded up to a multiple of 4096. `L` is a clamped length, so the
// result fits.
uint32_t round_region(uint32_t L);
// ceil(connections x 3R / large_page_size): the large pages the pool asks for.
uint32_t large_pages_needed(uint16_t connections, uint32_t R, uint32_t large_page_size);
// Start of slot `slot`'s region from the start of the pool.
size_t slot_region_offset(uint32_t slot, uint32_t R);
