// What the bench reads about the hub process from /proc: CPU time and
// resident memory. All zero when no process id was given or it is gone.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace bench {

struct ProcSample {
    bool ok = false;
    double cpu_s = 0;     // user + system time so far
    uint64_t rss_kb = 0;  // resident now
    uint64_t hwm_kb = 0;  // resident at most, over the process's life
    int threads = 0;
};

ProcSample sample_process(pid_t pid);

}  // namespace bench
