/*
 * Runs a TLS client session over a socket the caller has connected. bridge_tls_open does the
 * handshake and returns the session; the read and write calls turn OpenSSL's results into a byte
 * count, BRIDGE_TLS_AGAIN or -1, and bridge_tls_free ends it. Reads and writes that fail empty
 * OpenSSL's error queue, since SSL_get_error also looks there and an old entry would spoil a later
 * verdict.
 */
#include "bridge/bridge_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

struct bridge_tls {
    SSL* ssl = nullptr;
};

namespace {

// Takes the oldest queued error and drops the rest. The queue can be empty, as after a plain
// socket failure; the text is then "failed".
std::string last_openssl_error(const char* step) {
    char text[256];
    const unsigned long e = ERR_get_error();
    ERR_error_string_n(e, text, sizeof(text));
    ERR_clear_error();
    return std::string(step) + ": " + (e ? text : "failed");
}

}  // namespace

bridge_tls* bridge_tls_open(sock_t s, const std::string& host, bool verify, const std::string& cafile,
                            std::string& why) {
    // A fresh context per connection: connections are rare (one, plus
    // reconnects) and nothing is shared between threads.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        why = last_openssl_error("SSL_CTX_new");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // While the socket blocks (the handshake and the upgrade) a write is
    // never left half done. Once it does not, a write takes what the socket
    // takes, and its rest may be offered again from a moved buffer.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (verify) {
        // A cafile replaces the system's certificates rather than adding to them, as the new
        // context starts with an empty store.
        const int loaded = cafile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                          : SSL_CTX_load_verify_locations(ctx, cafile.c_str(), nullptr);
        if (loaded != 1) {
            why = last_openssl_error(cafile.empty() ? "loading the system's certificates" : "loading --cafile");
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the session holds its own reference
    if (!ssl) {
        why = last_openssl_error("SSL_new");
        return nullptr;
    }
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // SSL_VERIFY_PEER alone checks the chain; the name is set here so that a certificate issued to
    // another host is refused.
    if (verify)
        SSL_set1_host(ssl, host.c_str());
    // The session borrows the socket: SSL_free does not close it.
    SSL_set_fd(ssl, s);
    if (SSL_connect(ssl) != 1) {
        const long v = SSL_get_verify_result(ssl);
        why = v != X509_V_OK ? std::string("certificate refused: ") + X509_verify_cert_error_string(v)
                             : last_openssl_error("TLS handshake");
        SSL_free(ssl);
        return nullptr;
    }
    return new bridge_tls{ssl};
}

int32_t bridge_tls_read(bridge_tls* t, void* buf, int32_t len) {
    const int n = SSL_read(t->ssl, buf, len);
    if (n > 0)
        return n;
    const int e = SSL_get_error(t->ssl, n);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return BRIDGE_TLS_AGAIN;
    // Zero only after the peer's closing alert; a connection that just ends counts as failed.
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

int32_t bridge_tls_write(bridge_tls* t, const void* buf, int32_t len) {
    const int n = SSL_write(t->ssl, buf, len);
    if (n != len) {
        ERR_clear_error();
        return -1;
    }
    return n;
}

// After BRIDGE_TLS_AGAIN OpenSSL may hold a record already built from these bytes, so the next
// write must start with the same ones.
int32_t bridge_tls_write_now(bridge_tls* t, const void* buf, int32_t len) {
    const int n = SSL_write(t->ssl, buf, len);
    if (n > 0)
        return n;
    const int e = SSL_get_error(t->ssl, n);
    ERR_clear_error();
    return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? BRIDGE_TLS_AGAIN : -1;
}

// Waiting on the socket does not show these bytes: a 100-byte record read with a `len` of 40
// leaves 60 here.
bool bridge_tls_pending(bridge_tls* t) {
    return SSL_pending(t->ssl) > 0;
}

void bridge_tls_free(bridge_tls* t) {
    if (!t)
        return;
    SSL_free(t->ssl);
    delete t;
}

const char* bridge_tls_version() {
    return OpenSSL_version(OPENSSL_VERSION);
}
