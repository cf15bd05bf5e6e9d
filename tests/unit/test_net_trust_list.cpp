// The lists of trusted addresses: what parses, what makes the settings
// unusable, and which peers match (an IPv4 peer also when it came in on a
// dual-stack socket).
#include <gtest/gtest.h>

#include "net/net_trust_list.h"

namespace {

// The list items carry no port, so the port here is a filler. EXPECT is used because ASSERT needs
// a function that returns void.
net_addr peer(const char* text) {
    net_addr a;
    EXPECT_TRUE(net_addr_parse(text, 1234, &a)) << text;
    return a;
}

TEST(TrustList, MatchesAddressesAndPrefixesOfBothFamilies) {
    trust_list t;
    char bad[64] = "";
    // Five usable items stand before the bad one, yet count must be 0 afterwards: a list with one
    // bad item is refused whole, not half applied.
    ASSERT_EQ(trust_list_parse(" 127.0.0.1 ,10.0.0.0/8, fd00::/8,192.168.1.7/31,::1,0.0.0.0/0x", &t, bad, sizeof bad),
              -1);
    EXPECT_STREQ(bad, "0.0.0.0/0x");
    EXPECT_EQ(t.count, 0u);

    ASSERT_EQ(
        trust_list_parse(" 127.0.0.1 ,10.0.0.0/8, fd00::/8,192.168.1.7/31,::1, 172.16.0.0/12", &t, bad, sizeof bad), 0);
    EXPECT_EQ(t.count, 6u);
    struct {
        const char* addr;
        bool in;
    } cases[] = {
        {"127.0.0.1", true},   {"::ffff:127.0.0.1", true},  // an IPv4 peer on a dual-stack socket
        {"127.0.0.2", false},  {"10.255.1.2", true},       {"::ffff:10.1.2.3", true},
        {"11.0.0.1", false},   {"fd12:3456::1", true},     {"fe80::1", false},
        {"192.168.1.6", true},  // host bits below the prefix are ignored: .6 and .7
        {"192.168.1.7", true}, {"192.168.1.8", false},     {"::1", true},
        {"::2", false},        {"172.31.255.255", true},   {"172.32.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trust_list_has(t, peer(c.addr)), c.in) << c.addr;
}

TEST(TrustList, EmptyListsMatchNothingAndBadItemsAreNamed) {
    trust_list t;
    char bad[64] = "";
    ASSERT_EQ(trust_list_parse("", &t, bad, sizeof bad), 0);
    EXPECT_FALSE(trust_list_has(t, peer("127.0.0.1")));
    ASSERT_EQ(trust_list_parse(nullptr, &t, bad, sizeof bad), 0);
    ASSERT_EQ(trust_list_parse(" , ", &t, bad, sizeof bad), 0);
    EXPECT_EQ(t.count, 0u);

    // A prefix length of 0 compares no bits, so these items match where an empty list does not.
    ASSERT_EQ(trust_list_parse("0.0.0.0/0,::/0", &t, bad, sizeof bad), 0);
    EXPECT_TRUE(trust_list_has(t, peer("203.0.113.5")));
    EXPECT_TRUE(trust_list_has(t, peer("2001:db8::1")));

    // 33 and 129 are one past the address width of their family; 0008 is refused although its
    // value would be a valid length.
    for (const char* item : {"localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "/8", "10.0.0", "[::1]", "1.2.3.4/-1",
                             "fe80::1%eth0", "10.0.0.0/0008"}) {
        ASSERT_EQ(trust_list_parse((std::string("127.0.0.1,") + item).c_str(), &t, bad, sizeof bad), -1) << item;
        EXPECT_STREQ(bad, item);
        EXPECT_EQ(t.count, 0u);
    }
    std::string many;
    for (int i = 0; i < 33; ++i)
        many += "10.0.0." + std::to_string(i) + ",";
    // The list takes 32 items, so the 33rd is reported as the bad one even though it is well
    // formed.
    ASSERT_EQ(trust_list_parse(many.c_str(), &t, bad, sizeof bad), -1);
    EXPECT_STREQ(bad, "10.0.0.32");
}

}  // namespace
