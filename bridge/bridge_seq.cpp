/*
 * Reads origins and sequences from text, writes origins as text, and judges what the numbers say
 * about lost messages. seq_tracker compares a sequence with the last one of the same origin and
 * reports how many were skipped; gap_pacer sums such losses and hands them out as paced lines,
 * taking the time from its caller.
 */
#include "bridge/bridge_seq.h"

namespace {

constexpr size_t SEQ_DIGITS_MAX = 19;  // below 2^64 whatever the digits

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

void relay_origin_format(uint64_t origin, char out[RELAY_ORIGIN_TEXT]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
        out[i] = digits[origin & 0xF];
        origin >>= 4;
    }
    out[16] = '\0';
}

bool relay_origin_parse(const char* text, uint64_t& origin) {
    if (!text)
        return false;
    uint64_t v = 0;
    // A shorter text ends the loop at its NUL, which is no hex digit, so text[16] is read only
    // after 16 digits.
    for (size_t i = 0; i < 16; ++i) {
        const int d = hex_value(text[i]);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (text[16] != '\0')
        return false;
    origin = v;
    return true;
}

bool relay_seq_parse(const char* text, uint64_t& seq) {
    if (!text || text[0] < '1' || text[0] > '9')
        return false;
    uint64_t v = 0;
    size_t i = 0;
    for (; text[i] != '\0'; ++i) {
        // Nineteen digits stay below 10^19, which fits 64 bits, so v cannot overflow.
        if (i == SEQ_DIGITS_MAX || text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    seq = v;
    return true;
}

seq_result seq_tracker::note(uint64_t origin, uint64_t seq) {
    ++tick_;
    size_t oldest = 0;
    for (size_t i = 0; i < used_; ++i) {
        entry& e = table_[i];
        if (e.origin == origin) {
            const uint64_t last = e.last_seq;
            // Taken even when the sequence went back, so counting goes on from the restarted
            // origin's number.
            e.last_seq = seq;
            e.heard = tick_;
            if (seq == last + 1)
                return {seq_verdict::next, 0};
            // After 5, a 9 gives 9 - 5 - 1 = 3 missed.
            if (seq > last)
                return {seq_verdict::gap, seq - last - 1};
            return {seq_verdict::restart, 0};
        }
        if (e.heard < table_[oldest].heard)
            oldest = i;
    }
    // Not in the table: a free entry, or the one heard from longest ago.
    const size_t slot = used_ < ORIGINS ? used_++ : oldest;
    table_[slot] = {origin, seq, tick_};
    return {seq_verdict::first, 0};
}

bool gap_pacer::add(uint64_t origin, uint64_t missed, uint64_t now_ms, gap_line& out) {
    pending_.missed += missed;
    pending_.gaps += 1;
    pending_.origin = origin;
    return take(now_ms, out);
}

bool gap_pacer::flush(uint64_t now_ms, gap_line& out) {
    return pending_.gaps != 0 && take(now_ms, out);
}

bool gap_pacer::take(uint64_t now_ms, gap_line& out) {
    // told_ lets the first gap out whatever the clock says. After a line at 5000, gaps of 2 and 3
    // at 5300 and 5700 wait, and a flush at 6000 gives missed 5, gaps 2.
    if (told_ && now_ms - told_ms_ < INTERVAL_MS)
        return false;
    out = pending_;
    pending_ = {};
    told_ = true;
    told_ms_ = now_ms;
    return true;
}
