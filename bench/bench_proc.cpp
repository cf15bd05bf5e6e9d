/*
 * Takes one snapshot of a process by reading its stat file for CPU time, then its status file for
 * memory and thread count. A missing process or an unparsable stat line returns early with ok
 * still false.
 */
#include "bench/bench_proc.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

ProcSample sample_process(pid_t pid) {
    ProcSample s;
    if (pid <= 0)
        return s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return s;
    // The command name may hold spaces; the fields after it are counted from
    // its closing parenthesis (field 3 is the state, 14 utime, 15 stime).
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return s;
    // Skips the parenthesis and the space after it, so the first word read is field 3 and i
    // matches the field number.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    // Both counters are in clock ticks: at 100 ticks per second, 150 + 50 ticks make 2.0 s.
    s.cpu_s = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Each label matches only its own line, and the space in the format also accepts the tab that
    // follows the label.
    while (std::getline(status, line)) {
        unsigned long long v = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %llu", &v) == 1)
            s.rss_kb = v;
        else if (std::sscanf(line.c_str(), "VmHWM: %llu", &v) == 1)
            s.hwm_kb = v;
        else if (std::sscanf(line.c_str(), "Threads: %llu", &v) == 1)
            s.threads = int(v);
    }
    s.ok = true;
    return s;
}

}  // namespace bench
