// The exposition text of /metrics: every family with its HELP and TYPE
// lines, each label value, the values of the snapshot, and what happens
// when the room is short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ws/ws_http_metrics.h"

namespace {

TEST(MetricsText, WritesEveryFamilyWithItsTypeAndTheSnapshotsValues) {
    metrics_snapshot s;
    // Index 0 comes out as RAW and index 3 as WSS. The two kinds left at zero must still get their
    // lines.
    s.peers[0] = 2;
    s.peers[3] = 1;
    s.slots = 32;
    s.accepted = 7;
    s.refused[REFUSED_PROXY] = 3;
    s.received_messages = 10;
    s.received_bytes = 1000;
    s.delivered_messages = 20;
    s.delivered_bytes = 2000;
    s.cut[CUT_TOO_BIG] = 1;
    s.tls_ok = 4;
    s.tls_failed = 5;
    s.certificate_expiry_s = 2000000000;
    // The quotes test the escaping: inside a label value each has to be written as \" or it would
    // end the value early.
    s.version = "1.0.0 \"x\"";
    s.resident_bytes = 12345678;
    s.open_fds = 9;
    s.start_time_s = 1800000000;
    char out[METRICS_TEXT_CAPACITY];
    const uint32_t n = metrics_text(s, out, sizeof out);
    ASSERT_GT(n, 0u);
    const std::string text(out, n);
    // The returned length leaves out the terminator, and equal lengths also show that no zero byte
    // sits within the text.
    EXPECT_EQ(text.size(), std::strlen(out));
    // Where a TYPE line and its sample share one string, the search also proves that they follow
    // each other directly.
    const char* want[] = {
        "# TYPE relayhub_peers gauge\n",
        "relayhub_peers{kind=\"RAW\"} 2\n",
        "relayhub_peers{kind=\"TLS\"} 0\n",
        "relayhub_peers{kind=\"WS\"} 0\n",
        "relayhub_peers{kind=\"WSS\"} 1\n",
        "# TYPE relayhub_slots gauge\nrelayhub_slots 32\n",
        "# TYPE relayhub_accepted_total counter\nrelayhub_accepted_total 7\n",
        "# TYPE relayhub_refused_total counter\n",
        "relayhub_refused_total{reason=\"origin\"} 0\n",
        "relayhub_refused_total{reason=\"address_limit\"} 0\n",
        "relayhub_refused_total{reason=\"kind\"} 0\n",
        "relayhub_refused_total{reason=\"client_certificate\"} 0\n",
        "relayhub_refused_total{reason=\"proxy\"} 3\n",
        "relayhub_refused_total{reason=\"full\"} 0\n",
        "relayhub_received_messages_total 10\n",
        "relayhub_received_bytes_total 1000\n",
        "relayhub_delivered_messages_total 20\n",
        "relayhub_delivered_bytes_total 2000\n",
        "# TYPE relayhub_cut_total counter\n",
        "relayhub_cut_total{reason=\"send_stall\"} 0\n",
        "relayhub_cut_total{reason=\"keepalive\"} 0\n",
        "relayhub_cut_total{reason=\"protocol_error\"} 0\n",
        "relayhub_cut_total{reason=\"invalid_utf8\"} 0\n",
        "relayhub_cut_total{reason=\"too_big\"} 1\n",
        "relayhub_tls_handshakes_total{result=\"ok\"} 4\n",
        "relayhub_tls_handshakes_total{result=\"failed\"} 5\n",
        "# TYPE relayhub_certificate_expiry_timestamp_seconds gauge\nrelayhub_certificate_expiry_timestamp_seconds 2000000000\n",
        "# TYPE relayhub_build_info gauge\nrelayhub_build_info{version=\"1.0.0 \\\"x\\\"\"} 1\n",
        "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 12345678\n",
        "# TYPE process_open_fds gauge\nprocess_open_fds 9\n",
        "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 1800000000\n",
    };
    for (const char* w : want)
        EXPECT_NE(text.find(w), std::string::npos) << w;
    // Every family has one HELP line right before its TYPE line.
    size_t types = 0;
    // Restarting one past the last match keeps the search from finding the same line again.
    for (size_t at = text.find("# TYPE "); at != std::string::npos; at = text.find("# TYPE ", at + 1)) {
        ++types;
        // Searches backwards, so it finds the nearest HELP line before this TYPE line.
        const size_t help = text.rfind("# HELP ", at);
        ASSERT_NE(help, std::string::npos);
        // The name starts after the 7 characters of "# TYPE " and runs to the next space: "# TYPE
        // relayhub_slots gauge" gives relayhub_slots.
        const std::string name = text.substr(at + 7, text.find(' ', at + 7) - at - 7);
        // The space is compared as well, so a HELP line for a longer name with the same beginning
        // does not pass.
        EXPECT_EQ(text.compare(help + 7, name.size() + 1, name + " "), 0) << name;
        // The newline that ends the HELP line must be the character just before the TYPE line.
        EXPECT_EQ(text.find('\n', help) + 1, at) << name;
    }
    // Adding or removing a family changes this count, so it has to be updated along with the list
    // above.
    EXPECT_EQ(types, 15u);
    // The exposition format wants its last line ended by a newline too.
    EXPECT_EQ(text.back(), '\n');
}

TEST(MetricsText, LeavesOutTheExpiryWithoutACertificateAndFailsWhenShort) {
    // The expiry is left unset here, which stands for having no certificate.
    metrics_snapshot s;
    s.version = "1.0.0";
    char out[METRICS_TEXT_CAPACITY];
    const uint32_t n = metrics_text(s, out, sizeof out);
    ASSERT_GT(n, 0u);
    // The bare word would match in a HELP, TYPE or sample line, so the whole family has to be
    // gone, not just its value.
    EXPECT_EQ(std::string(out, n).find("certificate_expiry"), std::string::npos);
    EXPECT_EQ(metrics_text(s, out, n), 0u);  // no room for the terminator
    // n + 1 is the smallest capacity that works: the text and its terminator.
    EXPECT_EQ(metrics_text(s, out, n + 1), n);
    // A text that does not fit gives 0, so a caller cannot take a cut exposition for a whole one.
    EXPECT_EQ(metrics_text(s, out, 100), 0u);
}

}  // namespace
