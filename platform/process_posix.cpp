#include <dirent.h>
#include <fcntl.h>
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

uint64_t process_wall_time_s() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

uint64_t process_resident_bytes() {
    // The second field of statm: resident pages.
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[128];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = 0;
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2)
        return 0;
    const long page = sysconf(_SC_PAGESIZE);
    return resident * static_cast<uint64_t>(page > 0 ? page : 4096);
}

uint64_t process_open_fds() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return 0;
    uint64_t count = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            ++count;
    }
    closedir(d);
    // The directory's own descriptor was open while it was read.
    return count > 0 ? count - 1 : 0;
}
