/*
 * Wraps process-wide settings, the tracer check, exit, console input and the clock over POSIX and
 * C library calls, keeping no state of its own.
 */
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"

void process_raise_priority() {
    // A higher priority needs CAP_SYS_NICE; without it the call fails and
    // the process runs at its normal priority.
    setpriority(PRIO_PROCESS, 0, -10);
}

void process_set_locale() {
    std::setlocale(LC_ALL, "bg_BG.UTF-8");
}

bool process_debugger_present() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return false;
    char line[256];
    bool traced = false;
    while (std::fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            // atoi skips the tab after the colon; a pid of 0 means nobody is tracing.
            traced = std::atoi(line + 10) != 0;
            break;
        }
    }
    std::fclose(f);
    return traced;
}

void process_init_streams() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    // A write to a closed peer then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

void process_exit_now(int32_t code) {
    // _exit does not flush stdio buffers, so this must come first.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

int process_read_char() {
    return std::getchar();
}

uint64_t process_monotonic_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
