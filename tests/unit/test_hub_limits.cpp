// The guards of a hub on an open network as pure tables: peers counted per
// address, and the list of kinds taken.
#include <gtest/gtest.h>

#include <cstring>

#include "slots/addr_table.h"
#include "slots/hub_kinds.h"

namespace {

addr_key v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t be = 0;
    std::memcpy(&be, bytes, 4);
    return addr_key_from_ipv4(be);
}

TEST(AddrTable, KeysIpv4InItsMappedForm) {
    const addr_key k = v4(127, 0, 0, 1);
    const uint8_t want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(k.b, want, 16), 0);
}

TEST(AddrTable, CountsEachAddressUpToItsLimit) {
    addr_table t;
    const addr_key a = v4(127, 0, 0, 1);
    const addr_key b = v4(127, 0, 0, 2);
    EXPECT_TRUE(t.take(a, 2));
    EXPECT_TRUE(t.take(a, 2));
    EXPECT_FALSE(t.take(a, 2));  // the third from one address
    EXPECT_TRUE(t.take(b, 2));   // another address is served
    EXPECT_EQ(t.count(a), 2u);
    t.release(a);
    EXPECT_EQ(t.count(a), 1u);
    EXPECT_TRUE(t.take(a, 2));  // the freed place is taken again at once
    t.release(a);
    t.release(a);
    EXPECT_EQ(t.count(a), 0u);
    t.release(a);  // nothing left to give back: stays at 0
    EXPECT_EQ(t.count(a), 0u);
    EXPECT_EQ(t.count(b), 1u);
}

TEST(AddrTable, HoldsOneEntryPerSlotAndReusesFreedOnes) {
    addr_table t;
    for (uint32_t i = 0; i < ADDR_TABLE_CAPACITY; ++i)
        ASSERT_TRUE(t.take(v4(10, 0, 0, static_cast<uint8_t>(i)), 0));
    EXPECT_FALSE(t.take(v4(10, 0, 1, 0), 0));  // more addresses than slots: never happens, refused
    EXPECT_TRUE(t.take(v4(10, 0, 0, 5), 0));   // no limit: a known address counts on
    EXPECT_EQ(t.count(v4(10, 0, 0, 5)), 2u);
    t.release(v4(10, 0, 0, 7));
    EXPECT_TRUE(t.take(v4(10, 0, 1, 0), 0));  // the freed entry serves a new address
    EXPECT_EQ(t.count(v4(10, 0, 0, 7)), 0u);
}

TEST(HubKinds, ParsesTheList) {
    struct {
        const char* list;
        int32_t result;
        uint8_t mask;
    } cases[] = {
        {"", 0, KIND_ALL},
        {nullptr, 0, KIND_ALL},
        {" , ", 0, KIND_ALL},
        {"TLS,WSS", 0, KIND_TLS | KIND_WSS},
        {" raw , ws ", 0, KIND_RAW | KIND_WS},
        {"WSS,WSS", 0, KIND_WSS},
        {"RAW,TLS,WS,WSS", 0, KIND_ALL},
        {"TLS,HTTP", -1, 0x55},  // unknown name: the mask stays
        {"W S", -1, 0x55},
        {"WSSX", -1, 0x55},
    };
    for (const auto& c : cases) {
        uint8_t mask = 0x55;
        EXPECT_EQ(kinds_parse(c.list, &mask), c.result) << (c.list ? c.list : "(null)");
        EXPECT_EQ(mask, c.mask) << (c.list ? c.list : "(null)");
    }
}

TEST(HubKinds, NamesAndPrintsKinds) {
    EXPECT_EQ(kind_of(false, false), KIND_RAW);
    EXPECT_EQ(kind_of(true, false), KIND_TLS);
    EXPECT_EQ(kind_of(false, true), KIND_WS);
    EXPECT_EQ(kind_of(true, true), KIND_WSS);
    char text[24];
    kinds_text(KIND_ALL, ' ', text, sizeof(text));
    EXPECT_STREQ(text, "RAW TLS WS WSS");
    kinds_text(KIND_WSS | KIND_TLS, ',', text, sizeof(text));
    EXPECT_STREQ(text, "TLS,WSS");
    kinds_text(0, ',', text, sizeof(text));
    EXPECT_STREQ(text, "");
}

}  // namespace
