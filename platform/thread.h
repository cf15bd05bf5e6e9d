// Thread records.
//
// A thread never detaches and never destroys its own record: its last act is
// thread_mark_ended(), any number of threads may wait for that with
// thread_wait_ended(), and the owner joins it exactly once with
// thread_join().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct g_thread_t {
    uint32_t stack_size = 0;
    uint32_t creation_flags = 0;
    uint64_t handle = 0;  // the native thread, valid while `exists`
    uint32_t thread_id = 0;
    std::atomic<uint8_t> exists{0};

    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
};

using thread_entry_t = uint32_t (*)(void* arg);

// Starts `entry(arg)` on a new thread with a stack of `stack_size` bytes.
// Returns 0, or the system error code; the record is untouched on failure.
int32_t thread_create(g_thread_t& t, uint32_t stack_size, thread_entry_t entry, void* arg);
// Marks the calling thread's record ended and wakes its waiters.
void thread_mark_ended(g_thread_t& t);
// Blocks until the thread has marked itself ended (returns at once if the
// record holds no thread).
void thread_wait_ended(g_thread_t& t);
// Waits for the end, joins the native thread and clears `exists`. Owner only.
void thread_join(g_thread_t& t);
// Suspends the calling thread for `ms` milliseconds.
void thread_sleep_ms(uint32_t ms);
// Tells the scheduler that the calling thread does throughput work
// (SCHED_BATCH on Linux, at the normal nice level): when it is woken it
// runs at once on an idle core, but it does not preempt the thread that
// woke it. A relay thread woken by a peer's write then takes, once it
// runs, everything the peers wrote meanwhile in one receive, instead of
// interrupting a busy sender for every message. Where the system has no
// such class nothing changes.
void thread_set_batch();

// The smallest stack a slot thread gets. Linux has no allocation
// granularity of 64 KiB; the deepest path (a TLS handshake followed by a
// WebSocket handshake) fits well within this, sanitizers need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t THREAD_STACK_MIN = 8u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr uint32_t THREAD_STACK_MIN = 8u << 20;
#else
constexpr uint32_t THREAD_STACK_MIN = 512u << 10;
#endif
#else
constexpr uint32_t THREAD_STACK_MIN = 512u << 10;
#endif
