// Where the buffer pool gets its memory from: the system's page sizes, the
// huge-page ("physical") path and the locked aligned block.
//
// The pool calls nothing else of the operating system, so a test can hand it
// a source that succeeds or fails on demand. Every call that can fail leaves
// its system error code for last_error(), captured at the failing call so
// that console output in between cannot change it.
#pragma once

#include <cstddef>
#include <cstdint>

class page_source {
public:
    virtual ~page_source() = default;

    // Large-page size in bytes; 0 when the system reports none, which also
    // means there is no physical path.
    virtual uint32_t large_page_minimum() = 0;
    // The system page size and the granularity at which address ranges are
    // handed out (on Linux both are the page size).
    virtual uint32_t page_size() = 0;
    virtual uint32_t granularity() = 0;
    // An identifier of the current process; the pool only records it.
    virtual uintptr_t current_process() = 0;

    // 0 when the process may take physical pages now. -1 when the system
    // cannot say; otherwise an error code meaning "not held".
    virtual int32_t enable_lock_memory() = 0;
    // Takes `size` bytes of physical pages and maps them at an address the
    // system chooses. On entry `*pages` is the number of `page_size()` pages
    // asked for; on return it holds the number obtained (0 on failure).
    // Returns the address, or nullptr when the pages could not be taken.
    virtual void* physical_reserve(size_t size, uint32_t* pages) = 0;
    // Makes the reserved range present, so no later access can fault on a
    // missing page. Returns true on success.
    virtual bool physical_map(void* address, size_t size) = 0;
    // Unmaps and gives back a range from physical_reserve.
    virtual void physical_free(void* address, size_t size) = 0;

    // Lets the process keep at least `bytes` locked in memory; result
    // ignored, as a failure only shows later as a failed lock().
    virtual void set_working_set(size_t bytes) = 0;
    // `size` bytes aligned to `alignment` (a power of two), or nullptr.
    virtual void* aligned_alloc(size_t size, size_t alignment) = 0;
    virtual void aligned_free(void* p) = 0;
    // Pins the range in memory. Returns true on success.
    virtual bool lock(void* p, size_t size) = 0;
    virtual void unlock(void* p, size_t size) = 0;

    // The system error code of the last failed call above.
    virtual int32_t last_error() = 0;
};

// The operating system's page source; lives for the whole process.
page_source& page_source_system();
