// utf16_to_utf8: encodings, surrogate handling and the capacity rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/tls_utf16.h"

namespace {

// Holds one conversion and what it must leave behind. `result` is 0 both for empty text and for
// text that does not fit, so `out` also records the shortened text left in the buffer in the
// second case.
struct utf16_case {
    const char* name;
    std::u16string in;
    uint32_t capacity;
    uint32_t result;
    std::string out;  // bytes before the terminator
};

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b)
        s.push_back(static_cast<char>(v));
    return s;
}

TEST(TlsUtf16, ConvertsByTable) {
    // A high surrogate with no low one after it is encoded as if 0xDC00 followed, and the next
    // unit is still converted: 0xD800, 0x41 gives F0 90 80 80 41. At the end of the text it is
    // dropped. Text that is too long is cut at a byte, not at a character: 'a' and U+20AC in 4
    // bytes leave 61 E2 82 and the terminator.
    const std::vector<utf16_case> cases = {
        {"ascii file name", u"mintara.pem", 64, 11, "mintara.pem"},
        {"two-byte form", u"\u00e9", 8, 2, bytes({0xC3, 0xA9})},
        {"largest two-byte", u"\u07ff", 8, 2, bytes({0xDF, 0xBF})},
        {"three-byte form", u"\u20ac", 8, 3, bytes({0xE2, 0x82, 0xAC})},
        {"surrogate pair", std::u16string{0xD83D, 0xDE00}, 8, 4, bytes({0xF0, 0x9F, 0x98, 0x80})},
        {"highest code point", std::u16string{0xDBFF, 0xDFFF}, 8, 4, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        {"lone low surrogate skipped", std::u16string{0xDC00}, 8, 0, ""},
        {"low surrogate between letters", std::u16string{'a', 0xDC00, 'b'}, 8, 2, "ab"},
        {"high surrogate then letter", std::u16string{0xD800, 0x0041}, 8, 5, bytes({0xF0, 0x90, 0x80, 0x80, 0x41})},
        {"high surrogate at the end", std::u16string{0xD800}, 8, 0, ""},
        {"letter then high surrogate at the end", std::u16string{'x', 0xDBFF}, 8, 1, "x"},
        {"two high surrogates then low", std::u16string{0xD800, 0xD800, 0xDC00}, 16, 8,
         bytes({0xF0, 0x90, 0x80, 0x80, 0xF0, 0x90, 0x80, 0x80})},
        {"empty text", u"", 8, 0, ""},
        // Capacity: the text and its terminator must fit.
        {"exactly fits with terminator", u"abc", 4, 3, "abc"},
        {"text of exactly capacity bytes", u"abcd", 4, 0, "abc"},
        {"three-byte form over the end", u"a\u20ac", 3, 0, "a"},
        {"three-byte form filling the end", u"a\u20ac", 4, 0, bytes({'a', 0xE2, 0x82})},
        {"four-byte form over the end", std::u16string{'a', 'b', 0xD83D, 0xDE00}, 5, 0, "ab"},
        {"capacity of one", u"a", 1, 0, ""},
    };
    for (const utf16_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Four '#' bytes lie behind the capacity handed to the converter, so an overrun shows up
        // instead of damaging other memory.
        std::vector<char> out(c.capacity + 4, '#');
        uint32_t n = utf16_to_utf8(out.data(), c.capacity, c.in.c_str());
        EXPECT_EQ(n, c.result);
        // Reading up to the first zero byte relies on the converter ending the text even when it
        // returns 0.
        std::string written(out.data());
        EXPECT_EQ(written, c.out);
        EXPECT_LT(written.size(), c.capacity);
        // Nothing is written past the capacity.
        for (uint32_t i = c.capacity; i < out.size(); ++i)
            EXPECT_EQ(out[i], '#');
    }
}

// The untouched 'z' shows that neither a null text nor a capacity of 0 causes a write, not even of
// a terminator.
TEST(TlsUtf16, NullArgumentsGiveZero) {
    char out[8] = "zzzzzzz";
    EXPECT_EQ(utf16_to_utf8(nullptr, 8, u"abc"), 0u);
    EXPECT_EQ(utf16_to_utf8(out, 8, nullptr), 0u);
    EXPECT_EQ(utf16_to_utf8(out, 0, u"abc"), 0u);
    EXPECT_EQ(out[0], 'z');
}

TEST(TlsUtf16, PathLengthLimits) {
    // The byte at index 65536 is a guard behind the capacity.
    std::vector<char> out(65536 + 1, '#');

    // 65535 letters and the terminator fill 65536 bytes exactly; one letter more is refused below.
    std::u16string fits(65535, u'a');
    EXPECT_EQ(utf16_to_utf8(out.data(), 65536, fits.c_str()), 65535u);
    EXPECT_EQ(out[65535], 0);

    std::fill(out.begin(), out.end(), '#');
    std::u16string too_long(65536, u'a');
    EXPECT_EQ(utf16_to_utf8(out.data(), 65536, too_long.c_str()), 0u);
    EXPECT_EQ(std::string(out.data()), std::string(65535, 'a'));
    EXPECT_EQ(out[65536], '#');

    // 32768 two-byte characters need 65536 bytes and the terminator.
    std::fill(out.begin(), out.end(), '#');
    // The last character loses its second byte to the terminator, hence the 65535 bytes left.
    std::u16string wide(32768, u'\u00e9');
    EXPECT_EQ(utf16_to_utf8(out.data(), 65536, wide.c_str()), 0u);
    EXPECT_EQ(std::string(out.data()).size(), 65535u);
}

}  // namespace
