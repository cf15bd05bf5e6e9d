// G_CRYPT over the hash provider: standard digests, the object's states and
// its failure printouts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "crypt/crypt.h"

namespace {

// Checks G_CRYPT against known SHA-1 and MD5 digests and by reading its fields after each step.
// The digest helper takes the normal path: init, then data in pieces, then finish, after which the
// result is read from txt_hashes[0]. The failure tests arm one provider call with hash_fail_next,
// run the object inside printed_by and compare both the returned status and the text on standard
// output. Between them they pin which fields survive a failed step and which go back to the empty
// state.
std::string hex(const uint8_t* p, uint32_t n) {
    std::string s;
    // Two hex digits and the terminator that snprintf writes. The %02x keeps leading zeros, so
    // byte 0x0a gives "0a" and the text is exactly twice the byte count.
    char two[3];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", p[i]);
        s += two;
    }
    return s;
}

// The digest of `pieces` fed in order, or "" when a step failed.
std::string digest(uint32_t alg, std::initializer_list<std::string> pieces) {
    G_CRYPT c;
    // The status of init is not looked at here; ready alone decides whether the object can take
    // data.
    c.init(alg);
    if (!c.ready)
        return "";
    for (const std::string& p : pieces) {
        if (crypt_hash_data(c, 0, reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint32_t>(p.size())) != 0)
            return "";
    }
    if (c.finish() != 0)
        return "";
    return hex(c.txt_hashes[0], c.txt_lengths);
}

// The state shared by a new object, one after reset and one whose hash context could not be
// created. alg_id rests at CALG_SHA1, so it does not tell an empty object from a ready one.
void expect_empty(const G_CRYPT& c) {
    EXPECT_EQ(c.all_length, 0u);
    EXPECT_EQ(c.values_length, 0u);
    EXPECT_EQ(c.ctx, nullptr);
    EXPECT_EQ(c.h_prov, 0u);
    EXPECT_EQ(c.ready, 0);
    EXPECT_EQ(c.alg_id, CALG_SHA1);
    EXPECT_EQ(c.txt_hashes, nullptr);
    EXPECT_EQ(c.txt_lengths, 0u);
    EXPECT_EQ(c.count, 0u);
}

// Output of `fn` on standard output.
template <typename F>
std::string printed_by(F fn) {
    // GoogleTest allows one capture of standard output at a time, so fn must not start its own.
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Crypt, StandardDigests) {
    // 1000000 bytes are exactly 15625 blocks of 64, so the padding falls into a block of its own.
    const std::string million_a(1000000, 'a');
    struct row {
        uint32_t alg;
        // An initializer_list only refers to its strings. They live as long as rows because the
        // array is initialised in place; a list copied out must not outlast it.
        std::initializer_list<std::string> pieces;
        const char* hex;
    } rows[] = {
        {CALG_SHA1, {""}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {CALG_SHA1, {"abc"}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CALG_SHA1,
         {"The quick brown fox ", "jumps over ", "the lazy dog"},
         "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
        {CALG_SHA1, {million_a}, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {CALG_MD5, {""}, "d41d8cd98f00b204e9800998ecf8427e"},
        {CALG_MD5, {"abc"}, "900150983cd24fb0d6963f7d28e17f72"},
        {CALG_MD5, {"message ", "digest"}, "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const row& r : rows)
        EXPECT_EQ(digest(r.alg, r.pieces), r.hex);
}

TEST(Crypt, ReadyObjectLayout) {
    struct row {
        uint32_t alg;
        uint32_t size;
    } rows[] = {{CALG_SHA1, 20}, {CALG_MD5, 16}};
    for (const row& r : rows) {
        G_CRYPT c;
        EXPECT_EQ(c.init(r.alg), 0u);
        ASSERT_EQ(c.ready, 1);
        EXPECT_EQ(c.count, 1u);
        EXPECT_EQ(c.alg_id, r.alg);
        EXPECT_EQ(c.txt_lengths, r.size);
        EXPECT_EQ(c.values_length, r.size);
        // One digest slot: a single pointer followed directly by a single context handle, which is
        // why ctx is expected right behind txt_hashes in the next check.
        EXPECT_EQ(c.all_length, sizeof(uint8_t*) + sizeof(hash_handle_t));
        EXPECT_EQ(reinterpret_cast<uint8_t*>(c.ctx), reinterpret_cast<uint8_t*>(c.txt_hashes + 1));
        EXPECT_NE(c.ctx[0], 0u);
        EXPECT_NE(c.h_prov, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c.txt_hashes[0]) % 256, 0u);
        // The digest buffer reads as zeros until finish fills it: 40 zero digits for SHA-1, 32 for
        // MD5.
        EXPECT_EQ(hex(c.txt_hashes[0], c.txt_lengths), std::string(2 * r.size, '0'));
    }
}

TEST(Crypt, ResetAndReinit) {
    G_CRYPT c;
    expect_empty(c);
    c.reset();
    expect_empty(c);
    ASSERT_EQ(c.init(CALG_SHA1), 0u);
    // init on a ready object replaces it.
    ASSERT_EQ(c.init(CALG_MD5), 0u);
    EXPECT_EQ(c.txt_lengths, 16u);
    c.reset();
    expect_empty(c);
    c.reset();
    expect_empty(c);
}

TEST(Crypt, ProviderFailure) {
    G_CRYPT c;
    uint32_t status = 0;
    const std::string out = printed_by([&] {
        hash_fail_next(hash_call::acquire, 5);
        status = c.init(CALG_MD5);
    });
    EXPECT_EQ(status, 5u);
    EXPECT_EQ(out.rfind("CryptAcquireContext(&h_prov, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)\n"
                        "   ^ERROR: 5, ",
                        0),
              0u)
        << out;
    // First and last position agree only if the marker occurs once; the prefix check above already
    // rules out that it is absent.
    EXPECT_EQ(out.find("^ERROR"), out.rfind("^ERROR")) << "one printout";
    EXPECT_EQ(c.ready, 0);
    EXPECT_EQ(c.h_prov, 0u);
    // A failed acquire leaves the count and the requested algorithm in place, unlike a failed
    // create, which empties the object.
    EXPECT_EQ(c.count, 1u);
    EXPECT_EQ(c.alg_id, CALG_MD5);
}

TEST(Crypt, HashContextFailureLeavesEmpty) {
    G_CRYPT c;
    uint32_t status = 0;
    const std::string out = printed_by([&] {
        hash_fail_next(hash_call::create, 22);
        status = c.init(CALG_MD5);
    });
    EXPECT_EQ(status, 22u);
    EXPECT_EQ(out.rfind("CryptCreateHash(h_prov, CALG_SHA1, 0, 0, &ctx[i])\n   ^ERROR: 22, ", 0), 0u) << out;
    // The provider had been acquired by then, so h_prov being 0 here shows that the earlier step
    // was undone too.
    expect_empty(c);
}

TEST(Crypt, UnknownDigestSizeFallsBackTo256) {
    G_CRYPT c;
    const std::string out = printed_by([&] {
        // Failing to learn the digest size is no error for init: it returns 0, prints nothing and
        // takes 256 where SHA-1 would give 20.
        hash_fail_next(hash_call::get_size, 5);
        EXPECT_EQ(c.init(CALG_SHA1), 0u);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(c.ready, 1);
    EXPECT_EQ(c.txt_lengths, 256u);
    EXPECT_EQ(c.values_length, 256u);
}

TEST(Crypt, FinishFailure) {
    G_CRYPT c;
    ASSERT_EQ(c.init(CALG_SHA1), 0u);
    uint32_t status = 0;
    const std::string out = printed_by([&] {
        hash_fail_next(hash_call::get_value, 5);
        status = c.finish();
    });
    EXPECT_EQ(status, 5u);
    EXPECT_EQ(out.rfind("CryptGetHashParam(ctx[i], HP_HASHVAL, txt_hashes[i], &txt_lengths[i], 0)\n"
                        "   ^ERROR: 5, ",
                        0),
              0u)
        << out;
    // A later query still works: the failure did not finish the digest.
    EXPECT_EQ(c.finish(), 0u);
    // No data was fed, so this is the digest of the empty message, the same as in the first row of
    // StandardDigests.
    EXPECT_EQ(hex(c.txt_hashes[0], c.txt_lengths), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Crypt, HashDataFailurePrintsItsCall) {
    G_CRYPT c;
    ASSERT_EQ(c.init(CALG_SHA1), 0u);
    ASSERT_EQ(c.finish(), 0u);
    uint32_t status = 0;
    // A finished digest takes no more data.
    const std::string out =
        printed_by([&] { status = crypt_hash_data(c, 0, reinterpret_cast<const uint8_t*>("x"), 1); });
    // The code is left open, since it comes from the provider's own refusal and not from an armed
    // failure.
    EXPECT_NE(status, 0u);
    EXPECT_EQ(out.rfind("CryptHashData(ctx[index], data, length, 0)\n   ^ERROR: ", 0), 0u) << out;
}
