// Fuzzes utf16_to_utf8: the output stays inside its capacity, is
// terminated at the length returned, and is valid UTF-8.
//
// Input: [0] the output capacity, then UTF-16 code units (little-endian
// pairs of bytes); a zero unit is added behind them.
#include <cstring>
#include <memory>

#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/utf8_reference.h"
#include "tls/tls_utf16.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const uint32_t capacity = data[0];
    const size_t units = (size - 1) / 2;
    std::unique_ptr<char16_t[]> in(new char16_t[units + 1]);
    for (size_t i = 0; i < units; ++i)
        in[i] = static_cast<char16_t>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
    in[units] = 0;
    std::unique_ptr<char[]> out(new char[capacity == 0 ? 1 : capacity]);
    const uint32_t n = utf16_to_utf8(capacity == 0 ? nullptr : out.get(), capacity, in.get());
    if (capacity == 0) {
        FUZZ_CHECK(n == 0, "wrote without an output");
        return 0;
    }
    FUZZ_CHECK(n < capacity, "length not below the capacity");
    if (n == 0)
        return 0;
    FUZZ_CHECK(out[n] == '\0' && std::strlen(out.get()) == n, "not terminated at its length");
    FUZZ_CHECK(utf8_ref_check(reinterpret_cast<const uint8_t*>(out.get()), n) == utf8_ref::valid,
               "output is not valid UTF-8");
    return 0;
}
