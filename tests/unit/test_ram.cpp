// The buffer pool: sizing of the slot buffers, the physical path, the locked
// fallback, their console report and giving the memory back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "mem/ram.h"
#include "mem/ram_layout.h"
#include "platform/page_source.h"

namespace {

// Checks the buffer pool from its arithmetic up to real memory. The sizing functions turn a packet
// length and a connection count into a region size and a number of large pages, which G_RAM::alloc
// then obtains from a page_source. With fake_page_source each step can be made to fail, so the
// tests can follow the pool from physical pages to the locked fallback and compare the exact
// report on standard error. The order is init, then report, then alloc, then release or reset. The
// last test uses the system's own source.
constexpr uint32_t MiB = 1024 * 1024;

// ---------------------------------------------------------------------------
// Sizing

struct sizing_case {
    uint32_t packet_length_r;
    int32_t so_protocol;
    // L is the packet length after clamping and R is L rounded up to a multiple of 4096, so 4097
    // becomes 8192 and 70000 becomes 73728.
    uint32_t L;
    uint32_t R;
};

// Two limits apply in turn. A length of 0 or above one large page becomes the large page, then
// protocol 17 (UDP) is cut to 65112. So 0 ends as 2 MiB for TCP but as 65112 for UDP.
TEST(RamLayout, PacketLengthClampAndRegionSize) {
    const sizing_case cases[] = {
        {0, 6, 2 * MiB, 2 * MiB},  // 0 means one large page
        {0, 17, 65112, 65536},     // ... and then the datagram cut
        {1, 6, 1, 4096},
        {4096, 6, 4096, 4096},
        {4097, 6, 4097, 8192},
        {65112, 17, 65112, 65536},  // the datagram limit itself stays
        {65113, 17, 65112, 65536},
        {70000, 17, 65112, 65536},
        {70000, 6, 70000, 73728},  // TCP keeps it: below a large page
        {2 * MiB, 6, 2 * MiB, 2 * MiB},
        {2 * MiB + 1, 6, 2 * MiB, 2 * MiB},
        {2 * MiB + 1, 17, 65112, 65536},
        {0xFFFFFFFFu, 6, 2 * MiB, 2 * MiB},
    };
    for (const sizing_case& c : cases) {
        const uint32_t L = clamp_packet_length(c.packet_length_r, c.so_protocol, 2 * MiB);
        EXPECT_EQ(L, c.L) << c.packet_length_r << " proto " << c.so_protocol;
        EXPECT_EQ(round_region(L), c.R) << c.packet_length_r << " proto " << c.so_protocol;
    }
    // A larger large page raises the ceiling.
    EXPECT_EQ(clamp_packet_length(0, 6, 1024 * MiB), 1024 * MiB);
    // The same 3 MiB would be cut to 2 MiB under a 2 MiB large page; here it is below the ceiling
    // and stays.
    EXPECT_EQ(clamp_packet_length(3 * MiB, 6, 1024 * MiB), 3 * MiB);
}

// Each connection needs three regions of R bytes and the total is rounded up to whole large pages.
// For 32 connections with R = 73728 that is 32 x 3 x 73728 = 7077888 bytes, 3.375 pages, so 4.
TEST(RamLayout, LargePagesNeeded) {
    struct {
        uint16_t connections;
        uint32_t R;
        uint32_t pages;
    } const cases[] = {
        {32, 4096, 1},                    // 393216 bytes
        {32, 8192, 1},   {32, 65536, 3},  // 6291456 bytes: exactly three
        {32, 73728, 4},                   // 7077888 bytes: 3.375
        {21, 32768, 1},                   // 2064384 bytes: just under one
        {22, 32768, 2},                   // 2162688 bytes: just over one
        {1, 2 * MiB, 3}, {32, 2 * MiB, 96},
    };
    for (const auto& c : cases)
        EXPECT_EQ(large_pages_needed(c.connections, c.R, 2 * MiB), c.pages) << c.connections << " x " << c.R;
}

// ---------------------------------------------------------------------------
// A page source that succeeds or fails on demand.

class fake_page_source final : public page_source {
public:
    uint32_t lps = 2 * MiB;  // 0: the system reports none
    int32_t lock_memory_rc = 0;
    bool reserve_ok = true;
    // Only the reported count shrinks; the block handed out still has the full size, so the test
    // can free it as usual.
    uint32_t short_pages = 0;  // >0: the reservation returns this many pages
    bool map_ok = true;
    bool alloc_ok = true;
    bool lock_ok = true;
    int32_t error = ENOMEM;

    int enable_calls = 0;
    int reserve_calls = 0;
    int physical_frees = 0;
    int aligned_frees = 0;
    int unlocks = 0;
    size_t working_set = 0;
    bool freed_zeroed = false;  // the last block given back was all zeros

    uint32_t large_page_minimum() override { return lps; }
    uint32_t page_size() override { return 4096; }
    uint32_t granularity() override { return 65536; }
    uintptr_t current_process() override { return 42; }
    int32_t enable_lock_memory() override {
        ++enable_calls;
        return lock_memory_rc;
    }
    // pages carries the wanted count in and the obtained count out. Left untouched it means that
    // everything was granted; a refusal sets it to 0.
    void* physical_reserve(size_t size, uint32_t* pages) override {
        ++reserve_calls;
        if (!reserve_ok) {
            *pages = 0;
            return nullptr;
        }
        if (short_pages != 0)
            *pages = short_pages;
        // Aligned to the 65536 that granularity() reports. std::aligned_alloc wants a size that is
        // a multiple of the alignment, which whole large pages of 2 MiB satisfy.
        return std::aligned_alloc(65536, size);
    }
    // A refused mapping leaves the reservation standing, so the pool has to give it back through
    // physical_free.
    bool physical_map(void*, size_t) override { return map_ok; }
    void physical_free(void* address, size_t size) override {
        ++physical_frees;
        // Looked at before the free, because the contents may not be read afterwards.
        freed_zeroed = all_zero(address, size);
        std::free(address);
    }
    void set_working_set(size_t bytes) override { working_set = bytes; }
    void* aligned_alloc(size_t size, size_t alignment) override {
        if (!alloc_ok)
            return nullptr;
        void* p = std::aligned_alloc(alignment, size);
        std::memset(p, 0xAB, size);  // old contents, to see the zero fill
        // aligned_free receives no size, so it is remembered here for the zero check. This holds
        // for one live block at a time.
        block_size = size;
        return p;
    }
    void aligned_free(void* p) override {
        ++aligned_frees;
        freed_zeroed = all_zero(p, block_size);
        std::free(p);
    }
    bool lock(void*, size_t) override { return lock_ok; }
    void unlock(void*, size_t) override { ++unlocks; }
    int32_t last_error() override { return error; }

    static bool all_zero(const void* p, size_t size) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < size; ++i)
            if (b[i] != 0)
                return false;
        return true;
    }

private:
    size_t block_size = 0;
};

// Writes an address the way the report does: at least eight hex digits, so a null pointer reads
// 0x00000000 and longer addresses keep all their digits.
std::string hex_address(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08zx", static_cast<size_t>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

struct alloc_result {
    int32_t rc;
    std::string err;
    std::string out;
};

// Runs one alloc with both streams captured. The pool reports on standard error; standard output
// is kept as well, so that a test can show nothing went there.
alloc_result alloc_captured(G_RAM& ram, uint32_t large_pages) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int32_t rc = ram.alloc(large_pages);
    std::string err = testing::internal::GetCapturedStderr();
    return {rc, err, testing::internal::GetCapturedStdout()};
}

// The pool's address lines print addresses the test cannot know in advance.
std::string mask_addresses(const std::string& s) {
    // Eight to sixteen digits cover the shortest padded form and a full 64-bit address.
    return std::regex_replace(s, std::regex("0x[0-9a-f]{8,16}"), "0x@");
}

// The 12 is ENOMEM, the fake's default error; the text behind it is the system's own.
const char PHYSICAL_FAILED[] = "!! Failed to allocate physical RAM, the feature will be disabled!\n"
                               "   ^ERROR: 12, Cannot allocate memory\n";

// ---------------------------------------------------------------------------
// The fallback block

TEST(Ram, InitRecordsSizesAndHoldsNothing) {
    // Declared before the pool and so destroyed after it: the pool goes on using the source it got
    // in init.
    fake_page_source src;
    G_RAM ram;
    ram.init(&src);
    EXPECT_EQ(ram.large_page_size, 2 * MiB);
    EXPECT_EQ(ram.page_size, 4096u);
    EXPECT_EQ(ram.granularity, 65536u);
    EXPECT_EQ(ram.ram, nullptr);
    // Nothing has been allocated yet, and release says so with -1.
    EXPECT_EQ(ram.release(), -1);

    src.lps = 1024 * MiB;
    ram.init(&src);
    EXPECT_EQ(ram.large_page_size, 1024 * MiB);
}

// No large-page size from the system and no right to physical pages end
// the same way: the locked fallback, reported on one line.
TEST(Ram, FallbackWithoutLargePagesOrWithoutTheRight) {
    for (int variant = 0; variant < 2; ++variant) {
        fake_page_source src;
        if (variant == 0)
            src.lps = 0;
        else
            src.lock_memory_rc = EPERM;
        G_RAM ram;
        ram.init(&src);
        ram.report = 1;
        const alloc_result r = alloc_captured(ram, 1);
        ASSERT_EQ(r.rc, 0) << variant;
        // The line reads 2 MB in both variants: when the system reports no large page, the pool
        // works with 2 MB instead.
        EXPECT_EQ(r.err, ":: page size   2 MB  :: align    2 MB RAM at: " + hex_address(ram.ram) + " [LOCKED]\n")
            << variant;
        EXPECT_EQ(r.out, "");
        // Without a large-page size the right is not even asked for; with one it is asked for once
        // and refused. Either way no physical pages are reserved.
        EXPECT_EQ(src.enable_calls, variant == 0 ? 0 : 1);
        EXPECT_EQ(src.reserve_calls, 0);
        EXPECT_EQ(ram.awe, 0);
        EXPECT_EQ(ram.locked, 1);
        EXPECT_EQ(ram.size, 2 * MiB);
        EXPECT_EQ(ram.h_process, 42u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ram.ram) % (2 * MiB), 0u);
        // One large page for the pool and eight more: 2 + 16 = 18 MB.
        EXPECT_EQ(src.working_set, size_t{18} * MiB) << "the pool plus eight large pages";
        // The fake hands out blocks filled with 0xAB, so the zeros can only come from the pool.
        EXPECT_TRUE(fake_page_source::all_zero(ram.ram, ram.size)) << "a locked block starts zeroed";

        ASSERT_EQ(ram.release(), 0);
        EXPECT_EQ(src.unlocks, 1);
        EXPECT_EQ(src.aligned_frees, 1);
        EXPECT_TRUE(src.freed_zeroed);
        EXPECT_EQ(ram.ram, nullptr);
        EXPECT_EQ(ram.release(), -1) << "a second release touches nothing";
        EXPECT_EQ(src.aligned_frees, 1);
    }
}

TEST(Ram, FailedLockLeavesTheBlockUnlockedAndAsFound) {
    fake_page_source src;
    src.lock_memory_rc = EPERM;
    // A refused lock does not fail the allocation: alloc still returns 0, and only the flag and
    // the report line tell the difference.
    src.lock_ok = false;
    G_RAM ram;
    ram.init(&src);
    ram.report = 1;
    const alloc_result r = alloc_captured(ram, 2);
    ASSERT_EQ(r.rc, 0);
    // Without the lock the [LOCKED] mark is left out, but the space before it stays in the line.
    EXPECT_EQ(r.err, ":: page size   2 MB  :: align    4 MB RAM at: " + hex_address(ram.ram) + " \n");
    EXPECT_EQ(ram.locked, 0);
    EXPECT_EQ(ram.size, 4 * MiB);
    // 0xAB is the fake's fill, so finding it shows that the pool did not touch the contents.
    EXPECT_EQ(ram.ram[0], 0xAB) << "an unlocked block is not zero-filled";

    ASSERT_EQ(ram.release(), 0);
    EXPECT_EQ(src.unlocks, 0);
    EXPECT_EQ(src.aligned_frees, 1);
    EXPECT_FALSE(src.freed_zeroed) << "an unlocked block is given back as it is";
}

TEST(Ram, NoMemoryAtAllFailsTheAllocation) {
    fake_page_source src;
    src.lps = 0;
    src.alloc_ok = false;
    G_RAM ram;
    ram.init(&src);
    ram.report = 1;
    const alloc_result r = alloc_captured(ram, 1);
    EXPECT_EQ(r.rc, -1);
    // The report line comes first, with a null address, and the failure text follows it.
    EXPECT_EQ(r.err, ":: page size   2 MB  :: align    2 MB RAM at: 0x00000000 \n"
                     "!! _aligned_malloc() failed to allocate RAM!\n"
                     "   ^ERROR: 12, Cannot allocate memory\n");
    EXPECT_EQ(ram.ram, nullptr);
    EXPECT_EQ(ram.locked, 0);
    EXPECT_EQ(ram.release(), -1);
}

TEST(Ram, WithoutReportOnlyFailuresPrint) {
    fake_page_source src;
    src.lps = 0;
    G_RAM ram;
    ram.init(&src);
    alloc_result r = alloc_captured(ram, 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // Gives the first block back, so the second init below starts with a pool that holds nothing.
    ram.reset();

    src.alloc_ok = false;
    ram.init(&src);
    r = alloc_captured(ram, 1);
    EXPECT_EQ(r.rc, -1);
    // With report left at 0 the address line goes away, but the failure and its system error still
    // print.
    EXPECT_EQ(r.err, "!! _aligned_malloc() failed to allocate RAM!\n   ^ERROR: 12, Cannot allocate memory\n");
}

// ---------------------------------------------------------------------------
// The physical path

TEST(Ram, PhysicalPagesWhenTheSystemGivesThem) {
    for (uint8_t report = 0; report < 2; ++report) {
        fake_page_source src;
        G_RAM ram;
        ram.init(&src);
        ram.report = report;
        const alloc_result r = alloc_captured(ram, 1);
        ASSERT_EQ(r.rc, 0);
        // On this path the report ends after the page size without a line break, so the comparison
        // must not expect one.
        if (report == 1)
            EXPECT_EQ(r.err,
                      ":: AWE         2 MB physical RAM at: " + hex_address(ram.ram) + "\n:: page size   2 MB  ");
        else
            EXPECT_EQ(r.err, "");
        EXPECT_EQ(ram.awe, 1);
        // The locked flag belongs to the fallback block; physical pages leave it at 0.
        EXPECT_EQ(ram.locked, 0);
        EXPECT_NE(ram.aPFNs, nullptr);
        // 2 MiB in pages of 4096 bytes is 512.
        EXPECT_EQ(ram.pages_requested, 512u);
        EXPECT_GE(ram.pages, ram.pages_requested);
        // Four bytes for each of the 512 requested pages, the 2 KB that the failure printout shows
        // for the PFN array.
        EXPECT_EQ(ram.pfn_array_size, 2048u);

        // Dirties the whole pool first, otherwise the zero check after release could pass on
        // memory that was never written.
        std::memset(ram.ram, 0x5A, ram.size);
        ASSERT_EQ(ram.release(), 0);
        EXPECT_EQ(src.physical_frees, 1);
        EXPECT_TRUE(src.freed_zeroed) << "physical pages are wiped before they go back";
        EXPECT_EQ(src.aligned_frees, 0);
        EXPECT_EQ(ram.aPFNs, nullptr);
        EXPECT_EQ(ram.release(), -1);
        EXPECT_EQ(src.physical_frees, 1);
    }
}

struct physical_failure_case {
    const char* name;
    bool reserve_ok;
    // 0 means the full count is granted, as in the fake.
    uint32_t short_pages;
    bool map_ok;
    uint8_t report;
    std::string expected;  // addresses masked
};

TEST(Ram, FailedPhysicalPathIsUndoneAndFallsBack) {
    // Follows the failure text when report is 1. With report 0 the fallback is still taken, but
    // silently.
    const std::string fallback_line = ":: page size   2 MB  :: align    2 MB RAM at: 0x@ [LOCKED]\n";
    // The detail block prints with and without report, because a failure is being told. Sizes are
    // rounded down to whole MB: 500 pages of 4096 bytes are 2048000 bytes, just under 2 MB, and
    // show as 1 MB.
    const physical_failure_case cases[] = {
        {"pages not obtained", false, 0, true, 1,
         ":: AWE         0 MB physical RAM at: 0x@\n"
         "\n"
         "Memory to request for PFN array\t       2 KB\taPFNs [0x@]\n"
         "Requested number of pages\t     512\tRequested     2 MB\n"
         "Received  number of pages\t       0\tReceived      0 MB\n"
         "AllocateUserPhysicalPages\t[FAILED]\tpage size  4096 bytes\n"
         "MapUserPhysicalPages\t\t[FAILED]\n"
         "\n" +
             std::string(PHYSICAL_FAILED) + fallback_line},
        {"mapping failed", true, 0, false, 1,
         ":: AWE         2 MB physical RAM at: 0x@\n"
         "\n"
         "Memory to request for PFN array\t       2 KB\taPFNs [0x@]\n"
         "Requested number of pages\t     512\tRequested     2 MB\n"
         "Received  number of pages\t     512\tReceived      2 MB\n"
         "AllocateUserPhysicalPages\t    [OK]\tpage size  4096 bytes\n"
         "MapUserPhysicalPages\t\t[FAILED]\n"
         "\n" +
             std::string(PHYSICAL_FAILED) + fallback_line},
        {"fewer pages than requested", true, 500, true, 1,
         ":: AWE         1 MB physical RAM at: 0x@\n"
         "\n"
         "Memory to request for PFN array\t       2 KB\taPFNs [0x@]\n"
         "Requested number of pages\t     512\tRequested     2 MB\n"
         "Received  number of pages\t     500\tReceived      1 MB\n"
         "AllocateUserPhysicalPages\t    [OK]\tpage size  4096 bytes\n"
         "MapUserPhysicalPages\t\t    [OK]\n"
         "\n" +
             std::string(PHYSICAL_FAILED) + fallback_line},
        {"fewer pages without report", true, 500, true, 0,
         "\n"
         "Memory to request for PFN array\t       2 KB\taPFNs [0x@]\n"
         "Requested number of pages\t     512\tRequested     2 MB\n"
         "Received  number of pages\t     500\tReceived      1 MB\n"
         "AllocateUserPhysicalPages\t    [OK]\tpage size  4096 bytes\n"
         "MapUserPhysicalPages\t\t    [OK]\n" +
             std::string(PHYSICAL_FAILED)},
        {"pages not obtained without report", false, 0, true, 0,
         ":: AWE         0 MB physical RAM at: 0x@\n"
         "\n"
         "Memory to request for PFN array\t       2 KB\taPFNs [0x@]\n"
         "Requested number of pages\t     512\tRequested     2 MB\n"
         "Received  number of pages\t       0\tReceived      0 MB\n"
         "AllocateUserPhysicalPages\t[FAILED]\tpage size  4096 bytes\n"
         "MapUserPhysicalPages\t\t[FAILED]\n" +
             std::string(PHYSICAL_FAILED)},
    };
    for (const physical_failure_case& c : cases) {
        fake_page_source src;
        src.reserve_ok = c.reserve_ok;
        src.short_pages = c.short_pages;
        src.map_ok = c.map_ok;
        G_RAM ram;
        ram.init(&src);
        ram.report = c.report;
        const alloc_result r = alloc_captured(ram, 1);
        // The failed physical path does not reach the caller as an error, since the fallback block
        // serves instead.
        ASSERT_EQ(r.rc, 0) << c.name;
        EXPECT_EQ(mask_addresses(r.err), c.expected) << c.name;
        // A refused reservation leaves nothing to free. A failed mapping or a short count, 500 of
        // 512, must be freed exactly once before the fallback.
        EXPECT_EQ(src.physical_frees, c.reserve_ok ? 1 : 0) << c.name << ": what was taken is given back";
        EXPECT_EQ(ram.awe, 0) << c.name;
        EXPECT_EQ(ram.aPFNs, nullptr) << c.name;
        EXPECT_EQ(ram.locked, 1) << c.name;
        EXPECT_NE(ram.ram, nullptr) << c.name;
        // reset also gives the block back, as the count of aligned frees shows, so no separate
        // release is needed here.
        ram.reset();
        EXPECT_EQ(src.aligned_frees, 1) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Layout of the slot regions in a real pool

TEST(Ram, EverySlotRegionIsAlignedAndInsideThePool) {
    const struct {
        uint32_t packet_length_r;
        int32_t so_protocol;
        uint16_t connections;
        uint32_t large_pages;
    } cases[] = {
        {4096, 6, 32, 1}, {4097, 6, 32, 1}, {70000, 17, 32, 3}, {70000, 6, 7, 1}, {1000, 6, 1, 1},
    };
    for (const auto& c : cases) {
        fake_page_source src;
        // Refusing the right sends each case to the fallback block, whose start is aligned to the
        // large page.
        src.lock_memory_rc = EPERM;
        G_RAM ram;
        ram.init(&src);
        const uint32_t L = clamp_packet_length(c.packet_length_r, c.so_protocol, ram.large_page_size);
        const uint32_t R = round_region(L);
        // Runs the sizing chain in the order it has to be used: clamp, round, count pages. For 7
        // connections of 70000 bytes over TCP, R is 73728 and 7 x 3 x 73728 = 1548288 bytes fit in
        // one page.
        const uint32_t pages = large_pages_needed(c.connections, R, ram.large_page_size);
        EXPECT_EQ(pages, c.large_pages) << c.packet_length_r;
        ASSERT_EQ(alloc_captured(ram, pages).rc, 0);
        ASSERT_EQ(ram.size, pages * ram.large_page_size);

        for (uint32_t i = 0; i < c.connections; ++i) {
            uint8_t* region = ram.ram + slot_region_offset(i, R);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % 4096, 0u) << "slot " << i;
            // The receive buffer takes a whole region R, while the send buffers take L each, so
            // the slot ends at R + 2L. With L = 4097 that is 8192 + 8194 = 16386, inside the three
            // regions of 24576 bytes. The size_t keeps the sum from wrapping at 32 bits.
            ASSERT_LE(slot_region_offset(i, R) + R + 2 * size_t{L}, ram.size) << "slot " << i;
            // Receive buffer, then the two send buffers back to back.
            std::memset(region, 1, L);
            std::memset(region + R, 2, L);
            // The second send buffer starts right after the first and need not be page aligned:
            // for L = 4097 it sits at 8192 + 4097 = 12289.
            std::memset(region + R + L, 3, L);
        }
        ram.reset();
    }
}

// ---------------------------------------------------------------------------
// The system's own page source

TEST(Ram, SystemPoolOfOneLargePage) {
    // init without an argument picks the system's source. What the machine grants differs, so the
    // checks accept either path but insist that alloc succeeds.
    G_RAM ram;
    ram.init();
    EXPECT_GE(ram.large_page_size, 2 * MiB / 1024) << "a large page is at least a few pages";
    // A power of two has a single bit set, so clearing its lowest set bit leaves 0. Zero itself
    // would pass too, which the lower bound above excludes.
    EXPECT_EQ(ram.large_page_size & (ram.large_page_size - 1), 0u);
    EXPECT_GT(ram.page_size, 0u);
    EXPECT_GT(ram.granularity, 0u);
    ram.report = 1;
    const alloc_result r = alloc_captured(ram, 1);
    ASSERT_EQ(r.rc, 0) << r.err;
    // regex_match has to cover the whole text: either the physical report or the fallback line
    // alone. [LOCKED] is optional because the system may refuse the lock.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(":: AWE +[0-9]+ MB physical RAM at: 0x[0-9a-f]{8,16}\n:: page size +[0-9]+ MB  "
                          "|:: page size +[0-9]+ MB  :: align +[0-9]+ MB RAM at: 0x[0-9a-f]{8,16} (\\[LOCKED\\])?\n")))
        << r.err;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ram.ram) % 4096, 0u);
    // Only the fallback block is aligned to the large page; for physical pages the 4096 check
    // above is all that is asked.
    if (ram.awe == 0) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ram.ram) % ram.large_page_size, 0u);
    }
    // Writes to each byte, so that the memory is shown to be usable over its full size and not
    // merely reserved.
    std::memset(ram.ram, 0x11, ram.size);
    EXPECT_EQ(ram.release(), 0);
    EXPECT_EQ(ram.release(), -1);
    // reset also clears the size recorded by init, so the pool needs a new init before the next
    // alloc.
    ram.reset();
    EXPECT_EQ(ram.large_page_size, 0u);
    EXPECT_EQ(ram.ram, nullptr);
}

}  // namespace
