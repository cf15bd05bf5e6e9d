// The page source on Linux.
//
// Physical pages are reserved huge pages (hugetlbfs, MAP_HUGETLB): they are
// never paged out, which is what the pool wants from them. Having none free
// is the Linux form of "the account may not lock pages": the pool then takes
// the fallback without a word. The fallback is an aligned heap block pinned
// with mlock, the lock limit (RLIMIT_MEMLOCK) standing in for the working
// set.
#include "platform/page_source.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

thread_local int32_t t_last_error = 0;

// A "Name:  value" line of /proc/meminfo; false when the file or the line is
// missing.
bool meminfo_value(const char* name, unsigned long long* value) {
    FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr)
        return false;
    const size_t name_len = std::strlen(name);
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, name, name_len) == 0 && line[name_len] == ':') {
            found = std::sscanf(line + name_len + 1, "%llu", value) == 1;
            break;
        }
    }
    std::fclose(f);
    return found;
}

class page_source_posix final : public page_source {
public:
    uint32_t large_page_minimum() override {
        unsigned long long kib = 0;
        if (!meminfo_value("Hugepagesize", &kib) || kib == 0 || kib > 0xFFFFFFFFull / 1024)
            return 0;
        return static_cast<uint32_t>(kib * 1024);
    }

    uint32_t page_size() override { return static_cast<uint32_t>(sysconf(_SC_PAGESIZE)); }
    // mmap hands out ranges at page granularity.
    uint32_t granularity() override { return page_size(); }
    uintptr_t current_process() override { return static_cast<uintptr_t>(getpid()); }

    int32_t enable_lock_memory() override {
        unsigned long long free_pages = 0;
        if (!meminfo_value("HugePages_Free", &free_pages))
            return -1;
        return free_pages > 0 ? 0 : EPERM;
    }

    void* physical_reserve(size_t size, uint32_t* pages) override {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
        if (p == MAP_FAILED) {
            t_last_error = errno;
            *pages = 0;
            return nullptr;
        }
        return p;
    }

    bool physical_map(void* address, size_t size) override {
#ifdef MADV_POPULATE_WRITE
        if (madvise(address, size, MADV_POPULATE_WRITE) == 0)
            return true;
        // Kernels before 5.14 do not know the advice; the huge pages were
        // already reserved by the mapping, so faults on them cannot fail.
        if (errno == EINVAL)
            return true;
        t_last_error = errno;
        return false;
#else
        (void)address;
        (void)size;
        return true;
#endif
    }

    void physical_free(void* address, size_t size) override {
        munmap(address, size);
    }

    void set_working_set(size_t bytes) override {
        rlimit lim{};
        if (getrlimit(RLIMIT_MEMLOCK, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= bytes)
            return;
        lim.rlim_cur = (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > bytes) ? bytes : lim.rlim_max;
        setrlimit(RLIMIT_MEMLOCK, &lim);
    }

    void* aligned_alloc(size_t size, size_t alignment) override {
        void* p = nullptr;
        const int rc = posix_memalign(&p, alignment, size);
        if (rc != 0) {
            t_last_error = rc;
            return nullptr;
        }
        // The block is large-page aligned: let transparent huge pages back it.
        madvise(p, size, MADV_HUGEPAGE);
        return p;
    }

    void aligned_free(void* p) override {
        std::free(p);
    }

    bool lock(void* p, size_t size) override {
        if (mlock(p, size) == 0)
            return true;
        t_last_error = errno;
        return false;
    }

    void unlock(void* p, size_t size) override {
        munlock(p, size);
    }

    int32_t last_error() override {
        return t_last_error;
    }
};

}  // namespace

page_source& page_source_system() {
    static page_source_posix source;
    return source;
}
