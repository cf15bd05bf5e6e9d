// Fuzzes the outgoing UTF-8 check against a plain reference validator.
//
// Input: [0] how many cut points follow (at most 7), the cut points (one
// byte each, positions in the message), then the message.
// Properties: on its own the message is text exactly when it is valid
// UTF-8, an edge exactly when it is valid but cut at its end, else invalid;
// a valid message cut into pieces at any points never turns the receiver
// binary, and whatever piece goes out as text is valid on its own.
#include <algorithm>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/utf8_reference.h"
#include "ws/ws_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t cuts_n = std::min<size_t>(data[0] & 7, size - 1);
    std::vector<size_t> cuts(data + 1, data + 1 + cuts_n);
    const uint8_t* msg = data + 1 + cuts_n;
    const size_t n = size - 1 - cuts_n;
    if (n == 0)
        return 0;

    int32_t pending = 0;
    uint32_t start = 0;
    const utf8_class whole = utf8_check(msg, static_cast<uint32_t>(n), pending, start);
    const utf8_ref ref = utf8_ref_check(msg, n);
    const utf8_class want = ref == utf8_ref::valid        ? utf8_class::text
                            : ref == utf8_ref::cut_at_end ? utf8_class::edge
                                                          : utf8_class::invalid;
    FUZZ_CHECK(whole == want, "check disagrees with the reference");
    FUZZ_CHECK((whole == utf8_class::invalid) == (pending == -1), "state does not mark an invalid stream");
    FUZZ_CHECK(pending >= -1 && pending <= 3, "pending out of range");
    if (ref != utf8_ref::valid)
        return 0;

    for (size_t& c : cuts)
        c %= n;
    cuts.push_back(0);
    cuts.push_back(n);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    pending = 0;
    start = 0;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const uint8_t* piece = msg + cuts[i];
        const size_t len = cuts[i + 1] - cuts[i];
        const utf8_class c = utf8_check(piece, static_cast<uint32_t>(len), pending, start);
        FUZZ_CHECK(c != utf8_class::invalid, "a cut valid message turned the receiver binary");
        if (c == utf8_class::text)
            FUZZ_CHECK(utf8_ref_check(piece, len) == utf8_ref::valid, "a piece went out as text but is not valid");
    }
    FUZZ_CHECK(pending == 0, "the whole message still owes bytes");
    return 0;
}
