// The server TLS context: loading the certificate and key, their paths,
// the expiry report, the protocol and cipher settings, teardown.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tls_test_files.h"
#include "tls/tls_context.h"

namespace {

using namespace tls_test;

// Certificates shared by the whole suite: making keys is the slow part.
class TlsContext : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The && chain stops at the first failing step,
    // which matters because the steps build on each other: a bundle needs the certificate and key
    // files made before it. The last two arguments of make_bundle name the certificate and then
    // the key, so "mismatch.pem" pairs a's certificate with b's key.
    static void SetUpTestSuite() {
        dir_ = new temp_folder();
        ready_ = dir_->ok() && make_key(dir_->path(), "a") && make_key(dir_->path(), "b") &&
                 make_cert(dir_->path(), "a", 30) && make_cert(dir_->path(), "b", 30) &&
                 make_bundle(dir_->path(), "valid.pem", "a", "a") &&
                 make_bundle(dir_->path(), "mismatch.pem", "a", "b");
        if (ready_) {
            // A fresh certificate per expiry, with its own key.
            ready_ = make_key(dir_->path(), "x1") && make_cert(dir_->path(), "x1", -1) &&
                     make_bundle(dir_->path(), "expired_1.pem", "x1", "x1") && make_key(dir_->path(), "x0") &&
                     make_cert(dir_->path(), "x0", 0) && make_bundle(dir_->path(), "expired_0.pem", "x0", "x0");
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // The context and the stored paths are global to the process, so each test begins by dropping
    // what is there and starting again. A failed assertion here skips the test body, while
    // TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(ready_) << "the openssl command line could not make the test certificates";
        tls_teardown();
        tls_server_startup();
        ASSERT_NE(tls_server_ctx(), nullptr);
    }
    void TearDown() override { tls_teardown(); }

    // load_cer takes UTF-16 paths, while the helpers and the tls_cer_utf8 checks work with narrow
    // strings.
    static std::u16string path16(const std::string& file) { return to_u16((dir_->path() / file).string()); }

    // load_cer with both paths, capturing what it prints.
    static int32_t load(const std::u16string& cer, const std::u16string& key, std::string* printed) {
        // Text still buffered from earlier must go out before the capture starts, or it would
        // count as output of load_cer.
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // c_str() is never null, so this helper cannot exercise the null-path case;
        // NullPathKeepsTheStoredOne calls load_cer directly for that.
        int32_t r = load_cer(cer.c_str(), key.c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        *printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        return r;
    }

    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so tests may
    // add files to the folder but must not delete the object.
    static inline temp_folder* dir_ = nullptr;
    // Stays false if any file could not be made, and SetUp then fails each test with a clear
    // message instead of a confusing load error.
    static inline bool ready_ = false;
};

TEST_F(TlsContext, LoadsCertificateFilesByTable) {
    struct load_case {
        const char* name;
        std::string cer;
        std::string key;
        int32_t result;
        bool enabled;
        std::string printed;
    };
    // An expired certificate still counts as a success: the result is 0 and the server is enabled,
    // with the expiry only printed. The failing rows print nothing through stdout or stderr.
    const load_case cases[] = {
        {"certificate and key in one file", "valid.pem", "valid.pem", 0, true, ""},
        {"certificate and key in two files", "a.crt", "a.key", 0, true, ""},
        {"key of another certificate", "mismatch.pem", "mismatch.pem", -1, false, ""},
        {"key file holds no key", "a.crt", "a.crt", -1, false, ""},
        {"no such file", "missing.pem", "missing.pem", -1, false, ""},
        {"expired a day ago", "expired_1.pem", "expired_1.pem", 0, true, "certificate expired 1 days ago\n\n"},
        {"expired within the day", "expired_0.pem", "expired_0.pem", 0, true, "certificate expired 0 days ago\n\n"},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarted for each row, so that a certificate loaded by one row cannot make the next one
        // look enabled.
        tls_teardown();
        tls_server_startup();
        std::string printed;
        EXPECT_EQ(load(path16(c.cer), path16(c.key), &printed), c.result);
        EXPECT_EQ(tls_server_enabled(), c.enabled);
        EXPECT_EQ(printed, c.printed);
    }
}

TEST_F(TlsContext, NullPathKeepsTheStoredOne) {
    std::string printed;
    ASSERT_EQ(load(path16("valid.pem"), path16("valid.pem"), &printed), 0);
    // Drops the loaded certificate but not the paths in g_tls_ctx. The load with two nulls below
    // can therefore succeed only by using the stored ones.
    tls_teardown();
    tls_server_startup();
    EXPECT_EQ(load_cer(nullptr, nullptr), 0);
    EXPECT_TRUE(tls_server_enabled());
    EXPECT_EQ(std::string(g_tls_ctx.tls_cer_utf8), (dir_->path() / "valid.pem").string());
}

TEST_F(TlsContext, NonAsciiPathReachesTheFile) {
    // "ü😀.pem": a two-byte and a four-byte UTF-8 form in the file name.
    const std::string utf8_name = "\xC3\xBC\xF0\x9F\x98\x80.pem";
    fs::copy_file(dir_->path() / "valid.pem", dir_->path() / utf8_name, fs::copy_options::overwrite_existing);
    // In UTF-16 the ü is one unit, but U+1F600 is the surrogate pair D83D DE00. The conversion has
    // to join both units into the four bytes F0 9F 98 80, or the file is not found.
    std::u16string p = to_u16(dir_->path().string()) + u"/\u00fc\U0001F600.pem";
    std::string printed;
    EXPECT_EQ(load(p, p, &printed), 0);
    EXPECT_TRUE(tls_server_enabled());
    EXPECT_EQ(std::string(g_tls_ctx.tls_cer_utf8), (dir_->path() / utf8_name).string());
}

TEST_F(TlsContext, PathLengthLimits) {
    const std::u16string longest(65535, u'a');
    const std::u16string too_long(65536, u'a');
    std::string printed;

    // The longest path is stored and converted; the file does not exist.
    EXPECT_EQ(load(longest, longest, &printed), -1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(std::u16string(g_tls_ctx.tls_cer), longest);
    // Each 'a' takes one byte in UTF-8, so 65535 units become 65535 bytes and just fit.
    EXPECT_EQ(std::string(g_tls_ctx.tls_key_utf8).size(), 65535u);

    EXPECT_EQ(load(too_long, path16("valid.pem"), &printed), -1);
    EXPECT_EQ(printed, "g_tls_t::load_cer()  tls_cer too long  65536/65535\n");
    // The refused path leaves an empty string behind, not the longest path stored by the previous
    // call.
    EXPECT_EQ(g_tls_ctx.tls_cer[0], 0);
    EXPECT_FALSE(tls_server_enabled());

    // The certificate path is valid here, so the failure and its message come from the key path
    // alone.
    EXPECT_EQ(load(path16("valid.pem"), too_long, &printed), -1);
    EXPECT_EQ(printed, "g_tls_t::load_cer()  tls_key too long  65536/65535\n");
    EXPECT_EQ(g_tls_ctx.tls_key[0], 0);

    // Short enough in UTF-16, too long in UTF-8: refused without a message.
    const std::u16string wide(40000, u'\u00e9');
    // 40000 units pass the UTF-16 limit of 65535, but é takes two bytes, which makes 80000 in
    // UTF-8.
    EXPECT_EQ(load(wide, wide, &printed), -1);
    EXPECT_EQ(printed, "");

    // An empty path fails silently at the conversion.
    EXPECT_EQ(load(u"", u"", &printed), -1);
    EXPECT_EQ(printed, "");
}

TEST_F(TlsContext, WithoutContextPathsAreStoredButNothingLoads) {
    // Undoes the startup done by SetUp, leaving no context to load into.
    tls_teardown();
    EXPECT_EQ(tls_server_ctx(), nullptr);
    std::string printed;
    EXPECT_EQ(load(path16("valid.pem"), path16("valid.pem"), &printed), -1);
    EXPECT_FALSE(tls_server_enabled());
    EXPECT_EQ(std::u16string(g_tls_ctx.tls_cer), path16("valid.pem"));
}

TEST_F(TlsContext, SettingsTakeEffectAndTeardownClears) {
    EXPECT_EQ(setup_ctx(), 0u);
    SSL_CTX* ctx = tls_server_ctx();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    // 0 means that no upper limit is set, so the highest version the library supports is allowed.
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), 0);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx), 2);
    EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);

    // TLS 1.3: the mandatory TLS_AES_128_GCM_SHA256 last, after the two
    // preferred suites. The TLS 1.2 list keeps no AES-128 and no Camellia
    // suite.
    SSL* probe = SSL_new(ctx);
    ASSERT_NE(probe, nullptr);
    // The list belongs to the probe session, so it is not freed here and must not be used after
    // SSL_free.
    STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(probe);
    std::vector<std::string> tls13;
    bool chacha = false;
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        std::string name = SSL_CIPHER_get_name(c);
        // rfind with position 0 is a prefix test. Skipping these names also keeps
        // TLS_CHACHA20_POLY1305_SHA256 from setting chacha, which must be earned by a TLS 1.2
        // suite.
        if (name.rfind("TLS_", 0) == 0) {  // the TLS 1.3 suites
            tls13.push_back(name);
            continue;
        }
        EXPECT_EQ(name.find("AES128"), std::string::npos) << name;
        EXPECT_EQ(name.find("CAMELLIA"), std::string::npos) << name;
        chacha = chacha || name.find("CHACHA20") != std::string::npos;
    }
    EXPECT_TRUE(chacha);
    // Compares order as well as content, since the server's preference follows the list.
    EXPECT_EQ(tls13, (std::vector<std::string>{"TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_256_GCM_SHA384",
                                               "TLS_AES_128_GCM_SHA256"}));
    SSL_free(probe);

    std::string printed;
    // A certificate is loaded first so that the disabled state checked below is the work of the
    // teardown.
    ASSERT_EQ(load(path16("valid.pem"), path16("valid.pem"), &printed), 0);
    tls_teardown();
    EXPECT_FALSE(tls_server_enabled());
    EXPECT_EQ(tls_server_ctx(), nullptr);
    // The result is 0 here too, although tls_server_ctx() was null just before; it does not tell
    // whether a context existed.
    EXPECT_EQ(setup_ctx(), 0u);
}

// The reload: a good file replaces the context, a broken one leaves it, and
// sessions made on other threads meanwhile never meet a freed context.
TEST_F(TlsContext, ReloadSwapsTheContextUnderSessionsBeingMade) {
    ASSERT_TRUE(make_bundle(dir_->path(), "live.pem", "a", "a"));
    std::string printed;
    ASSERT_EQ(load(path16("live.pem"), path16("live.pem"), &printed), 0);
    // SSL_CTX_get0_certificate hands out no reference, and the reloads below replace the context.
    // The copy keeps a's certificate for the comparison at the end and has to be freed here.
    X509* first = X509_dup(SSL_CTX_get0_certificate(tls_server_ctx()));

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> made{0};
    std::vector<std::thread> makers;
    for (int t = 0; t < 2; ++t) {
        // The lambda captures locals by reference, so the threads must be joined before the test
        // returns.
        makers.emplace_back([&] {
            while (!stop.load()) {
                SSL* s = tls_new_session();
                if (s != nullptr) {
                    // The session's own reference keeps its context alive.
                    EXPECT_NE(SSL_get_certificate(s), nullptr);
                    SSL_free(s);
                    made.fetch_add(1);
                }
            }
        });
    }
    // Starts only after load() has finished its own capture, because googletest allows one capture
    // of a stream at a time.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(make_bundle(dir_->path(), "live.pem", "b", "b"));
    int32_t good = 0;
    for (int i = 0; i < 20; ++i)
        good += tls_reload() == 0 ? 1 : 0;
    ASSERT_TRUE(make_bundle(dir_->path(), "live.pem", "a", "b"));  // a key of another certificate
    const int32_t broken = tls_reload();
    ASSERT_TRUE(write_all(dir_->path() / "live.pem", "not a certificate\n"));
    const int32_t garbage = tls_reload();
    // Both makers keep running through the good, mismatched and garbage reloads, and are stopped
    // and joined before the results are checked.
    stop = true;
    for (std::thread& t : makers)
        t.join();
    printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(good, 20);
    EXPECT_EQ(broken, -1);
    EXPECT_EQ(garbage, -1);
    // With no session made, the reloads would not have been tested against concurrent use at all.
    EXPECT_GT(made.load(), 0u);
    EXPECT_TRUE(tls_server_enabled());
    X509* now = SSL_CTX_get0_certificate(tls_server_ctx());
    ASSERT_NE(now, nullptr);
    // The mismatched file carried a's certificate, so taking it over would have made the two equal
    // again.
    EXPECT_NE(X509_cmp(first, now), 0);  // b's certificate stayed after the broken files
    X509_free(first);
    EXPECT_NE(printed.find(":: tls reload  certificate loaded, expires "), std::string::npos) << printed;
    EXPECT_NE(printed.find("; the current certificate stays in use\n"), std::string::npos) << printed;

    tls_teardown();
    EXPECT_EQ(tls_reload(), -1);  // nothing comes back after the teardown
    EXPECT_EQ(tls_server_ctx(), nullptr);
}

TEST_F(TlsContext, ClientCaFileMustHoldACertificate) {
    std::string printed;
    ASSERT_EQ(load(path16("valid.pem"), path16("valid.pem"), &printed), 0);
    testing::internal::CaptureStdout();
    const int32_t missing = tls_set_client_ca((dir_->path() / "missing.pem").string().c_str());
    // A readable PEM file that holds a key but no certificate, unlike the missing file above.
    const int32_t key_only = tls_set_client_ca((dir_->path() / "a.key").string().c_str());
    const int32_t good = tls_set_client_ca((dir_->path() / "a.crt").string().c_str());
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(missing, -1);
    EXPECT_EQ(key_only, -1);
    EXPECT_EQ(good, 0);
    EXPECT_NE(printed.find("missing.pem cannot be used: "), std::string::npos) << printed;
    // With both flags set, a handshake fails if the client sends no certificate; SSL_VERIFY_PEER
    // alone would let it through.
    EXPECT_EQ(SSL_CTX_get_verify_mode(tls_server_ctx()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    // Later reloads ask for no client certificate.
    EXPECT_EQ(tls_set_client_ca(""), 0);
}

}  // namespace
