// The two-line error printout on both streams, and the system texts behind
// it.
#include <gtest/gtest.h>

#include <string>

#include "platform/console_error.h"
#include "platform/socket.h"
#include "platform/system_text.h"

namespace {

struct printout_case {
    const char* name;
    uint32_t code;
    const char* text;
    const char* expected;
};

const printout_case PRINTOUTS[] = {
    {"call text then socket code", 10048, "listen(so, cw_connections)",
     "listen(so, cw_connections)\n   ^ERROR: 10048, Address already in use\n"},
    {"no text prints only the error line", 2, nullptr, "   ^ERROR: 2, No such file or directory\n"},
    {"empty text prints an empty line first", 2, "", "\n   ^ERROR: 2, No such file or directory\n"},
    {"unknown code: (null) and no line break", 999999, "x", "x\n   ^ERROR: 999999, (null)"},
    {"largest code is unknown too", 0xFFFFFFFFu, nullptr, "   ^ERROR: 4294967295, (null)"},
    {"mapped code without a socket call behind it", 10054, "", "\n   ^ERROR: 10054, Connection reset by peer\n"},
};

TEST(ConsoleError, PrintoutOnStandardOutput) {
    for (const printout_case& c : PRINTOUTS) {
        sock_set_last_error(0);
        testing::internal::CaptureStdout();
        const uint32_t returned = print_error(c.code, c.text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.name;
        EXPECT_EQ(returned, c.code) << c.name;
    }
}

TEST(ConsoleError, PrintoutOnStandardErrorIsTheSame) {
    for (const printout_case& c : PRINTOUTS) {
        sock_set_last_error(0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const uint32_t returned = print_error_stderr(c.code, c.text);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(err, c.expected) << c.name;
        EXPECT_EQ(returned, c.code) << c.name;
    }
}

// The code the console shows for a socket failure is shared by several
// errnos; the text must be the one of the errno that really happened.
TEST(ConsoleError, SocketCodeReadsAsTheErrnoBehindIt) {
    char byte = 0;
    ASSERT_EQ(so_recv(SOCK_NONE, &byte, 1, false), -1);
    ASSERT_EQ(sock_last_error(), SOCK_ENOTSOCK);
    testing::internal::CaptureStdout();
    print_error(SOCK_ENOTSOCK, "recv");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "recv\n   ^ERROR: 10038, Bad file descriptor\n");

    // Another code than the last socket error reads through the table.
    EXPECT_STREQ(system_error_text(SOCK_ECONNRESET), "Connection reset by peer\n");

    // Without a socket failure behind it the code reads as its own errno.
    sock_set_last_error(0);
    EXPECT_STREQ(system_error_text(SOCK_ENOTSOCK), "Socket operation on non-socket\n");
}

}  // namespace
