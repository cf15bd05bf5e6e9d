// The hash provider: the digest calls G_CRYPT is written against, in the
// shape of a cryptographic service provider, over OpenSSL's EVP digests.
// Each call returns true on success; on failure the code is left for
// hash_last_error().
#pragma once

#include <cstddef>
#include <cstdint>

using prov_handle_t = uintptr_t;
using hash_handle_t = uintptr_t;

constexpr uint32_t CALG_MD5 = 0x8003;
constexpr uint32_t CALG_SHA1 = 0x8004;
constexpr uint32_t HP_HASHVAL = 0x0002;
constexpr uint32_t HP_HASHSIZE = 0x0004;

bool hash_acquire_context(prov_handle_t* prov);
bool hash_create(prov_handle_t prov, uint32_t alg_id, hash_handle_t* out);
bool hash_data(hash_handle_t h, const uint8_t* data, uint32_t length);
bool hash_get_param(hash_handle_t h, uint32_t param, uint8_t* out, uint32_t* length);
bool hash_destroy(hash_handle_t h);
bool hash_release_context(prov_handle_t prov);
uint32_t hash_last_error();

// Test hook: the next call of kind `call` on this thread fails with `code`
// (left for hash_last_error()). One shot; hash_call::none disarms it.
enum class hash_call : uint8_t { none, acquire, create, data, get_size, get_value };
void hash_fail_next(hash_call call, uint32_t code);
