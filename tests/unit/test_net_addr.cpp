// Address settings and peers: what parses, in which socket family, and how
// each prints on the console.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/net_addr.h"
#include "platform/socket.h"

namespace {

TEST(NetAddr, ParsesNumericAddressesOfBothFamiliesAndPrintsThem) {
    struct addr_case {
        const char* text;
        bool ok;
        uint8_t v6;         // the socket family it asks for
        bool v4;            // an IPv4 address, also one in ::ffff: form
        const char* shown;  // with port 81
    };
    const addr_case cases[] = {
        {"127.0.0.1", true, 0, true, "127.0.0.1:81"},
        {"0.0.0.0", true, 0, true, "0.0.0.0:81"},
        {"255.255.255.254", true, 0, true, "255.255.255.254:81"},
        {"::1", true, 1, false, "[::1]:81"},
        {"::", true, 1, false, "[::]:81"},
        {"2001:DB8:0:0::7", true, 1, false, "[2001:db8::7]:81"},
        // An IPv4 address written in its IPv6 form prints as IPv4 but keeps
        // the IPv6 socket it asked for.
        {"::ffff:192.0.2.9", true, 1, true, "192.0.2.9:81"},
        {"::ffff:c000:209", true, 1, true, "192.0.2.9:81"},
        // What the old dotted-address reader took as 255.255.255.255 or as
        // another address than the one meant: all refused now.
        {"", false, 0, false, nullptr},
        {"255.255.255.256", false, 0, false, nullptr},
        {"127.1", false, 0, false, nullptr},
        {"0x7f.0.0.1", false, 0, false, nullptr},
        {"127.0.0.1 ", false, 0, false, nullptr},
        {"localhost", false, 0, false, nullptr},
        {"[::1]", false, 0, false, nullptr},
        {"fe80::1%lo", false, 0, false, nullptr},
        {":::", false, 0, false, nullptr},
        {"1:2:3:4:5:6:7:8:9", false, 0, false, nullptr},
    };
    for (const addr_case& c : cases) {
        net_addr a;
        a.port_be = 7;  // left alone on failure
        ASSERT_EQ(net_addr_parse(c.text, 81, &a), c.ok) << '"' << c.text << '"';
        if (!c.ok) {
            EXPECT_EQ(a.port_be, 7) << c.text;
            continue;
        }
        EXPECT_EQ(a.v6, c.v6) << c.text;
        EXPECT_EQ(net_addr_is_v4(a), c.v4) << c.text;
        EXPECT_EQ(a.port_be, net_htons(81));
        char out[NET_ADDR_TEXT_SIZE];
        EXPECT_STREQ(net_addr_format(a, out, sizeof out), c.shown);
    }
    EXPECT_FALSE(net_addr_parse(nullptr, 81, nullptr));
}

// One IPv4 peer has the same 16 bytes on an IPv4 socket and on a dual-stack
// one, so a table keyed by address counts it once.
TEST(NetAddr, IPv4PeerHasOneKeyWhicheverSocketItCameIn) {
    net_addr plain, mapped;
    ASSERT_TRUE(net_addr_parse("10.1.2.3", 5000, &plain));
    ASSERT_TRUE(net_addr_parse("::ffff:10.1.2.3", 5000, &mapped));
    EXPECT_NE(plain.v6, mapped.v6);
    EXPECT_EQ(std::memcmp(plain.ip, mapped.ip, sizeof plain.ip), 0);
}

TEST(NetAddr, AnyAddressesAndTheLongestText) {
    char out[NET_ADDR_TEXT_SIZE];
    EXPECT_STREQ(net_addr_format(net_addr_any(false, 81), out, sizeof out), "0.0.0.0:81");
    EXPECT_STREQ(net_addr_format(net_addr_any(true, 0), out, sizeof out), "[::]:0");
    EXPECT_STREQ(net_addr_format(net_addr{}, out, sizeof out), "0.0.0.0:0");

    net_addr longest;
    ASSERT_TRUE(net_addr_parse("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 65535, &longest));
    EXPECT_STREQ(net_addr_format(longest, out, sizeof out), "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535");
    // A short buffer gets a cut, zero-terminated text.
    char shortbuf[8];
    EXPECT_STREQ(net_addr_format(longest, shortbuf, sizeof shortbuf), "[ffff:f");
}

}  // namespace
