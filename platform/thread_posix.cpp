/*
 * Runs thread records on pthreads: entry and argument travel in a heap block, and `ended`, guarded
 * by the record's mutex, tells waiters of the end. thread_start never sets it, so an entry must
 * call thread_mark_ended or a join waits forever.
 */
#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <ctime>

#include "platform/thread.h"

namespace {

struct start_block {
    thread_entry_t entry;
    void* arg;
};

void* thread_start(void* p) {
    start_block b = *static_cast<start_block*>(p);
    delete static_cast<start_block*>(p);
    b.entry(b.arg);
    return nullptr;
}

}  // namespace

int32_t thread_create(g_thread_t& t, uint32_t stack_size, thread_entry_t entry, void* arg) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr))
        return e;
    if (stack_size)
        pthread_attr_setstacksize(&attr, stack_size);
    {
        // Cleared before the thread starts: later, this could wipe out the new thread's own mark.
        std::lock_guard<std::mutex> g(t.m);
        t.ended = false;
    }
    // The new thread frees this block; it stays ours only when pthread_create fails.
    auto* b = new start_block{entry, arg};
    pthread_t th;
    int e = pthread_create(&th, &attr, thread_start, b);
    pthread_attr_destroy(&attr);
    if (e) {
        delete b;
        return e;
    }
    t.stack_size = stack_size;
    t.handle = static_cast<uint64_t>(th);
    t.thread_id = static_cast<uint32_t>(t.handle);
    t.exists.store(1);
    return 0;
}

void thread_mark_ended(g_thread_t& t) {
    {
        std::lock_guard<std::mutex> g(t.m);
        t.ended = true;
    }
    t.cv.notify_all();
}

void thread_wait_ended(g_thread_t& t) {
    if (!t.exists.load())
        return;
    std::unique_lock<std::mutex> g(t.m);
    t.cv.wait(g, [&] { return t.ended; });
}

void thread_join(g_thread_t& t) {
    // The exchange lets a single caller reach pthread_join; a repeated call returns at once.
    if (!t.exists.exchange(0))
        return;
    {
        std::unique_lock<std::mutex> g(t.m);
        t.cv.wait(g, [&] { return t.ended; });
    }
    pthread_join(static_cast<pthread_t>(t.handle), nullptr);
    t.handle = 0;
}

void thread_sleep_ms(uint32_t ms) {
    timespec ts;
    // 1500 ms gives 1 s and 500000000 ns.
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep leaves the remaining time in `ts`, so an interrupted sleep resumes instead of
    // starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void thread_set_batch() {
#ifdef SCHED_BATCH
    const sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
}
