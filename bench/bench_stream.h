// The loopback reference: one TCP stream between two threads of this
// process, written in blocks of one size for a fixed time. What the kernel
// alone moves between two sockets on this machine; no hub is involved.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct StreamResult {
    uint64_t bytes = 0;
    double elapsed_s = 0;
    std::string failure;
};

StreamResult loopback_stream(uint32_t block, double seconds);

}  // namespace bench
