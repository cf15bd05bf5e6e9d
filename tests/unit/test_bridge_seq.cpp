// The receiving bridge's judgement of Relay-Origin / Relay-Seq: header text
// read strictly, gaps counted, restarts and new origins not, the table's
// oldest origin forgotten first, and the gap lines paced.
#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge_seq.h"

namespace {

TEST(BridgeSeq, HeaderTextIsReadStrictly) {
    char text[RELAY_ORIGIN_TEXT];
    relay_origin_format(0x00ab'cdef'0123'4567ull, text);
    EXPECT_STREQ(text, "00abcdef01234567");
    uint64_t origin = 0;
    ASSERT_TRUE(relay_origin_parse(text, origin));
    EXPECT_EQ(origin, 0x00ab'cdef'0123'4567ull);
    ASSERT_TRUE(relay_origin_parse("FFFFFFFFFFFFFFFF", origin));
    EXPECT_EQ(origin, UINT64_MAX);
    for (const char* bad : {"", "00abcdef0123456", "00abcdef012345678", "00abcdef0123456g", " 0abcdef01234567"})
        EXPECT_FALSE(relay_origin_parse(bad, origin)) << bad;
    EXPECT_FALSE(relay_origin_parse(nullptr, origin));

    struct {
        const char* text;
        bool ok;
        uint64_t seq;
    } cases[] = {
        {"1", true, 1},
        {"42", true, 42},
        {"9999999999999999999", true, 9999999999999999999ull},
        {"10000000000000000000", false, 0},  // 20 digits
        {"0", false, 0},
        {"007", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1 ", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t seq = 0;
        EXPECT_EQ(relay_seq_parse(c.text, seq), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seq, c.seq) << c.text;
        }
    }
    uint64_t seq = 0;
    EXPECT_FALSE(relay_seq_parse(nullptr, seq));
}

TEST(BridgeSeq, CountsGapsButNotRestartsOrNewOrigins) {
    struct step {
        uint64_t origin, seq;
        seq_verdict verdict;
        uint64_t missed;
    };
    const step steps[] = {
        {7, 1, seq_verdict::first, 0},  {7, 2, seq_verdict::next, 0},
        {7, 4, seq_verdict::gap, 1},    {9, 50, seq_verdict::first, 0},  // an origin heard first in mid-stream
        {7, 5, seq_verdict::next, 0},   {9, 51, seq_verdict::next, 0},
        {7, 105, seq_verdict::gap, 99}, {7, 1, seq_verdict::restart, 0},  // the publisher started over
        {7, 2, seq_verdict::next, 0},   {7, 2, seq_verdict::restart, 0},  // a repeat is no loss either
        {9, 60, seq_verdict::gap, 8},
    };
    seq_tracker t;
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const seq_result r = t.note(steps[i].origin, steps[i].seq);
        EXPECT_EQ(r.verdict, steps[i].verdict) << "step " << i;
        EXPECT_EQ(r.missed, steps[i].missed) << "step " << i;
    }
    EXPECT_EQ(t.size(), 2u);
}

TEST(BridgeSeq, AFullTableForgetsTheOriginHeardFromLongestAgo) {
    seq_tracker t;
    for (uint64_t o = 0; o < seq_tracker::ORIGINS; ++o)
        ASSERT_EQ(t.note(1000 + o, 1).verdict, seq_verdict::first);
    // Origin 1000 speaks again, so 1001 is now the one heard longest ago.
    EXPECT_EQ(t.note(1000, 2).verdict, seq_verdict::next);
    EXPECT_EQ(t.note(5000, 1).verdict, seq_verdict::first);
    EXPECT_EQ(t.size(), seq_tracker::ORIGINS);
    // 1001 was forgotten: its gap across the absence is not counted.
    EXPECT_EQ(t.note(1001, 10).verdict, seq_verdict::first);
    // The others kept their place (1002 went for 1001's return).
    EXPECT_EQ(t.note(1000, 4).missed, 1u);
    EXPECT_EQ(t.note(5000, 3).missed, 1u);
    EXPECT_EQ(t.note(1063, 2).verdict, seq_verdict::next);
    EXPECT_EQ(t.note(1002, 2).verdict, seq_verdict::first);
}

TEST(BridgeSeq, GapLinesComeAtMostOncePerIntervalWithTheRestSummed) {
    gap_pacer p;
    gap_line line = {};
    EXPECT_FALSE(p.flush(0, line));            // nothing waits
    ASSERT_TRUE(p.add(0xA, 3, 10'000, line));  // the first gap is told at once
    EXPECT_EQ(line.missed, 3u);
    EXPECT_EQ(line.gaps, 1u);
    EXPECT_EQ(line.origin, 0xAu);
    EXPECT_FALSE(p.add(0xA, 2, 10'100, line));
    EXPECT_FALSE(p.add(0xB, 5, 10'999, line));
    EXPECT_FALSE(p.flush(10'999, line));
    ASSERT_TRUE(p.flush(11'000, line));
    EXPECT_EQ(line.missed, 7u);
    EXPECT_EQ(line.gaps, 2u);
    EXPECT_EQ(line.origin, 0xBu);
    EXPECT_FALSE(p.flush(20'000, line));  // told already
    ASSERT_TRUE(p.add(0xC, 1, 20'000, line));
    EXPECT_EQ(line.missed, 1u);
}

}  // namespace
