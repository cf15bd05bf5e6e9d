// Sequence numbers across NATS: every message a bridge publishes carries
// its origin (a random id of the publishing bridge process) and its
// sequence (1, 2, 3 ... per origin). A receiving bridge keeps the last
// sequence it heard per origin and counts the gaps: what the NATS servers
// lost between two bridges becomes a number.
//
// Pure and allocation-free: a fixed table, no clock, no I/O, no lock (one
// thread at a time, the NATS delivery thread).
#pragma once

#include <cstddef>
#include <cstdint>

// The header names, as sent.
constexpr const char* RELAY_ORIGIN_HEADER = "Relay-Origin";
constexpr const char* RELAY_SEQ_HEADER = "Relay-Seq";

// An origin as text: 16 lower-case hex digits, and a NUL.
constexpr size_t RELAY_ORIGIN_TEXT = 17;

// Writes `origin` as 16 lower-case hex digits and a NUL into `out`.
void relay_origin_format(uint64_t origin, char out[RELAY_ORIGIN_TEXT]);
// Reads exactly 16 hex digits (either case). False for anything else,
// null included.
bool relay_origin_parse(const char* text, uint64_t& origin);
// Reads a decimal sequence of 1 to 19 digits, not 0 and without a leading
// zero. False for anything else, null included.
bool relay_seq_parse(const char* text, uint64_t& seq);

// What one message told the tracker.
enum class seq_verdict : uint8_t {
    next,     // the origin's next sequence
    gap,      // sequences were skipped: `missed` of them are lost
    first,    // an origin not (or no longer) in the table: nothing to compare
    restart,  // the sequence went back or repeated: the origin started over
};

struct seq_result {
    seq_verdict verdict;
    uint64_t missed;  // with `gap`: how many sequences were skipped; else 0
};

class seq_tracker {
public:
    // Origins remembered at once. One more makes the tracker forget the
    // origin heard from longest ago; when that one speaks again it counts
    // as new, so a gap across its absence is not counted.
    static constexpr size_t ORIGINS = 64;

    // Notes message `seq` of `origin` and judges it against the last one.
    seq_result note(uint64_t origin, uint64_t seq);

    // Origins in the table now.
    size_t size() const { return used_; }

private:
    struct entry {
        uint64_t origin;
        uint64_t last_seq;
        uint64_t heard;  // tick of the latest message, for the eviction
    };
    entry table_[ORIGINS] = {};
    size_t used_ = 0;
    uint64_t tick_ = 0;
};

// One gap line: `missed` sequences lost over `gaps` gaps, the latest of
// them in the messages of `origin`.
struct gap_line {
    uint64_t missed;
    uint64_t gaps;
    uint64_t origin;
};

// Paces the gap lines: at most one per interval. The first gap is told at
// once; gaps within the interval after a line are summed into the next
// line, which `add` or `flush` gives when the interval has passed. The
// caller serialises the calls.
class gap_pacer {
public:
    static constexpr uint64_t INTERVAL_MS = 1000;

    // Adds a gap of `missed` in `origin`'s messages at `now_ms`. True when a
    // line is due now, with it in `out`.
    bool add(uint64_t origin, uint64_t missed, uint64_t now_ms, gap_line& out);
    // True when summed gaps wait and their line is due now, with it in `out`.
    bool flush(uint64_t now_ms, gap_line& out);

private:
    bool take(uint64_t now_ms, gap_line& out);

    gap_line pending_ = {};
    bool told_ = false;  // a line was given, at told_ms_
    uint64_t told_ms_ = 0;
};
