#include "tls/tls_context.h"

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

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

    if (SSL_CTX_use_certificate_chain_file(ctx, g_tls_ctx.tls_cer_utf8) <= 0) {
        if (tls_diagnostics)
            std::printf("invalid or missing certificate file\n%s\n\n", g_tls_ctx.tls_cer_utf8);
        return refuse();
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, g_tls_ctx.tls_key_utf8, SSL_FILETYPE_PEM) <= 0) {
        if (tls_diagnostics)
            std::printf("invalid or missing key file\n%s\n\n", g_tls_ctx.tls_key_utf8);
        return refuse();
    }
    if (SSL_CTX_check_private_key(ctx) == 0) {
        if (tls_diagnostics)
            std::fprintf(stderr, "Private key does not match the public certificate\n");
        return refuse();
    }
    g_tls_ctx.server_enabled.store(1);
    report_expiry(ctx);
    ERR_clear_error();
    return 0;
}

void tls_teardown() {
    g_tls_ctx.server_enabled.store(0);
    g_tls_ctx.client_enabled.store(0);
    SSL_CTX* s = g_tls_ctx.ctx_server.exchange(nullptr);
    SSL_CTX* c = g_tls_ctx.ctx_client.exchange(nullptr);
    if (s != nullptr)
        SSL_CTX_free(s);
    if (c != nullptr)
        SSL_CTX_free(c);
}

bool tls_server_enabled() {
    return g_tls_ctx.server_enabled.load() != 0;
}

ssl_ctx_st* tls_server_ctx() {
    return g_tls_ctx.ctx_server.load();
}
