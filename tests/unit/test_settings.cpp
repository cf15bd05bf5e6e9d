// The built-in settings, their normalisation and the printed settings block.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "app/settings.h"
#include "app/settings_builtin.h"

namespace {

// The values the program ships with.
relay_settings shipped_defaults() {
    // Value-initialisation zeroes the fields not assigned below, so both address texts start out
    // empty. The expected blocks rely on that: they show nothing between the address label and the
    // colon.
    relay_settings s{};
    s.loud = 1;
    s.listen = 1;
    s.print_once = 0;
    s.print = 1;
    s.verbose = 1;
    s.write = 1;
    // A non-zero local port is what lets these defaults pass in server mode without a remote. With
    // port 0 and no remote the same settings give -1, as a case below shows.
    s.port_local = 81;
    s.port_remote = 0;
    // Exactly the cap, so the defaults pass through without the reduction line; 33 is the first
    // value that is cut.
    s.connections = 32;
    s.packet_length_r = 4096;
    s.so_type = 1;
    s.so_protocol = 6;
    return s;
}

// Return code and captured stdout of one normalisation, kept together so a test can check both
// from a single call.
struct printed {
    int32_t rc;
    std::string out;
};

// Takes the settings by reference because the call under test rewrites them; callers look at s
// afterwards for the adjusted values.
printed normalise(relay_settings& s) {
    // The capture has to begin before the call and be fetched after it. Fetching also ends the
    // capture, and GoogleTest allows only one stdout capture at a time, so each call here must
    // finish its own.
    testing::internal::CaptureStdout();
    const int32_t rc = settings_normalise_and_print(s);
    return {rc, testing::internal::GetCapturedStdout()};
}

// The block as the operator must see it, built from the shown values.
std::string block(unsigned print, unsigned print_once, unsigned listen, unsigned write, unsigned connections,
                  unsigned verbose, unsigned quiet, unsigned long long packet_length_r, unsigned so_type,
                  unsigned so_protocol, const char* ip_local, unsigned port_local, const char* ip_remote,
                  unsigned port_remote) {
    // Ample for the fixed text plus fourteen short values. snprintf would cut a longer block
    // silently, and the comparison would then fail on the missing tail.
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  ":: config ::\n"
                  "  print:%u, print_once:%u, listen:%u, write:%u, connections:%u\n"
                  "  verbose:%u, quiet:%u, packet_length_r:%llu\n"
                  "  so_type:%u, so_protocol:%u\n"
                  "  addr_local  %s:%u\n"
                  "  addr_remote %s:%u\n\n"
                  ":: ------ ::\n",
                  print, print_once, listen, write, connections, verbose, quiet, packet_length_r, so_type, so_protocol,
                  ip_local, port_local, ip_remote, port_remote);
    return buf;
}

// The number in this text is the cap, not the requested count, so 33, 40 and 65535 all expect the
// same line. The blank line after it belongs to the exact comparison.
const char REDUCED[] = "!! G_SOCKET::config()  number of connections reduced to: 32\n\n";

// Expectations come from the build's macros instead of literals, so the test also holds for a
// build configured with other values.
TEST(Settings, BuiltInValuesComeFromTheBuild) {
    const relay_settings s = settings_builtin();
    EXPECT_EQ(s.loud, RELAY_BUILTIN_LOUD);
    EXPECT_EQ(s.listen, RELAY_BUILTIN_LISTEN);
    EXPECT_EQ(s.print_once, RELAY_BUILTIN_PRINT_ONCE);
    EXPECT_EQ(s.print, RELAY_BUILTIN_PRINT);
    EXPECT_EQ(s.verbose, RELAY_BUILTIN_VERBOSE);
    EXPECT_EQ(s.write, RELAY_BUILTIN_WRITE);
    // STREQ stops at the terminator and says nothing about the bytes behind it; the loops at the
    // end of the test cover those.
    EXPECT_STREQ(s.ip_local, RELAY_BUILTIN_IP_LOCAL);
    EXPECT_STREQ(s.ip_remote, RELAY_BUILTIN_IP_REMOTE);
    EXPECT_EQ(s.port_local, RELAY_BUILTIN_PORT_LOCAL);
    EXPECT_EQ(s.port_remote, RELAY_BUILTIN_PORT_REMOTE);
    EXPECT_EQ(s.connections, RELAY_BUILTIN_CONNECTIONS);
    EXPECT_EQ(s.packet_length_r, static_cast<uint32_t>(RELAY_BUILTIN_PACKET_LENGTH_R));
    EXPECT_EQ(s.so_type, RELAY_BUILTIN_SO_TYPE);
    EXPECT_EQ(s.so_protocol, RELAY_BUILTIN_SO_PROTOCOL);
    EXPECT_EQ(settings_builtin_send_ack_timeout_ms(), static_cast<uint32_t>(RELAY_BUILTIN_SEND_ACK_TIMEOUT_MS));
    EXPECT_EQ(settings_builtin_socket_buffer(), static_cast<uint32_t>(RELAY_BUILTIN_SOCKET_BUFFER));
    EXPECT_STREQ(settings_builtin_allowed_origins(), RELAY_BUILTIN_ALLOWED_ORIGINS);
    // Both address texts are zero-filled to the end, not just terminated.
    for (size_t i = std::strlen(s.ip_local); i < sizeof s.ip_local; ++i)
        ASSERT_EQ(s.ip_local[i], '\0');
    for (size_t i = std::strlen(s.ip_remote); i < sizeof s.ip_remote; ++i)
        ASSERT_EQ(s.ip_remote[i], '\0');
}

// The expected text is written out in full instead of coming from block(), so a mistake in that
// helper's format string cannot hide a change in the printed layout.
TEST(Settings, ShippedDefaultsPrintTheDocumentedBlock) {
    relay_settings s = shipped_defaults();
    const printed p = normalise(s);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.out, ":: config ::\n"
                     "  print:1, print_once:0, listen:1, write:1, connections:32\n"
                     "  verbose:1, quiet:0, packet_length_r:4096\n"
                     "  so_type:1, so_protocol:6\n"
                     "  addr_local  :81\n"
                     "  addr_remote :0\n"
                     "\n"
                     ":: ------ ::\n");
}

// One row of the table: change is applied to fresh defaults, and the other fields state what
// normalisation must return, print and leave behind.
struct override_case {
    const char* name;
    std::function<void(relay_settings&)> change;
    int32_t rc;
    std::string out;
    // Checked apart from the text because with verbose 0 there is no block to show the final
    // count.
    uint16_t connections;  // after normalisation
};

TEST(Settings, OverriddenValuesNormaliseAndPrint) {
    // Rejected rows still expect the whole block, since the -1 comes after printing. Client mode
    // needs both a remote address and a remote port, hence a row for each half missing; server
    // mode needs a local port or a remote. A count of 0 depends on the mode: 32 when listening, 1
    // as a client. The row with verbose 0, listen 0 and connections 0 expects -1, no output and a
    // count of 1, so adjusting and checking do not depend on printing.
    const override_case cases[] = {
        {"33 connections are cut to 32, said before the block",
         [](relay_settings& s) { s.connections = 33; }, 0,
         std::string(REDUCED) + block(1, 0, 1, 1, 32, 1, 0, 4096, 1, 6, "", 81, "", 0), 32},
        {"65535 connections are cut to 32",
         [](relay_settings& s) { s.connections = 65535; }, 0,
         std::string(REDUCED) + block(1, 0, 1, 1, 32, 1, 0, 4096, 1, 6, "", 81, "", 0), 32},
        {"loud 0 shows quiet 1",
         [](relay_settings& s) { s.loud = 0; }, 0,
         block(1, 0, 1, 1, 32, 1, 1, 4096, 1, 6, "", 81, "", 0), 32},
        {"print_once sets print",
         [](relay_settings& s) { s.print_once = 1; s.print = 0; }, 0,
         block(1, 1, 1, 1, 32, 1, 0, 4096, 1, 6, "", 81, "", 0), 32},
        {"print 0 stays without print_once",
         [](relay_settings& s) { s.print = 0; s.write = 0; }, 0,
         block(0, 0, 1, 0, 32, 1, 0, 4096, 1, 6, "", 81, "", 0), 32},
        {"server mode: 0 connections become 32",
         [](relay_settings& s) { s.connections = 0; }, 0,
         block(1, 0, 1, 1, 32, 1, 0, 4096, 1, 6, "", 81, "", 0), 32},
        {"client mode: 0 connections become 1",
         [](relay_settings& s) { s.listen = 0; s.connections = 0; std::strcpy(s.ip_remote, "127.0.0.1"); s.port_remote = 9000; }, 0,
         block(1, 0, 0, 1, 1, 1, 0, 4096, 1, 6, "", 81, "127.0.0.1", 9000), 1},
        {"client mode without a remote is rejected after the block",
         [](relay_settings& s) { s.listen = 0; }, -1,
         block(1, 0, 0, 1, 32, 1, 0, 4096, 1, 6, "", 81, "", 0), 32},
        {"client mode without a remote port is rejected",
         [](relay_settings& s) { s.listen = 0; std::strcpy(s.ip_remote, "127.0.0.1"); }, -1,
         block(1, 0, 0, 1, 32, 1, 0, 4096, 1, 6, "", 81, "127.0.0.1", 0), 32},
        {"client mode without a remote address is rejected",
         [](relay_settings& s) { s.listen = 0; s.port_remote = 9000; }, -1,
         block(1, 0, 0, 1, 32, 1, 0, 4096, 1, 6, "", 81, "", 9000), 32},
        {"server mode on port 0 is rejected without a remote",
         [](relay_settings& s) { s.port_local = 0; }, -1,
         block(1, 0, 1, 1, 32, 1, 0, 4096, 1, 6, "", 0, "", 0), 32},
        {"server mode on port 0 is usable with a remote",
         [](relay_settings& s) { s.port_local = 0; std::strcpy(s.ip_remote, "10.1.2.3"); s.port_remote = 7; }, 0,
         block(1, 0, 1, 1, 32, 1, 0, 4096, 1, 6, "", 0, "10.1.2.3", 7), 32},
        {"packet length is shown before any clamp, widened",
         [](relay_settings& s) { s.packet_length_r = 0xFFFFFFFFu; s.so_type = 2; s.so_protocol = 17; }, 0,
         block(1, 0, 1, 1, 32, 1, 0, 4294967295ull, 2, 17, "", 81, "", 0), 32},
        {"local address and port",
         [](relay_settings& s) { std::strcpy(s.ip_local, "192.168.100.200"); s.port_local = 65535; s.connections = 5; }, 0,
         block(1, 0, 1, 1, 5, 1, 0, 4096, 1, 6, "192.168.100.200", 65535, "", 0), 5},
        {"verbose 0 prints nothing",
         [](relay_settings& s) { s.verbose = 0; s.listen = 0; s.connections = 0; }, -1, "", 1},
        {"verbose 0 still prints the reduction line",
         [](relay_settings& s) { s.verbose = 0; s.connections = 40; }, 0, REDUCED, 32},
    };
    for (const override_case& c : cases) {
        // A new copy for each row, because both the change and the normalisation modify it; a
        // shared one would carry values into the next row.
        relay_settings s = shipped_defaults();
        c.change(s);
        const printed p = normalise(s);
        // EXPECT with the row's name lets the remaining rows run after a failure and tells which
        // one failed.
        EXPECT_EQ(p.rc, c.rc) << c.name;
        EXPECT_EQ(p.out, c.out) << c.name;
        EXPECT_EQ(s.connections, c.connections) << c.name;
    }
}

// The table sees print only through the printed block. This reads the field itself, with verbose
// 0, so the value must be stored in the settings and not merely shown.
TEST(Settings, PrintOnceWritesPrintBack) {
    relay_settings s = shipped_defaults();
    s.print_once = 1;
    s.print = 0;
    s.verbose = 0;
    // The result is dropped on purpose; only the change made to s matters here.
    normalise(s);
    EXPECT_EQ(s.print, 1);
}

}  // namespace
