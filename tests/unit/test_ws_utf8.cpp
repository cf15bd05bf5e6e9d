// The UTF-8 checks: the incoming one a text message must pass, and the
// outgoing one that decides which messages may go out as text, which only
// as binary for one frame, and which turn the receiver binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws/ws_utf8.h"

namespace {

// One-letter names keep the verdict tables narrow. In the tables below, edge is a message whose
// only flaw is a character cut at its beginning or end, while invalid is one that no neighbouring
// message could repair.
constexpr utf8_class T = utf8_class::text;
constexpr utf8_class E = utf8_class::edge;
constexpr utf8_class X = utf8_class::invalid;

// Comparing these words instead of the enum values makes a failed check print a readable verdict.
// A value that is neither text nor edge reads as invalid.
const char* name_of(utf8_class c) {
    return c == T ? "text" : (c == E ? "edge" : "invalid");
}

// Stops at the first zero byte, so a row that holds one must use the overload with a length.
std::string s(const char* text) {
    return text;
}
// Takes n bytes as they are, zero bytes included: s("a\0b", 3) gives three bytes where the
// overload above would give one.
std::string s(const char* text, size_t n) {
    return std::string(text, n);
}

// Runs one stream of messages through the check, from the state a receiver
// has after its handshake (`fresh`) or after a complete text message.
std::vector<utf8_class> run(const std::vector<std::string>& messages, bool fresh) {
    // A receiver may join a stream in the middle of a character, so a fresh one grants up to three
    // continuation bytes, the most that a four-byte character can leave behind its lead. With 0
    // and 0 nothing is owed, and a leading continuation byte is refused.
    int32_t pending = fresh ? 3 : 0;
    // Both variables live outside the loop because utf8_check updates its state through them,
    // which is how a character left open by one message can be finished by the next.
    uint32_t start = fresh ? 1 : 0;
    std::vector<utf8_class> out;
    for (const std::string& m : messages)
        out.push_back(
            utf8_check(reinterpret_cast<const uint8_t*>(m.data()), static_cast<uint32_t>(m.size()), pending, start));
    return out;
}

}  // namespace

// Judges each message alone from both starting states. The two columns differ just where one to
// three continuation bytes lead the message: after a complete message nothing can own them, on a
// fresh stream they may end a character sent earlier. A fourth cannot belong to any character, so
// that row is invalid in both.
TEST(Utf8Check, SingleMessages) {
    const std::string ascii40(40, 'a');
    // Some literals below are written in two parts because a hex escape takes all hex digits that
    // follow it, and a, b and c are hex digits: "\xA9abc" would be read as one escape too large
    // for a char.
    struct row {
        const char* name;
        std::string msg;
        utf8_class known;  // after a complete message
        utf8_class fresh;  // first message after the handshake
    } rows[] = {
        {"ascii", s("hello"), T, T},
        {"long ascii", ascii40, T, T},
        {"two-byte", s("\xC3\xA9"), T, T},
        {"lowest two-byte", s("\xC2\x80"), T, T},
        {"three-byte", s("\xE2\x82\xAC"), T, T},
        {"last before surrogates", s("\xED\x9F\xBF"), T, T},
        {"first after surrogates", s("\xEE\x80\x80"), T, T},
        {"U+FFFF", s("\xEF\xBF\xBF"), T, T},
        {"four-byte", s("\xF0\x9F\x98\x80"), T, T},
        {"U+10FFFF", s("\xF4\x8F\xBF\xBF"), T, T},
        {"multibyte after an ascii run", ascii40 + "\xC3\xA9" + ascii40, T, T},
        {"DEL and control bytes", s("\x01\x1F\x7F"), T, T},

        {"cut two-byte", s("ab\xC3"), E, E},
        {"cut three-byte after one", s("ab\xE2\x82"), E, E},
        {"cut four-byte after two", s("\xF0\x9F\x98"), E, E},
        {"lone lead byte", s("\xF4"), E, E},
        {"stream starts inside a character",
         s("\xA9"
           "abc"),
         X, E},
        {"three leading continuations",
         s("\x80\x80\x80"
           "a"),
         X, E},
        {"four leading continuations",
         s("\x80\x80\x80\x80"
           "a"),
         X, X},

        {"zero byte", s("a\0b", 3), X, X},
        {"zero byte inside an ascii run", ascii40 + s("\0", 1) + ascii40, X, X},
        {"C0", s("\xC0\x80"), X, X},
        {"C1", s("\xC1\xBF"), X, X},
        {"F5", s("\xF5\x80\x80\x80"), X, X},
        {"F8", s("\xF8\x88\x80\x80\x80"), X, X},
        {"FE", s("a\xFE"), X, X},
        {"FF inside text",
         s("a\xFF"
           "b"),
         X, X},
        {"overlong three-byte", s("\xE0\x80\xAF"), X, X},
        {"overlong three-byte, highest", s("\xE0\x9F\xBF"), X, X},
        {"overlong four-byte", s("\xF0\x8F\xBF\xBF"), X, X},
        {"high surrogate", s("\xED\xA0\x80"), X, X},
        {"low surrogate", s("\xED\xBF\xBF"), X, X},
        {"above U+10FFFF", s("\xF4\x90\x80\x80"), X, X},
        {"cut prefix that can never finish", s("ab\xF4\x90"), X, X},
        {"cut surrogate prefix", s("\xED\xA0"), X, X},
        {"continuation in the middle",
         s("a\x80"
           "b"),
         X, X},
        {"unfinished character in the middle",
         s("\xC3"
           "a"),
         X, X},
        {"unfinished three-byte in the middle",
         s("\xE2\x82"
           "a"),
         X, X},
        {"lead byte while a character is open", s("\xC3\xC3"), X, X},
        {"too many continuations", s("\xC3\xA9\xA9"), X, X},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each call to run starts from its own state, so the verdict for one column cannot affect
        // the other.
        EXPECT_STREQ(name_of(run({r.msg}, false)[0]), name_of(r.known));
        EXPECT_STREQ(name_of(run({r.msg}, true)[0]), name_of(r.fresh));
    }
}

// Here the state carried between messages decides the verdict. In the three-byte split, E2 leaves
// two bytes owed, 82 leaves one, and AC completes the character; that third message is still edge
// because it begins inside a character, and only "ok" is text again.
TEST(Utf8Check, CharactersSplitAcrossMessages) {
    struct row {
        const char* name;
        std::vector<std::string> messages;
        // A message that is whole by itself drops an open character, so C3 followed by "ok" is
        // text. One that begins with a continuation byte has taken the character up and must
        // finish it: E2, then 82 and "a", is invalid.
        std::vector<utf8_class> want;
    } rows[] = {
        {"two-byte split",
         {"a\xC3",
          "\xA9"
          "b",
          "c"},
         {E, E, T}},
        {"three-byte split twice",
         {"\xE2", "\x82",
          "\xAC"
          "!",
          "ok"},
         {E, E, E, T}},
        {"four-byte split", {"x\xF0\x9F", "\x98\x80"}, {E, E}},
        {"open character dropped by a complete message", {"\xC3", "ok", "fine"}, {E, T, T}},
        {"open character not finished",
         {"\xE2", "\x82"
                  "a"},
         {E, X}},
        {"more continuations than owed", {"\xC3", "\xA9\xA9"}, {E, X}},
        {"continuation when nothing is owed", {"ok", "\xA9"}, {T, X}},
        {"split after an invalid message stays invalid", {"\xC0", "\x80"}, {X, X}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<utf8_class> got = run(r.messages, false);
        // The assertion leaves the test on a size mismatch, before the loop could index past the
        // end of the shorter vector.
        ASSERT_EQ(got.size(), r.want.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_STREQ(name_of(got[i]), name_of(r.want[i])) << "message " << i;
    }
}

TEST(Utf8Check, FreshStreamMayOpenWithUpToThreeContinuations) {
    // Leading continuation bytes may come one message at a time.
    const std::vector<utf8_class> got = run({"\x80", "\x80\x80", "abc"}, true);
    // The allowance is shared by the messages: one byte and then two use up all three, and both
    // messages are edge. The plain text after them is complete.
    EXPECT_EQ(got, (std::vector<utf8_class>{E, E, T}));
    // Two and two make four, one more than the allowance, so the second message fails although it
    // would pass as the first.
    const std::vector<utf8_class> over = run({"\x80\x80", "\x80\x80"}, true);
    EXPECT_EQ(over, (std::vector<utf8_class>{E, X}));
}

TEST(Utf8Check, InvalidMarksTheState) {
    int32_t pending = 0;
    uint32_t start = 0;
    const uint8_t bad[] = {0xC0, 0x80};
    EXPECT_EQ(utf8_check(bad, sizeof(bad), pending, start), X);
    // The value -1 marks a stream found invalid, and it stays in force: the plain "a" checked next
    // would be text from state 0 but is refused here.
    EXPECT_EQ(pending, -1);
    const uint8_t good[] = {'a'};
    EXPECT_EQ(utf8_check(good, 1, pending, start), X);
}

// How many bytes at the end of a full receive begin a character it cuts.
TEST(Utf8CutTail, CountsTheStartOfACutCharacter) {
    struct row {
        const char* name;
        std::string bytes;
        // Zero has two meanings: the bytes end on a whole character, or their ending can never
        // become one. E0 80 gives 0 because E0 needs a second byte from A0 to BF, whereas E2 82
        // gives 2 because one more byte can complete it.
        uint32_t tail;
    } rows[] = {
        {"ascii", "abc", 0},
        {"whole two-byte character", "a\xC3\xA9", 0},
        {"lead of a two-byte character", "a\xC3", 1},
        {"lead of a three-byte character", "a\xE2", 1},
        {"three-byte character, one continuation", "a\xE2\x82", 2},
        {"whole three-byte character", "a\xE2\x82\xAC", 0},
        {"four-byte character, two continuations", "a\xF0\x9F\x98", 3},
        {"whole four-byte character", "\xF0\x9F\x98\x80", 0},
        {"only the lead", "\xF0", 1},
        {"not a lead: 0xFF", "a\xFF", 0},
        {"not a lead: overlong 0xC0", "a\xC0", 0},
        {"continuation out of its lead's range", "a\xE0\x80", 0},
        {"stray continuation bytes", "a\x80\x80\x80\x80", 0},
        {"empty", "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(
            utf8_cut_tail(reinterpret_cast<const uint8_t*>(r.bytes.data()), static_cast<uint32_t>(r.bytes.size())),
            r.tail);
    }
}

// Cutting text that is too long for one frame keeps characters whole, at
// every position a character can lie against the limit.
TEST(Utf8SplitPoint, CutsBeforeTheCharacterTheLimitWouldCut) {
    const std::string chars[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    for (const std::string& c : chars) {
        // Each extra leading "a" shifts the characters by one byte against the limit.
        for (uint32_t lead = 0; lead < 8; ++lead) {
            std::string text(lead, 'a');
            // Adds whole characters only, so the text may pass 24 bytes but never ends inside one:
            // one "a" and twelve two-byte characters make 25.
            while (text.size() < 24)
                text += c;
            const auto* p = reinterpret_cast<const uint8_t*>(text.data());
            const uint32_t n = static_cast<uint32_t>(text.size());
            // The limit stays below the length, so a cut is needed each time.
            for (uint32_t max = 1; max < n; ++max) {
                SCOPED_TRACE(testing::Message() << c.size() << "-byte characters after " << lead << " a, max " << max);
                const uint32_t cut = utf8_split_point(p, n, max);
                ASSERT_LE(cut, max);
                // A limit inside a four-byte character has at most three of its bytes before it,
                // so no more than three bytes may be given up.
                ASSERT_GE(cut + 3, max);
                // The limit lies within the ASCII run or right at its end, where no character is
                // cut and nothing needs to be given up.
                if (max <= lead) {
                    EXPECT_EQ(cut, max);
                    continue;
                }
                // Stepping back to the start of the first character would give a cut of 0 and an
                // empty piece, so the character is split instead.
                if (lead == 0 && max < c.size()) {
                    EXPECT_EQ(cut, max) << "no character starts after byte 0: cut where asked";
                    continue;
                }
                // Must hold before the subtraction below, which is unsigned and would wrap. With
                // two leading "a", three-byte characters and a limit of 7, characters start at 2,
                // 5 and 8; the cut is 5, and 5 - 2 is a multiple of 3.
                ASSERT_GE(cut, lead);
                EXPECT_EQ((cut - lead) % c.size(), 0u) << "cut inside a character";
                EXPECT_EQ(utf8_cut_tail(p, cut), 0u);
            }
        }
    }
    // Bytes that are no text there are cut where asked.
    const std::string binary = "ab\x80\x80\x80\x80\x80\x80";
    // The bytes just before offset 6 are all continuations with no lead byte in reach, so there is
    // no character to keep whole.
    EXPECT_EQ(utf8_split_point(reinterpret_cast<const uint8_t*>(binary.data()), 8, 6), 6u);
}

// This scan judges a complete message, unlike utf8_check above: a zero byte is an ordinary
// character here, and a character cut at the end makes the message invalid instead of edge.
TEST(Utf8Scan, MessagesJudgedWholeAndFedInTwoPiecesAtEveryCut) {
    struct row {
        const char* name;
        std::string bytes;
        bool valid;
    } rows[] = {
        {"empty", s(""), true},
        {"ASCII longer than a word", s("the quick brown fox jumps"), true},
        {"zero bytes are characters", s("a\0b\0\0\0\0\0\0\0\0c", 12), true},
        {"two, three and four byte characters", s("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"), true},
        {"the first and last of each range", s("\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80"),
         true},
        {"RFC 6455 test text kappa..epsilon", s("\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"), true},
        {"the same ending in a surrogate", s("\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80"), false},
        {"overlong two bytes", s("\xc0\xaf"), false},
        {"overlong C1 lead", s("\xc1\xbf"), false},
        {"overlong three bytes", s("\xe0\x80\xaf"), false},
        {"overlong four bytes", s("\xf0\x8f\xbf\xbf"), false},
        {"high surrogate", s("\xed\xa0\x80"), false},
        {"low surrogate", s("\xed\xbf\xbf"), false},
        {"past U+10FFFF", s("\xf4\x90\x80\x80"), false},
        {"F5 lead", s("\xf5\x80\x80\x80"), false},
        {"FE and FF", s("a\xfe\xff"), false},
        {"lone continuation", s("ab\x80"), false},
        {"continuation after a whole character", s("\xc3\xa9\xa9"), false},
        {"lead byte where a continuation is due", s("\xe2\x82\xe2\x82\xac"), false},
        {"ASCII where a continuation is due",
         s("\xe2\x82"
           "a"),
         false},
        {"truncated two bytes at the end", s("ab\xc3"), false},
        {"truncated four bytes at the end", s("ab\xf0\x9f\x98"), false},
        {"invalid after a long ASCII run", s("0123456789abcdef0123456789\xff"), false},
    };
    for (const row& r : rows) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(r.bytes.data());
        const uint32_t n = static_cast<uint32_t>(r.bytes.size());
        EXPECT_EQ(utf8_valid(p, n), r.valid) << r.name;
        // Split in two pieces at every point, as fragments of one message:
        // the verdict is the same wherever a character is cut.
        for (uint32_t cut = 0; cut <= n; ++cut) {
            // A new state for each cut, since the scan remembers an open character between feeds.
            // Cuts at 0 and n also feed an empty piece, which must change nothing.
            utf8_scan st;
            // A truncated ending such as "ab" and C3 passes both feeds, because more bytes could
            // still follow; only the last call refuses it.
            const bool ok =
                utf8_scan_feed(st, p, cut) && utf8_scan_feed(st, p + cut, n - cut) && utf8_scan_complete(st);
            EXPECT_EQ(ok, r.valid) << r.name << ", cut at " << cut;
        }
    }
}

TEST(Utf8Scan, FailsAtThePieceThatMakesItInvalidNotAtTheEnd) {
    // Every prefix of a valid character is accepted while it is open.
    const std::string four = s("\xf0\x9f\x98\x80");
    utf8_scan st;
    for (char c : four) {
        EXPECT_TRUE(utf8_scan_feed(st, reinterpret_cast<const uint8_t*>(&c), 1));
    }
    // Feeding returns true for an open character too, so this call alone shows that the fourth
    // byte closed it.
    EXPECT_TRUE(utf8_scan_complete(st));
    // An overlong or surrogate start fails on its second byte, before the
    // rest of the message could make it look whole.
    for (const std::string& bad : {s("\xe0\x80"), s("\xed\xa0"), s("\xf4\x90"), s("\xf0\x80")}) {
        utf8_scan t;
        // The first byte alone is a legal lead and must be accepted; the fault is in the pair.
        // After E0 the second byte must be at least A0, after F0 at least 90, after ED at most 9F,
        // and after F4 at most 8F.
        EXPECT_TRUE(utf8_scan_feed(t, reinterpret_cast<const uint8_t*>(bad.data()), 1));
        EXPECT_FALSE(utf8_scan_feed(t, reinterpret_cast<const uint8_t*>(bad.data()) + 1, 1)) << int(uint8_t(bad[0]));
    }
}
