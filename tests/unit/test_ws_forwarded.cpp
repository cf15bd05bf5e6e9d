// The client address of a request through an HTTP reverse proxy: the
// rightmost X-Forwarded-For entry, the one the nearest proxy wrote.
#include <gtest/gtest.h>

#include <string>

#include "ws/ws_forwarded.h"

namespace {

TEST(Forwarded, TakesTheRightmostEntryOfTheLastField) {
    struct {
        const char* name;
        std::string headers;
        const char* want;  // null: none
    } cases[] = {
        {"one entry", "X-Forwarded-For: 127.0.0.9\r\n", "127.0.0.9:0"},
        {"a chain", "X-Forwarded-For: 6.6.6.6, 10.0.0.1,127.0.0.10\r\n", "127.0.0.10:0"},
        {"name in any case", "x-forwarded-for:\t203.0.113.4 \r\n", "203.0.113.4:0"},
        {"two fields", "X-Forwarded-For: 6.6.6.6\r\nHost: h\r\nX-Forwarded-For: 1.1.1.1, 2.2.2.2\r\n", "2.2.2.2:0"},
        {"IPv6", "X-Forwarded-For: 1.1.1.1, 2001:db8::7\r\n", "[2001:db8::7]:0"},
        {"IPv6 in brackets with a port", "X-Forwarded-For: [2001:db8::7]:4711\r\n", "[2001:db8::7]:0"},
        {"IPv6 in brackets", "X-Forwarded-For: [::1]\r\n", "[::1]:0"},
        {"IPv4 with a port", "X-Forwarded-For: 10.0.0.1:5555\r\n", "10.0.0.1:0"},
        {"mapped IPv4", "X-Forwarded-For: ::ffff:10.0.0.1\r\n", "10.0.0.1:0"},
        {"no field", "Host: h\r\nForwarded: for=1.2.3.4\r\n", nullptr},
        {"empty last entry", "X-Forwarded-For: 1.2.3.4,\r\n", nullptr},
        {"empty field", "X-Forwarded-For:\r\n", nullptr},
        {"last entry a name", "X-Forwarded-For: 1.2.3.4, unknown\r\n", nullptr},
        {"last entry a host name", "X-Forwarded-For: 1.2.3.4, proxy.example\r\n", nullptr},
        {"unclosed bracket", "X-Forwarded-For: [::1\r\n", nullptr},
        {"after the header block", "Host: h\r\n\r\nX-Forwarded-For: 1.2.3.4\r\n", nullptr},
        {"name as a prefix", "X-Forwarded-For-Real: 1.2.3.4\r\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The final CRLF is the blank line that ends the header block. One case brings its own
        // blank line earlier, which puts its field into the body, where it must not count.
        const std::string req = "GET / HTTP/1.1\r\n" + c.headers + "\r\n";
        net_addr a;
        const bool found = http_forwarded_for(req.data(), static_cast<uint32_t>(req.size()), &a);
        ASSERT_EQ(found, c.want != nullptr);
        // The address is looked at only when one was found.
        if (found) {
            char text[NET_ADDR_TEXT_SIZE];
            EXPECT_STREQ(net_addr_format(a, text, sizeof text), c.want);
        }
    }
}

}  // namespace
