#include "tls/tls_context.h"

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "tls/tls_utf16.h"

namespace {

// Built-in switches, fixed when the program is built.
constexpr bool tls_diagnostics = false;  // say why a certificate or key was refused
constexpr uint32_t cipher_profile = 0;   // row of cipher_table

// Profile 0 offers TLS_AES_128_GCM_SHA256 last: every TLS 1.3 client may
// insist on it (RFC 8446, 9.1), and with the server's order preferred a
// client offering the others still gets what it got before.
struct cipher_row {
    const char* list;    // TLS 1.2 and below
    const char* suites;  // TLS 1.3
};

constexpr cipher_row cipher_table[] = {
    {"CHACHA20:ECDHE+AESGCM:ECDHE+SHA384:ECDHE+SHA1:!CAMELLIA:!AES128",
     "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"},
    {"CHACHA20:ECDHE+AESGCM:!CBC:!SHA1:!CAMELLIA:!AES128", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"},
};

constexpr char16_t placeholder_path[] = u"larkspire.pem";

// Applies the profile to one context; returns the failure bits 1/2/4.
uint32_t setup_one(SSL_CTX* ctx) {
    const cipher_row& row = cipher_table[cipher_profile];
    uint32_t failed = 0;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        failed |= 1;
    if (SSL_CTX_set_cipher_list(ctx, row.list) != 1)
        failed |= 2;
    if (SSL_CTX_set_ciphersuites(ctx, row.suites) != 1)
        failed |= 4;
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_security_level(ctx, 2);
    // A refused setting leaves its reason on this thread's error queue,
    // where it would be taken for the failure of a later TLS call.
    ERR_clear_error();
    return failed;
}

// Copies `path` into `dst` (TLS_PATH_UNITS units), or leaves `dst` empty
// and reports a path that does not fit.
void store_path(char16_t* dst, const char16_t* path, const char* name) {
    std::memset(dst, 0, TLS_PATH_UNITS * sizeof(char16_t));
    uint32_t n = 0;
    while (path[n] != 0)
        ++n;
    if (n > TLS_PATH_UNITS - 1) {
        std::printf("g_tls_t::load_cer()  %s too long  %u/%u\n", name, n, TLS_PATH_UNITS - 1);
        return;
    }
    std::memcpy(dst, path, (n + 1) * sizeof(char16_t));
}

// What failed when a context was given the certificate chain and key.
enum class pair_fault { none, certificate, key, mismatch };

// Gives `ctx` the certificate chain and key of the configured files; the
// cause of a failure stays on this thread's error queue.
pair_fault load_pair(SSL_CTX* ctx) {
    if (SSL_CTX_use_certificate_chain_file(ctx, g_tls_ctx.tls_cer_utf8) <= 0)
        return pair_fault::certificate;
    if (SSL_CTX_use_PrivateKey_file(ctx, g_tls_ctx.tls_key_utf8, SSL_FILETYPE_PEM) <= 0)
        return pair_fault::key;
    if (SSL_CTX_check_private_key(ctx) != 1)
        return pair_fault::mismatch;
    return pair_fault::none;
}

// Reports an expired certificate; TLS stays offered with it.
void report_expiry(SSL_CTX* ctx) {
    X509* cert = SSL_CTX_get0_certificate(ctx);
    if (cert == nullptr)
        return;
    const ASN1_TIME* not_after = X509_get0_notAfter(cert);
    if (not_after == nullptr)
        return;
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, not_after) != 1)
        return;
    if (days > 0 || seconds > 0)
        return;
    std::printf("certificate expired %i days ago\n\n", -days);
}

// Guards the swap of ctx_server against a session being made from it, and
// reloads against each other.
std::mutex ctx_guard;
// Set by the teardown: a reload that comes later does nothing.
bool torn_down = false;
// The client CA file, empty when no client certificate is asked.
char client_ca_path[4096];

// The reason of the first error on this thread's queue, or `fallback`;
// the queue is cleared.
const char* queue_reason(const char* fallback) {
    const unsigned long e = ERR_peek_error();
    const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return r != nullptr ? r : fallback;
}

// Asks the peers of `ctx` for a certificate chaining to the CAs in `path`.
// Null, or why the file cannot be used.
const char* apply_client_ca(SSL_CTX* ctx, const char* path) {
    if (SSL_CTX_load_verify_locations(ctx, path, nullptr) != 1)
        return queue_reason("cannot read the CA file");
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(path);
    if (names == nullptr)
        return queue_reason("no CA certificate in the file");
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // A resumed session must come from this server: required once peers
    // are verified.
    static const unsigned char sid_ctx[] = "relayhub";
    SSL_CTX_set_session_id_context(ctx, sid_ctx, sizeof(sid_ctx) - 1);
    ERR_clear_error();
    return nullptr;
}

// Prints when the certificate of `ctx` expires, as a date and in days.
void print_expiry(SSL_CTX* ctx) {
    X509* cert = SSL_CTX_get0_certificate(ctx);
    const ASN1_TIME* not_after = cert ? X509_get0_notAfter(cert) : nullptr;
    int days = 0;
    int seconds = 0;
    if (not_after == nullptr || ASN1_TIME_diff(&days, &seconds, nullptr, not_after) != 1) {
        std::printf(":: tls reload  certificate loaded, expiry unknown\n");
        return;
    }
    char when[64] = "?";
    BIO* b = BIO_new(BIO_s_mem());
    if (b != nullptr) {
        if (ASN1_TIME_print(b, not_after) == 1) {
            const int n = BIO_read(b, when, sizeof(when) - 1);
            when[n > 0 ? n : 0] = 0;
        }
        BIO_free(b);
    }
    std::printf(":: tls reload  certificate loaded, expires %s (in %i days)\n", when, days);
    ERR_clear_error();
}

// When the certificate in use expires, Unix time; 0 without one.
std::atomic<int64_t> certificate_expiry_s{0};

// Notes when the certificate of `ctx` expires (0 when that is unknown).
void note_expiry(SSL_CTX* ctx) {
    X509* cert = SSL_CTX_get0_certificate(ctx);
    const ASN1_TIME* not_after = cert ? X509_get0_notAfter(cert) : nullptr;
    int days = 0;
    int seconds = 0;
    int64_t at = 0;
    if (not_after != nullptr && ASN1_TIME_diff(&days, &seconds, nullptr, not_after) == 1)
        at = static_cast<int64_t>(std::time(nullptr)) + int64_t{days} * 86400 + seconds;
    certificate_expiry_s.store(at);
    ERR_clear_error();
}

// The end of a refused load: nothing of it may stay on the error queue.
int32_t refuse() {
    ERR_clear_error();
    return -1;
}

}  // namespace

g_tls_context g_tls_ctx;

g_tls_context::g_tls_context() {
    std::memcpy(tls_cer, placeholder_path, sizeof(placeholder_path));
    std::memcpy(tls_key, placeholder_path, sizeof(placeholder_path));
    utf16_to_utf8(tls_cer_utf8, TLS_PATH_UTF8, placeholder_path);
    utf16_to_utf8(tls_key_utf8, TLS_PATH_UTF8, placeholder_path);
}

void print_tls_version_line() {
    std::printf("%s\n", OPENSSL_VERSION_TEXT);
}

void tls_server_startup() {
    if (g_tls_ctx.server_enabled.load())
        return;
    {
        std::lock_guard<std::mutex> g(ctx_guard);
        torn_down = false;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        ERR_clear_error();
        std::printf("cannot create server SSL context\n\n");
        return;
    }
    g_tls_ctx.ctx_server.store(ctx);
    setup_ctx();
}

uint32_t setup_ctx() {
    uint32_t failed = 0;
    if (SSL_CTX* s = g_tls_ctx.ctx_server.load())
        failed |= setup_one(s);
    if (SSL_CTX* c = g_tls_ctx.ctx_client.load())
        failed |= setup_one(c) << 4;
    return failed;
}

int32_t load_cer(const char16_t* cer, const char16_t* key) {
    if (cer != nullptr)
        store_path(g_tls_ctx.tls_cer, cer, "tls_cer");
    if (key != nullptr)
        store_path(g_tls_ctx.tls_key, key, "tls_key");

    SSL_CTX* ctx = g_tls_ctx.ctx_server.load();
    if (ctx == nullptr)
        return -1;
    // An empty path converts to nothing and fails here, silently.
    if (utf16_to_utf8(g_tls_ctx.tls_cer_utf8, TLS_PATH_UTF8, g_tls_ctx.tls_cer) == 0)
        return -1;
    if (utf16_to_utf8(g_tls_ctx.tls_key_utf8, TLS_PATH_UTF8, g_tls_ctx.tls_key) == 0)
        return -1;

    const pair_fault fault = load_pair(ctx);
    if (fault != pair_fault::none) {
        if (tls_diagnostics && fault == pair_fault::certificate)
            std::printf("invalid or missing certificate file\n%s\n\n", g_tls_ctx.tls_cer_utf8);
        else if (tls_diagnostics && fault == pair_fault::key)
            std::printf("invalid or missing key file\n%s\n\n", g_tls_ctx.tls_key_utf8);
        else if (tls_diagnostics)
            std::fprintf(stderr, "Private key does not match the public certificate\n");
        return refuse();
    }
    g_tls_ctx.server_enabled.store(1);
    report_expiry(ctx);
    note_expiry(ctx);
    ERR_clear_error();
    return 0;
}

void tls_teardown() {
    std::lock_guard<std::mutex> g(ctx_guard);
    torn_down = true;
    g_tls_ctx.server_enabled.store(0);
    g_tls_ctx.client_enabled.store(0);
    certificate_expiry_s.store(0);
    SSL_CTX* s = g_tls_ctx.ctx_server.exchange(nullptr);
    SSL_CTX* c = g_tls_ctx.ctx_client.exchange(nullptr);
    if (s != nullptr)
        SSL_CTX_free(s);
    if (c != nullptr)
        SSL_CTX_free(c);
}

ssl_st* tls_new_session() {
    std::lock_guard<std::mutex> g(ctx_guard);
    SSL_CTX* ctx = g_tls_ctx.ctx_server.load();
    return ctx != nullptr ? SSL_new(ctx) : nullptr;
}

int32_t tls_set_client_ca(const char* path) {
    std::snprintf(client_ca_path, sizeof(client_ca_path), "%s", path);
    if (client_ca_path[0] == 0)
        return 0;
    SSL_CTX* ctx = g_tls_ctx.ctx_server.load();
    const char* why = ctx == nullptr ? "no server context" : apply_client_ca(ctx, client_ca_path);
    if (why != nullptr) {
        std::printf("!! client CA file %s cannot be used: %s\n", client_ca_path, why);
        return -1;
    }
    return 0;
}

int32_t tls_reload() {
    std::lock_guard<std::mutex> g(ctx_guard);
    if (torn_down)
        return -1;
    const char* why = nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        why = queue_reason("cannot create a context");
    } else {
        setup_one(ctx);
        const pair_fault fault = load_pair(ctx);
        if (fault == pair_fault::certificate)
            why = queue_reason("invalid or missing certificate file");
        else if (fault == pair_fault::key)
            why = queue_reason("invalid or missing key file");
        else if (fault == pair_fault::mismatch)
            why = queue_reason("the key does not match the certificate");
        else if (client_ca_path[0] != 0)
            why = apply_client_ca(ctx, client_ca_path);
    }
    if (why != nullptr) {
        if (ctx != nullptr)
            SSL_CTX_free(ctx);
        std::printf("!! tls reload  %s: %s; the current certificate stays in use\n", g_tls_ctx.tls_cer_utf8, why);
        return -1;
    }
    // Sessions made from the old context keep it alive until they end.
    SSL_CTX* old = g_tls_ctx.ctx_server.exchange(ctx);
    if (old != nullptr)
        SSL_CTX_free(old);
    g_tls_ctx.server_enabled.store(1);
    print_expiry(ctx);
    note_expiry(ctx);
    return 0;
}

int64_t tls_certificate_expiry_s() {
    return certificate_expiry_s.load();
}

bool tls_server_enabled() {
    return g_tls_ctx.server_enabled.load() != 0;
}

ssl_ctx_st* tls_server_ctx() {
    return g_tls_ctx.ctx_server.load();
}
