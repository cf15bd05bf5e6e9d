#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>

#include "platform/process.h"
#include "platform/stop_signal.h"
#include "platform/thread.h"

namespace {

stop_handler_t handler = nullptr;
std::atomic<stop_handler_t> reload_handler{nullptr};
uint32_t handler_stack = 0;
g_thread_t watcher;
g_thread_t stopper;

// Guards the decision whether a signal starts the stop or ends the
// process, against stop_signals_finish().
std::mutex state_guard;
bool stop_started = false;
bool finished = false;

// A signal is only ever taken by sigwaitinfo; the handler exists so that
// neither signal keeps an ignored or default disposition.
void never_called(int) {}

// Ends the process by `signo` itself, as if it had never been taken: the
// parent sees a death by that signal.
[[noreturn]] void die_by(int signo) {
    signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    raise(signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    process_exit_now(stop_signal_exit_code(signo));
}

uint32_t run_stop(void*) {
    handler();
    thread_mark_ended(stopper);
    return 0;
}

uint32_t watch(void*) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    for (;;) {
        siginfo_t info;
        int signo = sigwaitinfo(&set, &info);
        if (signo < 0)
            continue;  // interrupted: wait again
        if (signo == SIGHUP) {
            // Runs here: a reload is short, and two never overlap.
            if (stop_handler_t r = reload_handler.load())
                r();
            continue;
        }
        std::unique_lock<std::mutex> g(state_guard);
        if (stop_started || finished)
            die_by(signo);
        stop_started = true;
        if (thread_create(stopper, handler_stack, run_stop, nullptr) != 0)
            die_by(signo);
    }
}

}  // namespace

int32_t stop_signal_exit_code(int32_t signo) {
    return 128 + signo;
}

int32_t stop_signals_block() {
    struct sigaction sa = {};
    sa.sa_handler = never_called;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int32_t stop_signals_watch(stop_handler_t on_stop, uint32_t stack_size) {
    handler = on_stop;
    handler_stack = stack_size;
    return thread_create(watcher, stack_size, watch, nullptr);
}

void reload_signal_handle(stop_handler_t on_reload) {
    reload_handler.store(on_reload);
}

void stop_signals_finish() {
    bool join;
    {
        std::lock_guard<std::mutex> g(state_guard);
        finished = true;
        join = stop_started;
    }
    if (join)
        thread_join(stopper);
}
