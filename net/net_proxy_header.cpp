// The PROXY header judgement: version 1's text line and version 2's binary
// form.
#include "net/net_proxy_header.h"

#include <cstring>

namespace {

// Judges the bytes received so far without keeping state: each call starts again at the first
// byte, so a caller repeats it with a longer prefix while the answer is more. The first byte
// selects the form, 'P' for the text line and 0x0D for the binary one. Both parsers return a
// default record, whose result is more, when bytes are missing, and a malformed one as soon as a
// check fails. The source address is filled in only after the whole header has passed.
constexpr uint8_t V1_START[] = {'P', 'R', 'O', 'X', 'Y', ' '};
constexpr uint32_t V1_START_LENGTH = sizeof(V1_START);
constexpr uint8_t V2_SIGNATURE[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr uint32_t V2_SIGNATURE_LENGTH = sizeof(V2_SIGNATURE);

// Address block sizes of the version 2 families: INET, INET6, UNIX.
constexpr uint32_t V2_INET_BLOCK = 12;
// Two 16-byte addresses and two 2-byte ports; the INET block is the same layout with 4-byte
// addresses.
constexpr uint32_t V2_INET6_BLOCK = 36;
constexpr uint32_t V2_UNIX_BLOCK = 216;

// True when the `n` bytes at `p` agree with the first bytes of `prefix`.
bool agrees(const uint8_t* p, uint32_t n, const uint8_t* prefix, uint32_t prefix_length) {
    // Only the bytes both sides have are compared, so "PRO" agrees with "PROXY " and the caller
    // must check the length itself.
    const uint32_t k = n < prefix_length ? n : prefix_length;
    return std::memcmp(p, prefix, k) == 0;
}

// The pointer is stored, not the text, so the reason must outlive the record; callers pass
// literals.
proxy_header malformed(const char* reason) {
    proxy_header h;
    h.result = proxy_result::malformed;
    h.reason = reason;
    return h;
}

// A decimal port of 1 to 5 digits, at most 65535.
bool parse_port(const uint8_t* a, const uint8_t* b, uint16_t* port) {
    if (b <= a || b - a > 5)
        return false;
    uint32_t v = 0;
    for (const uint8_t* q = a; q < b; ++q) {
        if (*q < '0' || *q > '9')
            return false;
        // Five digits give at most 99999, so the sum cannot overflow before the range check.
        v = v * 10 + (*q - '0');
    }
    if (v > 65535)
        return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// An address of the line's family: dotted IPv4 for TCP4, an IPv6 literal
// for TCP6.
bool parse_address(const uint8_t* a, const uint8_t* b, bool v6, net_addr* out) {
    char text[48];
    // One byte stays free for the terminator added below, as the field in the receive buffer has
    // none.
    if (b <= a || static_cast<size_t>(b - a) >= sizeof text)
        return false;
    std::memcpy(text, a, static_cast<size_t>(b - a));
    text[b - a] = 0;
    if (!net_addr_parse(text, 0, out))
        return false;
    // An address that parses but belongs to the other family is refused, such as an IPv6 literal
    // on a TCP4 line.
    return (out->v6 != 0) == v6;
}

// The line [p, eol) without its CRLF, after "PROXY ".
proxy_header parse_v1_line(const uint8_t* p, const uint8_t* eol, uint32_t length) {
    const uint8_t* fields[5][2];
    uint32_t count = 0;
    const uint8_t* q = p;
    // The bound includes eol so that a trailing space yields an empty last field; a double space
    // likewise yields an empty field, which then fails its own check.
    while (q <= eol && count < 5) {
        const uint8_t* e = q;
        while (e < eol && *e != ' ')
            ++e;
        fields[count][0] = q;
        fields[count][1] = e;
        ++count;
        if (e == eol)
            break;
        q = e + 1;
    }
    auto is = [&](uint32_t i, const char* word) {
        const size_t k = std::strlen(word);
        return static_cast<size_t>(fields[i][1] - fields[i][0]) == k && std::memcmp(fields[i][0], word, k) == 0;
    };
    proxy_header h;
    h.version = 1;
    h.length = length;
    if (count >= 1 && is(0, "UNKNOWN")) {
        h.result = proxy_result::header;
        h.source = proxy_source::unknown;
        return h;
    }
    const bool tcp4 = count >= 1 && is(0, "TCP4");
    const bool tcp6 = count >= 1 && is(0, "TCP6");
    if (!tcp4 && !tcp6)
        return malformed("v1: protocol is not TCP4, TCP6 or UNKNOWN");
    // With a sixth field or a space after the last port, the fifth field ends before eol.
    if (count != 5 || fields[4][1] != eol)
        return malformed("v1: not four fields after the protocol");
    net_addr dst;
    if (!parse_address(fields[1][0], fields[1][1], tcp6, &h.addr) ||
        !parse_address(fields[2][0], fields[2][1], tcp6, &dst))
        return malformed("v1: an address does not parse");
    uint16_t sport = 0;
    uint16_t dport = 0;
    if (!parse_port(fields[3][0], fields[3][1], &sport) || !parse_port(fields[4][0], fields[4][1], &dport))
        return malformed("v1: a port does not parse");
    // The port is stored in network order by swapping its bytes: 443 is 0x01BB and becomes 0xBB01
    // on a little-endian host. It is set after parse_address, which fills the address with port 0.
    h.addr.port_be = static_cast<uint16_t>((sport >> 8) | (sport << 8));
    h.result = proxy_result::header;
    h.source = proxy_source::address;
    return h;
}

proxy_header parse_v1(const uint8_t* p, uint32_t n) {
    if (!agrees(p, n, V1_START, V1_START_LENGTH))
        return malformed("no PROXY header");
    // The search stops at the longest legal line, so a newline further on cannot rescue an
    // overlong one.
    const uint32_t look = n < PROXY_V1_MAX ? n : PROXY_V1_MAX;
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', look));
    if (nl == nullptr)
        return look == PROXY_V1_MAX ? malformed("v1: line longer than 107 bytes") : proxy_header{};
    // The newline must be at index 7 or later; otherwise the line end passed below would lie
    // before the text that follows "PROXY ".
    if (nl - p < static_cast<long>(V1_START_LENGTH) + 1 || nl[-1] != '\r')
        return malformed("v1: line not ended by CRLF");
    return parse_v1_line(p + V1_START_LENGTH, nl - 1, static_cast<uint32_t>(nl - p + 1));
}

proxy_header parse_v2(const uint8_t* p, uint32_t n, uint32_t capacity) {
    if (!agrees(p, n, V2_SIGNATURE, V2_SIGNATURE_LENGTH))
        return malformed("no PROXY header");
    // The next check reads byte 12, so the signature alone is not enough.
    if (n <= V2_SIGNATURE_LENGTH)
        return {};
    if ((p[12] >> 4) != 2)
        return malformed("v2: version is not 2");
    const uint8_t command = p[12] & 0x0F;
    if (command > 1)
        return malformed("v2: command is not LOCAL or PROXY");
    if (n < PROXY_V2_FIXED)
        return {};
    const uint8_t family = p[13] >> 4;
    const uint8_t transport = p[13] & 0x0F;
    if (family > 3 || transport > 2)
        return malformed("v2: unknown family or transport");
    // The length is big-endian and counts what follows the fixed part: bytes 0x00 0x0C give 16 +
    // 12 = 28.
    const uint32_t length = PROXY_V2_FIXED + (uint32_t{p[14]} << 8 | p[15]);
    // Checked before waiting for the rest, since a header that cannot fit the buffer would
    // otherwise answer more forever.
    if (length > capacity)
        return malformed("v2: length past the receive buffer");
    const uint32_t block = family == 1 ? V2_INET_BLOCK : family == 2 ? V2_INET6_BLOCK : family == 3 ? V2_UNIX_BLOCK : 0;
    // LOCAL carries no addresses to check.
    if (command == 1 && length - PROXY_V2_FIXED < block)
        return malformed("v2: length shorter than the address block");
    // The wait covers the whole declared length, including anything behind the addresses, so that
    // the caller can remove the header in one step.
    if (n < length)
        return {};
    proxy_header h;
    h.result = proxy_result::header;
    h.version = 2;
    h.length = length;
    if (command == 0) {
        h.source = proxy_source::local;
        return h;
    }
    const uint8_t* a = p + PROXY_V2_FIXED;
    // Only a stream over INET or INET6 yields an address; other valid combinations are still whole
    // headers to remove.
    if (transport != 1 || (family != 1 && family != 2)) {
        h.source = proxy_source::unknown;
        return h;
    }
    net_addr addr;
    if (family == 1) {
        // The IPv4 address occupies the last four of the 16 address bytes. The source port follows
        // both addresses at offset 8 and is already in network order, so it is copied without the
        // swap version 1 needs.
        std::memcpy(addr.ip + 12, a, 4);
        std::memcpy(&addr.port_be, a + 8, 2);
    } else {
        std::memcpy(addr.ip, a, 16);
        // The source port lies behind the two 16-byte addresses.
        std::memcpy(&addr.port_be, a + 32, 2);
        addr.v6 = 1;
    }
    h.source = proxy_source::address;
    h.addr = addr;
    return h;
}

}  // namespace

proxy_start proxy_header_start(const uint8_t* p, uint32_t n) {
    if (n == 0)
        return proxy_start::more;
    // Any first byte other than 'P' is compared with the binary signature, where a wrong one fails
    // at once.
    const uint8_t* prefix = p[0] == 'P' ? V1_START : V2_SIGNATURE;
    const uint32_t prefix_length = p[0] == 'P' ? V1_START_LENGTH : V2_SIGNATURE_LENGTH;
    if (!agrees(p, n, prefix, prefix_length))
        return proxy_start::other;
    return n >= prefix_length ? proxy_start::header : proxy_start::more;
}

proxy_header proxy_header_parse(const uint8_t* p, uint32_t n, uint32_t capacity) {
    if (n == 0)
        return {};
    if (p[0] == 'P')
        return parse_v1(p, n);
    if (p[0] == V2_SIGNATURE[0])
        return parse_v2(p, n, capacity);
    return malformed("no PROXY header");
}
