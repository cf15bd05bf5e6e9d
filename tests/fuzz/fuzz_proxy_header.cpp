// Fuzzes the PROXY header judgement.
//
// Input: the first bytes of a connection from a trusted proxy.
// Properties: a header never claims more bytes than it was given or the
// caller can hold (nor more than 107 for version 1); a malformed result
// carries a reason; every shorter prefix of a judged input is `more` or
// the same judgement (bytes past a header never change it); a header's
// start is recognised.
#include <cstring>

#include "net/net_proxy_header.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    const uint32_t capacity = 600;
    const proxy_header h = proxy_header_parse(data, n, capacity);
    if (h.result == proxy_result::header) {
        FUZZ_CHECK(h.length <= n && h.length <= capacity, "header longer than its bytes");
        FUZZ_CHECK(h.version == 1 || h.version == 2, "no version");
        FUZZ_CHECK(h.version == 2 || h.length <= PROXY_V1_MAX, "v1 line past 107 bytes");
        FUZZ_CHECK(proxy_header_start(data, n) == proxy_start::header, "header start not recognised");
        const proxy_header again = proxy_header_parse(data, h.length, capacity);
        FUZZ_CHECK(again.result == proxy_result::header && again.length == h.length && again.source == h.source &&
                       std::memcmp(again.addr.ip, h.addr.ip, 16) == 0 && again.addr.port_be == h.addr.port_be,
                   "bytes past the header changed it");
    }
    if (h.result == proxy_result::malformed)
        FUZZ_CHECK(h.reason != nullptr && h.reason[0] != 0, "malformed without a reason");
    // Shorter inputs: never a different final judgement.
    for (uint32_t k = 0; k < n; k += 1 + k / 8) {
        const proxy_header p = proxy_header_parse(data, k, capacity);
        if (p.result == proxy_result::more)
            continue;
        FUZZ_CHECK(p.result == h.result, "a prefix was judged otherwise");
        if (p.result == proxy_result::header)
            FUZZ_CHECK(p.length == h.length, "a prefix found another header");
    }
    return 0;
}
