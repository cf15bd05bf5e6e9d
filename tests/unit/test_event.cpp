// Auto-reset events: one signal wakes one waiter, closing wakes them all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/event.h"

using namespace std::chrono_literals;

// Exercises g_event_t as a signal, as a shutdown notice and as a lock. A set lets one wait through
// and the event falls back to unsignalled; a close releases all waiters, who then read exists to
// learn why they woke. The threaded tests join their threads before the event goes out of scope.
TEST(Event, SignalIsTakenByOneWaitAndResets) {
    g_event_t ev;
    ASSERT_TRUE(event_create(ev, true));
    EXPECT_EQ(event_wait(ev), 0);  // created signalled: taken at once
    EXPECT_FALSE(ev.signalled());
    EXPECT_EQ(event_set(ev), 0);
    EXPECT_EQ(event_set(ev), 0);  // a second set while signalled adds nothing
    EXPECT_EQ(event_wait(ev), 0);
    EXPECT_FALSE(ev.signalled());
    event_close(ev);
}

TEST(Event, EachSetReleasesExactlyOneBlockedWaiter) {
    g_event_t ev;
    event_create(ev, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            event_wait(ev);
            // A wait also returns when the event is closed, so exists separates the two. The
            // fourth waiter leaves through the close and woken stays at 3.
            if (ev.exists.load())
                ++woken;
        });
    for (int round = 1; round <= 3; ++round) {
        event_set(ev);
        // Waits up to 400 x 5 ms, two seconds, for the expected waiter; the pause after it gives a
        // wrongly released second one time to show up.
        for (int i = 0; i < 400 && woken.load() < round; ++i)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(woken.load(), round);
    }
    event_close(ev);  // releases the last one
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 3);
}

TEST(Event, CloseWakesEveryWaiterAndEachSeesItGone) {
    g_event_t ev;
    event_create(ev, false);
    std::atomic<int> gone{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i)
        waiters.emplace_back([&] {
            EXPECT_EQ(event_wait(ev), 0);
            if (!ev.exists.load())
                ++gone;
        });
    // Lets the threads block first: one that reached event_wait after the close would get
    // EVENT_ABSENT.
    std::this_thread::sleep_for(50ms);
    event_close(ev);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(gone.load(), 8);
    event_close(ev);  // a second close is harmless
    EXPECT_EQ(event_set(ev), EVENT_ABSENT);
    EXPECT_EQ(event_wait(ev), EVENT_ABSENT);
}

TEST(Event, AnEventThatNeverExistedIsSkipped) {
    g_event_t ev;
    EXPECT_EQ(event_set(ev), EVENT_ABSENT);
    EXPECT_EQ(event_wait(ev), EVENT_ABSENT);
    event_close(ev);
}

TEST(Event, AsALockItHandsOverEveryIncrementUnderContention) {
    g_event_t lock;
    // Created signalled means the lock starts free; the wait takes it and the set hands it on.
    event_create(lock, true);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                event_wait(lock);
                // A plain long, guarded by the event alone: a lost update would leave less than 4
                // x 20000.
                ++counter;
                event_set(lock);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
    event_close(lock);
}
