// The PROXY header judgement: both versions, every family, TLVs, every
// malformed form with its reason, and every header fed a byte at a time
// (the result stays `more` until the last byte, then is the same).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/net_proxy_header.h"

namespace {

// The length is given because the fifth byte is zero: built from the bare literal, the string
// would stop after the first four bytes.
const std::string SIG("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

// The string's size stands for the bytes received so far, so a cut string plays a partial receive.
// capacity is the size of the receive buffer that the header has to fit in.
proxy_header judge(const std::string& s, uint32_t capacity = 4095) {
    return proxy_header_parse(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), capacity);
}

// Returning a std::string copies the text out of the local buffer, and comparing it with a const
// char* compares characters, not pointers.
std::string shown(const proxy_header& h) {
    char text[NET_ADDR_TEXT_SIZE];
    return net_addr_format(h.addr, text, sizeof text);
}

// A version 2 header: command byte, family byte, address block, TLVs.
std::string v2(uint8_t ver_cmd, uint8_t family, const std::string& block) {
    // The fixed part is 16 bytes: the 12 of SIG, version and command in the halves of one byte,
    // family and transport in the halves of the next, then the length. So 0x21 is version 2 with
    // command PROXY, and 0x11 is INET over a stream.
    std::string h = SIG;
    h += static_cast<char>(ver_cmd);
    h += static_cast<char>(family);
    // The length goes high byte first and counts the block with its TLVs: 212 bytes give 0x00
    // 0xD4. A block of 65536 bytes or more would not fit in the two bytes.
    h += static_cast<char>(block.size() >> 8);
    h += static_cast<char>(block.size() & 0xFF);
    return h + block;
}

// Source address, destination address, source port, destination port, the ports high byte first:
// 0xA410 is 42000 and 0x0051 is 81.
const std::string INET_BLOCK("\x7F\x00\x00\x09"
                             "\x7F\x00\x00\x01"
                             "\xA4\x10"
                             "\x00\x51",
                             12);  // 127.0.0.9:42000
// Same order as INET_BLOCK but with 16-byte addresses, so 16 + 16 + 4 = 36 bytes.
std::string inet6_block() {
    std::string b(16, '\0');
    b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = static_cast<char>(0xb8), b[15] = 0x07;  // 2001:db8::7
    b += std::string(15, '\0') + "\x01";                                                  // ::1
    return b + std::string("\x01\xBB\x00\x51", 4);                                        // 443 -> 81
}

// A null addr means that the case expects no address; the loop then leaves the address field
// unchecked.
struct good_case {
    const char* name;
    std::string bytes;
    uint8_t version;
    proxy_source source;
    const char* addr;  // source == address
};

std::vector<good_case> good_cases() {
    // Each TLV is a type byte, a two-byte length and the value. The literal is split before "abc"
    // because a, b and c are hex digits and would be read as part of the \x03 escape.
    const std::string tlvs("\x04\x00\x03"
                           "abc"
                           "\x20\x00\x01"
                           "x",
                           10);  // two TLVs, skipped
    // A block that yields no address still belongs to the header: the bytes of LOCAL with
    // addresses, of UNIX and of the datagram case must be counted in length, or they would be
    // taken for client data.
    return {
        {"v1 TCP4", "PROXY TCP4 127.0.0.9 127.0.0.1 42000 81\r\n", 1, proxy_source::address, "127.0.0.9:42000"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 443 81\r\n", 1, proxy_source::address, "[2001:db8::7]:443"},
        {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:10.0.0.5 ::1 1 2\r\n", 1, proxy_source::address, "10.0.0.5:1"},
        {"v1 ports 0 and 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n", 1, proxy_source::address, "1.2.3.4:0"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 1, proxy_source::unknown, nullptr},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", 1, proxy_source::unknown, nullptr},
        {"v1 longest TCP6 (107 bytes)",
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
         1, proxy_source::address, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
        {"v2 PROXY INET", v2(0x21, 0x11, INET_BLOCK), 2, proxy_source::address, "127.0.0.9:42000"},
        {"v2 PROXY INET6", v2(0x21, 0x21, inet6_block()), 2, proxy_source::address, "[2001:db8::7]:443"},
        {"v2 PROXY INET with TLVs", v2(0x21, 0x11, INET_BLOCK + tlvs), 2, proxy_source::address, "127.0.0.9:42000"},
        {"v2 LOCAL", v2(0x20, 0x00, ""), 2, proxy_source::local, nullptr},
        {"v2 LOCAL with addresses", v2(0x20, 0x11, INET_BLOCK), 2, proxy_source::local, nullptr},
        {"v2 PROXY UNSPEC", v2(0x21, 0x00, ""), 2, proxy_source::unknown, nullptr},
        {"v2 PROXY UNIX", v2(0x21, 0x31, std::string(216, 'u')), 2, proxy_source::unknown, nullptr},
        {"v2 PROXY INET datagram", v2(0x21, 0x12, INET_BLOCK), 2, proxy_source::unknown, nullptr},
    };
}

TEST(ProxyHeader, ReadsEveryFormWholeAndAByteAtATime) {
    const std::string after = "\x16\x03\x01 client bytes";
    for (const good_case& c : good_cases()) {
        SCOPED_TRACE(c.name);
        // Client bytes follow directly, so a parser that runs on past the header's end is told
        // from one that stops there.
        const std::string stream = c.bytes + after;
        // Fed cut at every byte: no judgement before the header is whole.
        for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
            const proxy_header h = judge(stream.substr(0, cut));
            ASSERT_EQ(h.result, proxy_result::more) << "cut at " << cut;
        }
        // With nothing after it, the header must be accepted on its own last byte, without waiting
        // for client data.
        for (size_t extra : {size_t{0}, after.size()}) {
            const proxy_header h = judge(stream.substr(0, c.bytes.size() + extra));
            ASSERT_EQ(h.result, proxy_result::header) << (h.reason ? h.reason : "");
            EXPECT_EQ(h.length, c.bytes.size());
            EXPECT_EQ(h.version, c.version);
            EXPECT_EQ(h.source, c.source);
            if (c.addr != nullptr) {
                EXPECT_EQ(shown(h), c.addr);
            }
        }
    }
}

TEST(ProxyHeader, RefusesEachMalformedFormWithItsReason) {
    struct bad_case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    // 14 + 100 + 2 = 116 bytes: the line does end in CRLF, but past the limit of 107.
    const std::string long_line = "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n";
    // The v1 line without an end is 6 + 101 = 107 bytes, refused because a CRLF no longer fits
    // within the limit. A double or trailing space counts as an extra, empty field. 000002 is
    // refused for its six digits, not its value. The short v2 blocks hold 11 bytes where INET
    // needs 12, 12 where INET6 needs 36, and 108 where UNIX needs 216.
    const bad_case cases[] = {
        {"no header", "GET / HTTP/1.1\r\n", "no PROXY header"},
        {"raw bytes", "hello", "no PROXY header"},
        {"lower case", "proxy TCP4", "no PROXY header"},
        {"PROXY without space", "PROXYTCP4", "no PROXY header"},
        {"v1 past 107 bytes", long_line, "v1: line longer than 107 bytes"},
        {"v1 107 bytes without a line end", std::string("PROXY ") + std::string(101, 'x'),
         "v1: line longer than 107 bytes"},
        {"v1 bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "v1: line not ended by CRLF"},
        {"v1 empty", "PROXY \r\n", "v1: protocol is not TCP4, TCP6 or UNKNOWN"},
        {"v1 UDP4", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", "v1: protocol is not TCP4, TCP6 or UNKNOWN"},
        {"v1 three fields", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "v1: not four fields after the protocol"},
        {"v1 five fields", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", "v1: not four fields after the protocol"},
        {"v1 trailing space", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", "v1: not four fields after the protocol"},
        {"v1 double space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", "v1: not four fields after the protocol"},
        {"v1 short IPv4", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", "v1: an address does not parse"},
        {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", "v1: an address does not parse"},
        {"v1 IPv4 under TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", "v1: an address does not parse"},
        {"v1 bad destination", "PROXY TCP4 1.2.3.4 host 1 2\r\n", "v1: an address does not parse"},
        {"v1 port past 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "v1: a port does not parse"},
        {"v1 port with a sign", "PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n", "v1: a port does not parse"},
        {"v1 six-digit port", "PROXY TCP4 1.2.3.4 5.6.7.8 1 000002\r\n", "v1: a port does not parse"},
        {"v2 signature broken", SIG.substr(0, 11) + "X", "no PROXY header"},
        {"v2 version 1", v2(0x11, 0x11, INET_BLOCK), "v2: version is not 2"},
        {"v2 version 3", v2(0x31, 0x11, INET_BLOCK), "v2: version is not 2"},
        {"v2 command 2", v2(0x22, 0x11, INET_BLOCK), "v2: command is not LOCAL or PROXY"},
        {"v2 family 4", v2(0x21, 0x41, INET_BLOCK), "v2: unknown family or transport"},
        {"v2 transport 3", v2(0x21, 0x13, INET_BLOCK), "v2: unknown family or transport"},
        {"v2 INET block short", v2(0x21, 0x11, INET_BLOCK.substr(0, 11)), "v2: length shorter than the address block"},
        {"v2 INET6 with an INET block", v2(0x21, 0x21, INET_BLOCK), "v2: length shorter than the address block"},
        {"v2 UNIX block short", v2(0x21, 0x31, std::string(108, 'u')), "v2: length shorter than the address block"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        const proxy_header h = judge(c.bytes);
        ASSERT_EQ(h.result, proxy_result::malformed);
        EXPECT_STREQ(h.reason, c.reason);
    }
}

TEST(ProxyHeader, AVersion2LengthPastTheBufferIsMalformedAtOnce) {
    // Judged from the fixed part alone: the caller never waits for bytes it
    // could not hold.
    const std::string h = v2(0x21, 0x11, INET_BLOCK + std::string(200, 't'));
    // The 16 fixed bytes announce a block of 12 + 200 = 212, so the whole header is 228 bytes.
    // That fits in 4095, and the rest is waited for.
    EXPECT_EQ(judge(h.substr(0, 16), 4095).result, proxy_result::more);
    const proxy_header small = judge(h.substr(0, 16), 200);
    EXPECT_EQ(small.result, proxy_result::malformed);
    EXPECT_STREQ(small.reason, "v2: length past the receive buffer");
    // The bound covers the fixed part too and is inclusive: a buffer of exactly 228 bytes is
    // enough.
    EXPECT_EQ(judge(h, 228).result, proxy_result::header);
}

// The answer is more while the bytes could still grow into "PROXY " or SIG, other once they fit
// neither, and header when one of the two is complete, whatever follows. POST shares its P with
// PROXY and is told apart at the second byte.
TEST(ProxyHeader, TellsTheStartOfAHeaderFromOtherBytes) {
    struct {
        std::string bytes;
        proxy_start want;
    } cases[] = {
        {"", proxy_start::more},
        {"P", proxy_start::more},
        {"PROXY", proxy_start::more},
        {"PROXY ", proxy_start::header},
        {"PROXY TCP4 garbage", proxy_start::header},
        {"PROXI", proxy_start::other},
        {"POST / HTTP/1.1\r\n", proxy_start::other},
        {"GET /", proxy_start::other},
        {SIG.substr(0, 5), proxy_start::more},
        {SIG, proxy_start::header},
        {SIG.substr(0, 4) + "x", proxy_start::other},
        {"\r\n\r\n", proxy_start::more},  // four line ends are the signature's first bytes
        {"\x16\x03\x01", proxy_start::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(
            proxy_header_start(reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<uint32_t>(c.bytes.size())),
            c.want);
    }
}

}  // namespace
