// The hub's TLS server set up for a test: a fresh server context serving the
// certificate and key of one PEM file, and an OpenSSL client for the far end
// of a socket pair.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/tls_test_files.h"
#include "tls/tls_context.h"

namespace tls_test {

// Starts the hub's TLS server afresh and loads `pem` (certificate and key in
// one file). True when it serves it.
inline bool serve_pem(const fs::path& pem) {
    tls_teardown();
    tls_server_startup();
    const std::u16string p = to_u16(pem.string());
    return load_cer(p.c_str(), p.c_str()) == 0;
}

// Makes <dir>/server.pem and serves it: the set-up of every test that needs
// the hub to take TLS peers.
inline bool serve_new_server_pem(const fs::path& dir) {
    return make_server_pem(dir, "server.pem") && serve_pem(dir / "server.pem");
}

// An OpenSSL client on its end of a socket pair, certificate checks off.
// `version` pins the protocol version (0: whatever both ends take). The
// caller bounds its waits with the socket's time-outs.
struct test_client {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;

    explicit test_client(int socket, int version = 0) : fd(socket) {
        ctx = SSL_CTX_new(TLS_client_method());
        if (version != 0) {
            SSL_CTX_set_min_proto_version(ctx, version);
            SSL_CTX_set_max_proto_version(ctx, version);
        }
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
    }
    ~test_client() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    test_client(const test_client&) = delete;
    test_client& operator=(const test_client&) = delete;

    bool connect() { return SSL_connect(ssl) == 1; }

    bool write_all(const void* data, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        while (n > 0) {
            int w = SSL_write(ssl, p, static_cast<int>(n));
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    // Reads exactly n bytes; a receive time-out ends a stuck wait.
    bool read_exact(void* data, size_t n) {
        uint8_t* p = static_cast<uint8_t*>(data);
        while (n > 0) {
            int r = SSL_read(ssl, p, static_cast<int>(n));
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
};

}  // namespace tls_test
