// The one server TLS context of the process, its certificate and key.
//
// Start-up and teardown run on the main thread: the first before any slot
// thread exists, the second after they have ended. In between, a reload
// may put a new context in place of the current one: sessions are made
// through tls_new_session, which takes the context under the same guard as
// the swap, and every session holds its own reference to the context it
// was made from, so sessions already open keep theirs.
#pragma once

#include <atomic>
#include <cstdint>

struct ssl_ctx_st;

// Longest path, in UTF-16 units with its terminator, and the size of its
// UTF-8 form in bytes.
constexpr uint32_t TLS_PATH_UNITS = 65536;
constexpr uint32_t TLS_PATH_UTF8 = 65536;

struct g_tls_context {
    std::atomic<ssl_ctx_st*> ctx_server{nullptr};
    // Nothing creates a client context; setup and teardown handle one if set.
    std::atomic<ssl_ctx_st*> ctx_client{nullptr};
    // 1 once a certificate and a matching key are loaded: TLS is offered.
    std::atomic<uint8_t> server_enabled{0};
    // Nothing sets it: client-mode connections are plain.
    std::atomic<uint8_t> client_enabled{0};
    char16_t tls_cer[TLS_PATH_UNITS];  // certificate chain file, NUL-terminated
    char16_t tls_key[TLS_PATH_UNITS];  // private key file, NUL-terminated
    char tls_cer_utf8[TLS_PATH_UTF8];  // the forms handed to OpenSSL
    char tls_key_utf8[TLS_PATH_UTF8];

    // All four paths start as the build's placeholder name.
    g_tls_context();
};

// Process-wide: about 384 KiB of paths, never on a thread's stack.
extern g_tls_context g_tls_ctx;

// Prints the version text of the OpenSSL the program was built with.
void print_tls_version_line();

// Creates the server context and applies setup_ctx() to it; prints
// "cannot create server SSL context" when it cannot be created and goes on
// without one. Does nothing while TLS is already offered.
void tls_server_startup();

// Protocol floor TLS 1.2 (no ceiling), the cipher list and TLS 1.3 suites of
// the built-in cipher profile, server preference and security level 2 on
// each context that exists. Returns a mask of the settings that did not take
// effect: 1/2/4 floor/list/suites of the server context, 0x10/0x20/0x40 of
// the client context; 0 when all did.
uint32_t setup_ctx();

// Sets the certificate chain and key paths (a null path keeps the current
// one) and loads both into the server context. Returns 0, with TLS offered,
// when a certificate and a matching key were loaded (an expired certificate
// is only reported); -1 otherwise. Main thread only, before the slots run.
int32_t load_cer(const char16_t* cer, const char16_t* key);

// Stops offering TLS and frees the contexts. Sessions still alive keep their
// own reference to the context.
void tls_teardown();

// When the server certificate in use expires, Unix time; 0 while none is
// loaded. Any thread.
int64_t tls_certificate_expiry_s();

// True while a certificate and matching key are loaded.
bool tls_server_enabled();

// The server context, or null. Main thread, before the slots run or after
// they have ended; slot threads use tls_new_session.
ssl_ctx_st* tls_server_ctx();

struct ssl_st;
// A new server session from the current context, or null (no context, or
// OpenSSL could not make one). The session holds its own reference to the
// context. Safe against a reload on another thread.
ssl_st* tls_new_session();

// Asks every TLS peer for a certificate that chains to one of the CA
// certificates in the PEM file `path` (kept for reloads; empty: later
// reloads ask for none). Returns 0, or -1 after printing why the file
// cannot be used. Main thread, at start-up.
int32_t tls_set_client_ca(const char* path);

// Reads the certificate chain and key (and the client CA file, when one is
// set) again into a new context and, when all of it loads, puts it in place
// for every later handshake and prints the new certificate's expiry; else
// keeps the current one and prints why. 0 or -1. Any thread.
int32_t tls_reload();
