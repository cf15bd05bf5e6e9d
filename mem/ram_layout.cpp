/*
 * Pure arithmetic that sizes the pool: a clamped length is rounded up to R, and R gives both the
 * page count and each slot's offset.
 */
#include "mem/ram_layout.h"

namespace {

constexpr uint64_t REGION_ALIGNMENT = 4096;
constexpr int32_t PROTOCOL_TCP = 6;

}  // namespace

uint32_t clamp_packet_length(uint32_t packet_length_r, int32_t so_protocol, uint32_t large_page_size) {
    uint32_t L = packet_length_r;
    if (L == 0 || L > large_page_size)
        L = large_page_size;
    if (so_protocol != PROTOCOL_TCP && L > PACKET_LENGTH_MAX_DATAGRAM)
        L = PACKET_LENGTH_MAX_DATAGRAM;
    return L;
}

uint32_t round_region(uint32_t L) {
    // 65112 + 4095 = 69207, which holds 16 whole units of 4096, giving 65536.
    const uint64_t r = (uint64_t{L} + REGION_ALIGNMENT - 1) / REGION_ALIGNMENT * REGION_ALIGNMENT;
    return static_cast<uint32_t>(r);
}

uint32_t large_pages_needed(uint16_t connections, uint32_t R, uint32_t large_page_size) {
    // With R 65536 and 2 MiB pages, 10 connections need one page and 11 need two.
    const uint64_t bytes = uint64_t{connections} * 3 * R;
    return static_cast<uint32_t>((bytes + large_page_size - 1) / large_page_size);
}

size_t slot_region_offset(uint32_t slot, uint32_t R) {
    return size_t{slot} * 3 * R;
}
