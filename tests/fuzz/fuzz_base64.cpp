// Fuzzes base64_encode: the length it promises, the alphabet, and a decode
// back to the input.
#include <cstring>
#include <memory>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "ws/ws_base64.h"

namespace {

// Maps a base64 character back to its 6 bits, for example 'b' to 27 and '0' to 52. '=' yields -1
// like any foreign character, so the caller must handle padding by position.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The cap keeps the signed cast and the length arithmetic below far from overflow.
    if (size > 1 << 20)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    // Every started group of 3 bytes becomes 4 characters: 4 bytes give 4 * (6 / 3) = 8. The
    // buffer has just one more byte, for the terminator.
    const uint32_t want = 4 * ((n + 2) / 3);
    std::unique_ptr<char[]> out(new char[want + 1]);
    const uint32_t got = base64_encode(out.get(), static_cast<int32_t>(n), data);
    FUZZ_CHECK(got == want, "encoded length");
    FUZZ_CHECK(out[got] == '\0' && std::strlen(out.get()) == got, "not terminated at its length");

    const uint32_t pad = n % 3 == 0 ? 0 : 3 - n % 3;
    std::vector<uint8_t> back;
    for (uint32_t i = 0; i < got; i += 4) {
        uint32_t v = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            const char c = out[i + k];
            // With n = 4, pad is 2, so only the last two characters of the final group may be '='.
            const bool padding = i + 4 == got && k >= 4 - pad;
            FUZZ_CHECK(padding ? c == '=' : value_of(c) >= 0, "character outside the alphabet or misplaced '='");
            v = (v << 6) | static_cast<uint32_t>(padding ? 0 : value_of(c));
        }
        back.push_back(static_cast<uint8_t>(v >> 16));
        back.push_back(static_cast<uint8_t>(v >> 8));
        back.push_back(static_cast<uint8_t>(v));
    }
    // Padding decoded as zero bits left up to two surplus bytes; 4 input bytes come back as 6 and
    // are cut to 4.
    back.resize(n);
    FUZZ_CHECK(n == 0 || std::memcmp(back.data(), data, n) == 0, "does not decode to the input");
    return 0;
}
