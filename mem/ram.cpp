/*
 * Takes the pool from a page source, trying physical pages first and falling back to an aligned
 * block that it tries to lock. init() picks the source and reads its sizes. alloc() chooses the
 * path and leaves its choice in awe and locked, which release() reads to give the memory back the
 * way it came. alloc_awe() undoes its own work on failure, so alloc() can go straight on to the
 * fallback.
 */
#include "mem/ram.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console_error.h"
#include "platform/page_source.h"

namespace {

constexpr uint32_t DEFAULT_LARGE_PAGE_SIZE = 2u * 1024 * 1024;
constexpr unsigned MIB_SHIFT = 20;

// An address as printed after "0x": every significant hexadecimal digit.
size_t address_bits(const void* p) {
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(p));
}

uint32_t mib(uint64_t bytes) {
    return static_cast<uint32_t>(bytes >> MIB_SHIFT);
}

const char* ok_failed(bool ok) {
    return ok ? "[OK]" : "[FAILED]";
}

}  // namespace

page_source& G_RAM::src() {
    return source != nullptr ? *source : page_source_system();
}

uint32_t G_RAM::lookup_large_page_size() {
    const uint32_t found = src().large_page_minimum();
    // The default goes only into the field. The caller still gets the 0, which is how alloc()
    // knows to skip the physical path while having a usable size for the fallback.
    large_page_size = found != 0 ? found : DEFAULT_LARGE_PAGE_SIZE;
    return found;
}

void G_RAM::init(page_source* src_in) {
    *this = G_RAM{};
    // Set after the clearing, which would wipe it, and before the queries below, which go through
    // src().
    source = src_in;
    lookup_large_page_size();
    page_size = src().page_size();
    granularity = src().granularity();
}

int32_t G_RAM::enable_lock_memory(uintptr_t token) {
    (void)token;
    return src().enable_lock_memory();
}

int32_t G_RAM::alloc(uint32_t large_pages_wanted) {
    page_source& s = src();
    large_pages = large_pages_wanted;
    // A large-page size from the system is what makes the physical path
    // possible at all.
    awe = lookup_large_page_size() != 0 ? 1 : 0;

    // Multiplied in 64 bits so that an oversized request is caught, not wrapped: with 2 MiB pages,
    // 2047 fit, while 2048 make 4294967296, one more than UINT32_MAX.
    const uint64_t bytes = uint64_t{large_pages} * large_page_size;
    if (bytes > UINT32_MAX) {
        print_error_stderr(ENOMEM, "!! _aligned_malloc() failed to allocate RAM!");
        return -1;
    }
    size = static_cast<uint32_t>(bytes);

    h_process = s.current_process();
    h_token = 0;

    // Both -1 and an error code count as a refusal and lead to the fallback.
    if (awe == 1)
        awe = enable_lock_memory(h_token) == 0 ? 1 : 0;
    if (awe == 1) {
        ram = alloc_awe(size);
        if (ram == nullptr) {
            awe = 0;
            if (report == 1)
                std::fputs("\n", stderr);
            print_error_stderr(static_cast<uint32_t>(awe_error),
                               "!! Failed to allocate physical RAM, the feature will be disabled!");
        }
    }

    if (report == 1)
        std::fprintf(stderr, ":: page size %3d MB  ", static_cast<int>(large_page_size >> MIB_SHIFT));

    // Tested afresh, not as an else, because a failed alloc_awe() has just cleared awe.
    if (awe == 0) {
        // Room to lock the whole block, with some to spare.
        s.set_working_set(size_t{size} + size_t{8} * large_page_size);
        ram = static_cast<uint8_t*>(s.aligned_alloc(size, large_page_size));
        // Failing to lock is not an error: the block is kept and used with locked at 0.
        locked = (ram != nullptr && s.lock(ram, size)) ? 1 : 0;
        if (report == 1)
            std::fprintf(stderr, ":: align %4u MB RAM at: 0x%08zx %s\n", mib(size), address_bits(ram),
                         locked == 1 ? "[LOCKED]" : "");
        if (locked == 1)
            std::memset(ram, 0, size);
    }

    if (ram != nullptr)
        return 0;
    print_error_stderr(static_cast<uint32_t>(s.last_error()), "!! _aligned_malloc() failed to allocate RAM!");
    return -1;
}

uint8_t* G_RAM::alloc_awe(uint32_t size_bytes) {
    page_source& s = src();
    const uint32_t P = s.page_size();
    // Both start equal, but physical_reserve() may lower pages, so the request is kept for
    // comparison. A 4 MiB pool with 4096-byte pages asks for 1024.
    pages_requested = pages = size_bytes / P;
    pfn_array_size = pages * 4;

    aPFNs = static_cast<uint32_t*>(std::malloc(pfn_array_size));
    awe_error = aPFNs == nullptr ? ENOMEM : 0;
    bool allocated = false;
    bool mapped = false;
    void* address = nullptr;

    if (aPFNs != nullptr) {
        address = s.physical_reserve(size_bytes, &pages);
        allocated = address != nullptr;
        // Saved at once, since later calls could replace the source's last error before alloc()
        // prints it.
        if (!allocated)
            awe_error = s.last_error();
        if (allocated) {
            mapped = s.physical_map(address, size_bytes);
            if (!mapped)
                awe_error = s.last_error();
        }
    }

    if (aPFNs == nullptr || !allocated || !mapped || report == 1)
        std::fprintf(stderr, ":: AWE %9u MB physical RAM at: 0x%08zx\n", mib(uint64_t{pages} * P),
                     address_bits(address));

    if (allocated && mapped && pages >= pages_requested)
        return static_cast<uint8_t*>(address);
    // A short count is no system failure of its own: report it as the
    // memory shortage it is.
    if (allocated && mapped)
        awe_error = ENOMEM;

    std::fputs("\n", stderr);
    std::fprintf(stderr, "Memory to request for PFN array\t%8zu KB\taPFNs [0x%08zx]\n", size_t{pfn_array_size} / 1024,
                 address_bits(aPFNs));
    std::fprintf(stderr, "Requested number of pages\t%8zu\tRequested %5u MB\n", size_t{pages_requested},
                 mib(uint64_t{pages_requested} * P));
    std::fprintf(stderr, "Received  number of pages\t%8zu\tReceived  %5u MB\n", size_t{pages},
                 mib(uint64_t{pages} * P));
    std::fprintf(stderr, "AllocateUserPhysicalPages\t%8s\tpage size %5u bytes\n", ok_failed(allocated), P);
    std::fprintf(stderr, "MapUserPhysicalPages\t\t%8s\n", ok_failed(mapped));

    // A non-null address means the reservation exists, even when mapping failed or too few pages
    // came, so this one call covers both cases.
    if (address != nullptr)
        s.physical_free(address, size_bytes);
    std::free(aPFNs);
    aPFNs = nullptr;
    return nullptr;
}

int32_t G_RAM::release() {
    if (ram == nullptr)
        return -1;
    page_source& s = src();
    // Rebuilt from the two factors, which must therefore stay as alloc() left them; it sets the
    // length for the wipe, the unlock and the physical free.
    size = large_page_size * large_pages;
    // Pinned memory is wiped before it goes back, so no peer's data outlives
    // the run in it.
    if (awe == 1 || locked == 1)
        std::memset(ram, 0, size);
    if (awe == 1) {
        s.physical_free(ram, size);
        std::free(aPFNs);
        aPFNs = nullptr;
    } else {
        // Unlocking comes before the free, while the range still belongs to the pool.
        if (locked == 1)
            s.unlock(ram, size);
        s.aligned_free(ram);
    }
    ram = nullptr;
    return 0;
}

void G_RAM::reset() {
    // Runs before the clearing, because it needs source, ram and the path flags. Its -1 for an
    // empty descriptor is harmless here.
    release();
    *this = G_RAM{};
}
