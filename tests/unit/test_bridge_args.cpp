// The bridge's command line: the forms it takes and the room names it
// refuses (the refusals' exit code is checked end to end).
#include <gtest/gtest.h>

#include <vector>

#include "bridge/bridge_args.h"

namespace {

// Runs each option list through bridge_parse_args as a command line and compares the result code,
// the filled bridge_args and the refusal text with what is expected. The helper takes its list by
// value and puts a program name in front, so the tables below hold only options and stay
// unchanged. Unlike the argv of main, the array has no null pointer after its last entry, so the
// parser has to stop by the count. The tests go from accepted lines through host forms and
// refusals to the exact messages and the help layout.
int32_t parse(std::vector<const char*> argv, bridge_args& out, std::string& why) {
    argv.insert(argv.begin(), "relaybridge");
    return bridge_parse_args(static_cast<int>(argv.size()), argv.data(), out, why);
}

TEST(BridgeArgs, TakesValuesAfterEqualsOrAsTheNextArgument) {
    bridge_args a;
    std::string why;
    // The line mixes both ways of giving a value. --nats appears twice and its lists add up in
    // order, while the empty entry between the two commas is dropped, which leaves three URLs.
    ASSERT_EQ(parse({"--hub=hub.local:8081", "--nats", "nats://n1:4222,,nats://n2:4222", "--nats=nats://n3:4222",
                     "--room=Lobby_2-b", "--tls", "--insecure", "--stats", "5", "--max-message=65527",
                     "--max-pending-mb", "24"},
                    a, why),
              BRIDGE_ARGS_RUN)
        << why;
    EXPECT_EQ(a.hub_host, "hub.local");
    EXPECT_EQ(a.hub_port, 8081);
    EXPECT_EQ(a.nats, (std::vector<std::string>{"nats://n1:4222", "nats://n2:4222", "nats://n3:4222"}));
    EXPECT_EQ(a.room, "Lobby_2-b");
    EXPECT_TRUE(a.tls && a.insecure);
    EXPECT_EQ(a.stats_seconds, 5u);
    EXPECT_EQ(a.message_max, 65527u);
    EXPECT_EQ(a.max_pending_mb, 24u);
    EXPECT_EQ(bridge_subject(a.room), "relayhub.room.Lobby_2-b");
    // The same struct is passed again and still holds the values of the line above, so only the
    // result code is checked here.
    EXPECT_EQ(parse({"--room", "x", "--help"}, a, why), BRIDGE_ARGS_HELP);
}

// --hub in each form: the host as the resolver takes it (brackets dropped)
// and as the console and the Host header show it (brackets kept for IPv6).
TEST(BridgeArgs, HubTakesNamesIPv4AndBracketedIPv6) {
    // A null host marks a refused form; port and shown are then never read.
    struct hub_case {
        const char* arg;
        const char* host;  // nullptr: refused
        uint16_t port;
        const char* shown;
    };
    const hub_case cases[] = {
        {"127.0.0.1:8081", "127.0.0.1", 8081, "127.0.0.1:8081"},
        {"hub.local:81", "hub.local", 81, "hub.local:81"},
        {"[::1]:8081", "::1", 8081, "[::1]:8081"},
        {"[fd00::1:2]:65535", "fd00::1:2", 65535, "[fd00::1:2]:65535"},
        {"[::ffff:10.0.0.1]:1", "::ffff:10.0.0.1", 1, "[::ffff:10.0.0.1]:1"},
        {"::1:8081", nullptr, 0, nullptr},  // unbracketed IPv6: host and port cannot be told apart
        {"[::1]", nullptr, 0, nullptr},
        {"[]:81", nullptr, 0, nullptr},
        {"[::1:81", nullptr, 0, nullptr},
        {"::1]:81", nullptr, 0, nullptr},
        {"[[::1]]:81", nullptr, 0, nullptr},
        {"[::1]:0", nullptr, 0, nullptr},
    };
    // Each case gets a fresh struct and text, so nothing left by an earlier case can make a later
    // one pass.
    for (const hub_case& c : cases) {
        bridge_args a;
        std::string why;
        const int32_t r = parse({"--hub", c.arg, "--nats", "n", "--room", "a"}, a, why);
        if (!c.host) {
            EXPECT_EQ(r, BRIDGE_ARGS_BAD) << c.arg;
            continue;
        }
        // A failed ASSERT leaves the whole test, so the cases after it do not run.
        ASSERT_EQ(r, BRIDGE_ARGS_RUN) << c.arg << ": " << why;
        EXPECT_EQ(a.hub_host, c.host);
        EXPECT_EQ(a.hub_port, c.port);
        EXPECT_EQ(bridge_hub_text(a), c.shown);
    }
}

TEST(BridgeArgs, RefusesWhatWouldChangeTheSubjectOrCannotWork) {
    // Each row has a single fault in an otherwise valid line, so the refusal can only come from
    // that fault. In a NATS subject a dot separates tokens and '>' is a wildcard, so such room
    // names would alter the subject. The numbers sit just outside their ranges, such as port 65536
    // or 1025 MiB.
    const std::vector<std::vector<const char*>> bad = {
        {"--hub", "h:1", "--nats", "n", "--room", "lobby.x"},
        {"--hub", "h:1", "--nats", "n", "--room", "lobby>"},
        {"--hub", "h:1", "--nats", "n", "--room", "caf\xc3\xa9"},
        {"--hub", "h:0", "--nats", "n", "--room", "a"},
        {"--hub", "h:65536", "--nats", "n", "--room", "a"},
        {"--hub", ":81", "--nats", "n", "--room", "a"},
        {"--hub", "h:1", "--nats", ",", "--room", "a"},
        {"--hub", "h:1", "--nats", "n", "--room", "a", "--stats", "0"},
        {"--hub", "h:1", "--nats", "n", "--room", "a", "--stats"},
        {"--hub", "h:1", "--nats", "n", "--room", "a", "--tls=yes"},
        {"--hub", "h:1", "--nats", "n", "--room", "a", "--max-message", "15"},
        {"--hub", "h:1", "--nats", "n", "--room", "a", "--max-message", "1048577"},
        {"--hub", "h:1", "--nats", "n", "--room", "a", "--max-message", "4k"},
        {"--hub", "h:1", "--nats", "n", "--room", "a", "--max-pending-mb", "0"},
        {"--hub", "h:1", "--nats", "n", "--room", "a", "--max-pending-mb", "1025"},
        {"--hub", "h:1", "--nats", "n", "--room", "a", "--max-pending-mb", "-1"},
        {"--hub", "h:1", "--nats", "n", "--room", "a", "--tls", "--insecure", "--cafile", "ca.pem"},
    };
    for (const auto& argv : bad) {
        bridge_args a;
        std::string why;
        // Index 5 is the value of --room, so every row needs at least six entries, with --room
        // third.
        EXPECT_EQ(parse(argv, a, why), BRIDGE_ARGS_BAD) << argv[5];
        EXPECT_FALSE(why.empty());
    }
    // The longest name taken has 64 characters; one more is refused.
    EXPECT_TRUE(bridge_room_name_ok(std::string(64, 'r')));
    EXPECT_FALSE(bridge_room_name_ok(std::string(65, 'r')));
}

// Each refusal with its exact text: the first refused option wins, in
// command-line order, before the checks across options.
TEST(BridgeArgs, SaysExactlyWhyALineIsRefused) {
    // Ends before the quoted value, which each case appends.
    const std::string hub_form = "--hub wants HOST:PORT or [IPV6]:PORT with a port from 1 to 65535, not ";
    // Many rows lack --hub and still expect the message of their own bad option, because required
    // options are checked only after the whole line is read. A number may have no more digits than
    // its upper limit: 0000005 has seven against the six of 999999 and is refused, although its
    // value is 5.
    const struct {
        std::vector<const char*> argv;
        std::string why;
    } cases[] = {
        {{}, "--hub HOST:PORT is required"},
        {{"--hub"}, "--hub needs a value"},
        {{"--hub=bad", "--help"}, hub_form + "'bad'"},
        {{"--hub", "h:1"}, "--nats URL is required"},
        {{"--hub", "h:1", "--nats", ","}, "--nats URL is required"},
        {{"--hub", "h:1", "--nats", "n"}, "--room NAME is required"},
        {{"--hub", "h:1", "--nats", "n", "--room="}, "room name '' refused: use 1 to 64 letters, digits, '-' and '_'"},
        {{"--stats", "0000005"}, "--stats wants a number of seconds from 1 to 999999, not '0000005'"},
        {{"--stats="}, "--stats wants a number of seconds from 1 to 999999, not ''"},
        {{"--stats", "+5"}, "--stats wants a number of seconds from 1 to 999999, not '+5'"},
        {{"--max-message", "15"}, "--max-message wants a number of bytes from 16 to 1048576, not '15'"},
        {{"--max-pending-mb", "01024"}, "--max-pending-mb wants a number of MiB from 1 to 1024, not '01024'"},
        {{"--tls=yes"}, "--tls takes no value"},
        {{"--bogus=1"}, "--bogus takes no value"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-h=x"}, "unknown option '-h=x'"},
        {{"lobby"}, "unknown option 'lobby'"},
        {{"--hub", "h:1", "--nats", "n", "--room", "a", "--cafile", "x"}, "--cafile only applies with --tls"},
        {{"--hub", "h:1", "--nats", "n", "--room", "a", "--insecure"}, "--insecure only applies with --tls"},
        {{"--hub", "h:1", "--nats", "n", "--room", "a", "--tls", "--insecure", "--cafile", "c"},
         "--insecure and --cafile contradict each other"},
    };
    for (const auto& c : cases) {
        bridge_args a;
        std::string why;
        EXPECT_EQ(parse(c.argv, a, why), BRIDGE_ARGS_BAD) << c.why;
        EXPECT_EQ(why, c.why);
    }
    bridge_args a;
    std::string why;
    // Unlike --tls=yes, a value attached to --help is not refused. No --hub is given either, so
    // help comes before the check for required options.
    EXPECT_EQ(parse({"--help=x"}, a, why), BRIDGE_ARGS_HELP);
    EXPECT_EQ(parse({"-h"}, a, why), BRIDGE_ARGS_HELP);
    // Leading zeros pass while the digit count fits: six for --stats, seven for --max-message,
    // whose limit is 1048576.
    ASSERT_EQ(
        parse({"--hub", "h:1", "--nats", "n", "--room", "a", "--stats", "000009", "--max-message", "0000016"}, a, why),
        BRIDGE_ARGS_RUN)
        << why;
    EXPECT_EQ(a.stats_seconds, 9u);
    EXPECT_EQ(a.message_max, 16u);
}

// The help lists the options in two columns, a long text going on below
// its first line.
TEST(BridgeArgs, HelpKeepsItsColumns) {
    const std::string usage = bridge_usage();
    // The newline at the start of each text pins it to the beginning of a line. Descriptions start
    // after 22 characters, which is also the indent of the continuation line.
    for (const char* line : {"\n  --hub HOST:PORT     the local hub: a name, an IPv4 address or [IPv6]:PORT\n",
                             "\n  --help              this text\n\n",
                             "\n  --max-pending-mb N  MiB of messages that may wait for the hub (default 8);\n"
                             "                      beyond it they are dropped and counted\n"})
        EXPECT_NE(usage.find(line), std::string::npos) << line;
    // With position 0, rfind can match only at the very start, so this checks the prefix.
    EXPECT_EQ(usage.rfind("relaybridge ", 0), 0u);
}

}  // namespace
