// G_RAM: the one block of memory that holds every slot buffer.
//
// Taken once on the main thread before any slot thread works and given back
// after they have all stopped; between the two each slot touches only its
// own region (mem/ram_layout.h), so the pool needs no lock. The pool is
// either physical pages (huge pages that are never paged out: `awe` 1) or an
// ordinary block aligned to the large-page size and, when the system allows,
// locked in memory (`locked` 1). It reports what it obtained on standard
// error.
#pragma once

#include <cstdint>

class page_source;

class G_RAM {
public:
    uint8_t awe = 0;               // the pool is physical pages
    uint8_t locked = 0;            // the fallback block is locked in memory
    uint32_t pages_requested = 0;  // system pages asked for on the physical path
    uint32_t pages = 0;            // system pages to take; receives the count obtained
    uint32_t pfn_array_size = 0;   // bytes of aPFNs: 4 per page
    // One entry per physical page, from the process heap; null when none.
    // Linux gives no page-frame numbers to a process: the array only keeps
    // the record of the physical pages held, and nothing reads it.
    uint32_t* aPFNs = nullptr;
    uintptr_t h_process = 0;       // the current process (its id on Linux)
    uintptr_t h_token = 0;         // access token; no counterpart on Linux, stays 0
    uint8_t report = 0;            // 1: also print the optional console lines
    uint32_t page_size = 0;        // the system page size
    uint32_t granularity = 0;      // the system's allocation granularity
    uint32_t large_pages = 0;      // large pages the pool holds (the request)
    uint32_t large_page_size = 0;  // bytes
    uint32_t size = 0;             // large_pages x large_page_size
    uint8_t* ram = nullptr;        // first byte of the pool; null when none is held
    // Where the memory comes from; null means the system's. init() sets it,
    // reset() clears it with the rest.
    page_source* source = nullptr;

    // Clears the descriptor and records large_page_size (2 MiB when the
    // system reports none), page_size and granularity from `src` (null: the
    // system's page source). Holds no memory afterwards.
    void init(page_source* src = nullptr);
    // Obtains `large_pages` large pages on a descriptor that holds none:
    // physical pages when the system has them to give, else the aligned
    // fallback block. With `report` 1 it also says on standard error what it
    // obtained. Returns 0 when `ram` is set, else -1 (after printing why).
    int32_t alloc(uint32_t large_pages);
    // The physical path for `size` bytes: the mapped address, or null with
    // everything it took given back and its diagnostic block printed.
    uint8_t* alloc_awe(uint32_t size);
    // Gives the pool back. -1 when none is held (and nothing is touched),
    // else 0. The descriptor's other values stay.
    int32_t release();
    // release(), then clears the whole descriptor.
    void reset();
    // 0 when the process may take physical pages; -1 when the system cannot
    // say; otherwise the error code meaning the right is not held. `token` is
    // kept for the shape of the call and unused on Linux.
    int32_t enable_lock_memory(uintptr_t token);

private:
    // Error code of the physical path's failure, for the message alloc()
    // prints after it.
    int32_t awe_error = 0;

    page_source& src();
    // The system's large-page size, 0 when it reports none.
    uint32_t lookup_large_page_size();
};
