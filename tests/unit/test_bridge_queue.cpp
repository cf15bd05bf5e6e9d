// The ring between the NATS delivery thread and the hub link: every message
// comes out whole and in order, a full ring refuses instead of growing, and
// records wrap around its end.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "bridge/bridge_queue.h"

namespace {

std::vector<uint8_t> bytes(size_t len, uint8_t tag) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i)
        v[i] = static_cast<uint8_t>(tag + i);
    return v;
}

void expect_front(const msg_ring& r, const std::vector<uint8_t>& want) {
    const uint8_t* data = nullptr;
    size_t len = 0;
    ASSERT_TRUE(r.front(data, len));
    ASSERT_EQ(len, want.size());
    EXPECT_TRUE(want.empty() || std::equal(want.begin(), want.end(), data));
}

TEST(BridgeQueue, RefusesWhatDoesNotFitAndWrapsAroundTheEnd) {
    msg_ring r(64);
    EXPECT_FALSE(r.push(bytes(61, 0).data(), 61));  // a record of 4 + 64 bytes
    ASSERT_TRUE(r.push(bytes(60, 0).data(), 60));   // fills it exactly
    EXPECT_FALSE(r.push(nullptr, 0));
    r.pop();
    EXPECT_TRUE(r.empty());
    // 28 + 20 used; the third record (12) fits behind them, a fourth (16)
    // only at the start once the first is gone.
    ASSERT_TRUE(r.push(bytes(24, 1).data(), 24));
    ASSERT_TRUE(r.push(bytes(13, 2).data(), 13));
    ASSERT_TRUE(r.push(bytes(5, 3).data(), 5));
    EXPECT_FALSE(r.push(bytes(9, 4).data(), 9));
    expect_front(r, bytes(24, 1));
    r.pop();
    ASSERT_TRUE(r.push(bytes(9, 4).data(), 9));   // wrapped to the start
    EXPECT_FALSE(r.push(bytes(9, 5).data(), 9));  // 28 - 16 left before the oldest
    ASSERT_TRUE(r.push(bytes(8, 5).data(), 8));
    for (const auto& want : {bytes(13, 2), bytes(5, 3), bytes(9, 4), bytes(8, 5)}) {
        expect_front(r, want);
        r.pop();
    }
    EXPECT_TRUE(r.empty());
}

TEST(BridgeQueue, RandomTrafficMatchesAPlainQueue) {
    msg_ring r(1000);
    std::deque<std::vector<uint8_t>> model;
    std::mt19937 rng(21);
    for (int step = 0; step < 20000; ++step) {
        if (rng() % 2) {
            const auto m = bytes(rng() % 300, static_cast<uint8_t>(step));
            if (r.push(m.data(), m.size()))
                model.push_back(m);
            else
                ASSERT_FALSE(model.empty()) << "an empty ring refused " << m.size() << " bytes";
        } else if (!model.empty()) {
            expect_front(r, model.front());
            r.pop();
            model.pop_front();
        }
        ASSERT_EQ(r.count(), model.size());
    }
}

}  // namespace
