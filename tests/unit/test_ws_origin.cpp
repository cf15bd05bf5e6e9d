// The allowed-origin list: matching one Origin value, finding the Origin
// headers of a request, and the printable form of a refused value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ws/ws_origin.h"

namespace {

bool allowed(const char* list, const std::string& origin) {
    return ws_origin_allowed(list, origin.data(), static_cast<uint32_t>(origin.size()));
}

TEST(WsOrigin, MatchesOneValueAgainstTheList) {
    const char* list = " https://chat.example , http://localhost:8080,\tHTTP://Upper.Example:9000\t,,";
    struct {
        const char* list;
        std::string origin;
        bool allowed;
    } cases[] = {
        {list, "https://chat.example", true},       // listed, item had spaces around it
        {list, "http://localhost:8080", true},      // listed with its port
        {list, "http://upper.example:9000", true},  // tabs trimmed, scheme and host without case
        {list, "HTTPS://CHAT.EXAMPLE", true},       // case of the request does not matter either
        {list, "https://evil.example", false},      // not listed
        {list, "http://chat.example", false},       // other scheme
        {list, "http://localhost", false},          // port missing
        {list, "http://localhost:8081", false},     // other port
        {list, "http://localhost:80801", false},    // a listed item followed by more
        {list, "http://localhost:808", false},      // a listed item's beginning
        {list, "https://chat.example/", false},     // trailing slash: not an origin as sent
        {list, " https://chat.example", false},     // the value is compared as given
        {list, "", false},                          // empty value
        {list, "null", false},                      // opaque origin (file:, sandboxed frames)
        {"https://chat.example/", "https://chat.example", false},
        {"", "https://evil.example", true},  // empty list: any origin
        {nullptr, "https://evil.example", true},
        {" , \t,", "https://evil.example", true},  // only empty items: any origin
        {"", "", true},
        {"null", "null", true},  // listed on purpose
    };
    for (const auto& c : cases)
        EXPECT_EQ(allowed(c.list, c.origin), c.allowed)
            << "list '" << (c.list ? c.list : "(null)") << "' origin '" << c.origin << "'";
}

TEST(WsOrigin, ListWithoutItemsIsEmpty) {
    EXPECT_TRUE(ws_origin_list_empty(nullptr));
    EXPECT_TRUE(ws_origin_list_empty(""));
    EXPECT_TRUE(ws_origin_list_empty(" ,\t, "));
    EXPECT_FALSE(ws_origin_list_empty(" ,x"));
}

const char* const LIST = "http://good.example, http://other.example:8080";

std::string request_with(const std::string& headers, const std::string& body = "") {
    return "GET /chat HTTP/1.1\r\nHost: hub\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + headers + "\r\n" + body;
}

TEST(WsOrigin, JudgesTheOriginHeadersOfARequest) {
    struct {
        std::string request;
        bool allowed;
        const char* shown;  // printable form of the refused value
    } cases[] = {
        {request_with("Origin: http://good.example\r\n"), true, ""},
        {request_with("Origin:http://other.example:8080 \t\r\n"), true, ""},  // no space, trailing blanks
        {request_with("origin: HTTP://GOOD.EXAMPLE\r\n"), true, ""},          // header name in any case
        {request_with(""), true, ""},                                         // no Origin: not a browser
        {request_with("X-Origin: http://evil.example\r\n"), true, ""},        // other header names
        {request_with("Sec-WebSocket-Key: abc\r\n", "Origin: http://evil.example\r\n"), true, ""},  // body
        {request_with("Origin: http://evil.example\r\n"), false, "\"http://evil.example\""},
        {request_with("ORIGIN: http://evil.example\r\n"), false, "\"http://evil.example\""},
        {request_with("Sec-WebSocket-Origin: http://evil.example\r\n"), false, "\"http://evil.example\""},
        {request_with("Origin: http://good.example\r\nOrigin: http://evil.example\r\n"), false,
         "\"http://evil.example\""},
        {request_with("Origin: \r\n"), false, "\"\""},
        {request_with("Origin: null\r\n"), false, "\"null\""},
        {request_with("Origin: http://good.example/\r\n"), false, "\"http://good.example/\""},
        // lines ended by a bare LF are still lines
        {"GET / HTTP/1.1\nOrigin: http://evil.example\n\n", false, "\"http://evil.example\""},
    };
    for (const auto& c : cases) {
        char shown[WS_ORIGIN_SHOWN_CAPACITY];
        std::strcpy(shown, "");
        const bool got =
            ws_request_origin_allowed(c.request.data(), static_cast<uint32_t>(c.request.size()), LIST, shown);
        EXPECT_EQ(got, c.allowed) << c.request;
        EXPECT_STREQ(shown, c.shown) << c.request;
    }
    const std::string evil = request_with("Origin: http://evil.example\r\n");
    EXPECT_TRUE(ws_request_origin_allowed(evil.data(), static_cast<uint32_t>(evil.size()), "", nullptr));
    EXPECT_FALSE(ws_request_origin_allowed(evil.data(), static_cast<uint32_t>(evil.size()), LIST, nullptr));
}

TEST(WsOrigin, PrintableFormEscapesAndCuts) {
    char out[WS_ORIGIN_SHOWN_CAPACITY];
    const std::string odd("http://a\x1b[2J\"\\\xff\x00z", 17);
    ws_printable(out, sizeof(out), odd.data(), static_cast<uint32_t>(odd.size()));
    EXPECT_STREQ(out, "\"http://a\\x1B[2J\\x22\\x5C\\xFF\\x00z\"");

    const std::string long_value = "http://" + std::string(300, 'a') + ".example";
    ws_printable(out, sizeof(out), long_value.data(), static_cast<uint32_t>(long_value.size()));
    EXPECT_EQ(std::strlen(out), sizeof(out) - 1);
    EXPECT_EQ(std::string(out).substr(0, 8), "\"http://");
    EXPECT_EQ(std::string(out).substr(sizeof(out) - 5), "...\"");

    // Escapes are never cut in half.
    const std::string bytes(200, '\x01');
    ws_printable(out, sizeof(out), bytes.data(), static_cast<uint32_t>(bytes.size()));
    const std::string s(out);
    EXPECT_EQ(s.substr(s.size() - 4), "...\"");
    EXPECT_EQ((s.size() - 1 - 4) % 4, 0u);
}

}  // namespace
