// Hash provider over OpenSSL's EVP digests.
//
// A provider handle is a small token object (the provider keeps no keys and
// no state); a hash handle owns one EVP digest context. The value query
// finishes the digest once, like the provider it stands in for: later
// queries return the same value and feeding more data fails.
//
// Error codes are errno values, so the console prints the system's text for
// them: EINVAL for a bad handle, algorithm or parameter, ENOMEM when memory
// runs out, EMSGSIZE when the caller's buffer is too small, EIO when the
// digest library itself fails.
#include "crypt/hash_provider.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t PROVIDER_TAG = 0x50524f56;  // "PROV"
constexpr uint32_t HASH_TAG = 0x48415348;      // "HASH"

struct provider_obj {
    uint32_t tag = PROVIDER_TAG;
};

struct hash_obj {
    uint32_t tag = HASH_TAG;
    EVP_MD_CTX* md = nullptr;
    uint32_t size = 0;
    bool finished = false;
    uint8_t value[EVP_MAX_MD_SIZE] = {};
};

thread_local uint32_t last_error = 0;
thread_local hash_call fail_call = hash_call::none;
thread_local uint32_t fail_code = 0;

bool fail(uint32_t code) {
    last_error = code;
    return false;
}

// Consumes a failure armed by hash_fail_next() for `call`.
bool injected(hash_call call) {
    if (fail_call != call)
        return false;
    fail_call = hash_call::none;
    last_error = fail_code;
    return true;
}

hash_obj* as_hash(hash_handle_t h) {
    auto* o = reinterpret_cast<hash_obj*>(h);
    return (o != nullptr && o->tag == HASH_TAG) ? o : nullptr;
}

const EVP_MD* digest_for(uint32_t alg_id) {
    switch (alg_id) {
    case CALG_SHA1:
        return EVP_sha1();
    case CALG_MD5:
        return EVP_md5();
    default:
        return nullptr;
    }
}

}  // namespace

bool hash_acquire_context(prov_handle_t* prov) {
    if (prov == nullptr)
        return fail(EINVAL);
    if (injected(hash_call::acquire))
        return false;
    auto* p = new (std::nothrow) provider_obj;
    if (p == nullptr)
        return fail(ENOMEM);
    *prov = reinterpret_cast<prov_handle_t>(p);
    return true;
}

bool hash_create(prov_handle_t prov, uint32_t alg_id, hash_handle_t* out) {
    auto* p = reinterpret_cast<provider_obj*>(prov);
    if (p == nullptr || p->tag != PROVIDER_TAG || out == nullptr)
        return fail(EINVAL);
    if (injected(hash_call::create))
        return false;
    const EVP_MD* md = digest_for(alg_id);
    if (md == nullptr)
        return fail(EINVAL);
    auto* h = new (std::nothrow) hash_obj;
    if (h == nullptr)
        return fail(ENOMEM);
    h->md = EVP_MD_CTX_new();
    if (h->md == nullptr) {
        delete h;
        return fail(ENOMEM);
    }
    if (EVP_DigestInit_ex(h->md, md, nullptr) != 1) {
        EVP_MD_CTX_free(h->md);
        delete h;
        return fail(EIO);
    }
    h->size = static_cast<uint32_t>(EVP_MD_get_size(md));
    *out = reinterpret_cast<hash_handle_t>(h);
    return true;
}

bool hash_data(hash_handle_t handle, const uint8_t* data, uint32_t length) {
    hash_obj* h = as_hash(handle);
    if (h == nullptr || h->finished || (data == nullptr && length != 0))
        return fail(EINVAL);
    if (injected(hash_call::data))
        return false;
    if (length != 0 && EVP_DigestUpdate(h->md, data, length) != 1)
        return fail(EIO);
    return true;
}

bool hash_get_param(hash_handle_t handle, uint32_t param, uint8_t* out, uint32_t* length) {
    hash_obj* h = as_hash(handle);
    if (h == nullptr || length == nullptr)
        return fail(EINVAL);
    if (param == HP_HASHSIZE) {
        if (injected(hash_call::get_size))
            return false;
        if (out == nullptr || *length < sizeof(uint32_t))
            return fail(EMSGSIZE);
        std::memcpy(out, &h->size, sizeof(uint32_t));
        *length = sizeof(uint32_t);
        return true;
    }
    if (param != HP_HASHVAL)
        return fail(EINVAL);
    if (injected(hash_call::get_value))
        return false;
    if (out == nullptr || *length < h->size)
        return fail(EMSGSIZE);
    if (!h->finished) {
        unsigned int got = 0;
        if (EVP_DigestFinal_ex(h->md, h->value, &got) != 1 || got != h->size)
            return fail(EIO);
        h->finished = true;
    }
    std::memcpy(out, h->value, h->size);
    *length = h->size;
    return true;
}

bool hash_destroy(hash_handle_t handle) {
    hash_obj* h = as_hash(handle);
    if (h == nullptr)
        return fail(EINVAL);
    EVP_MD_CTX_free(h->md);
    OPENSSL_cleanse(h->value, sizeof(h->value));
    h->tag = 0;
    delete h;
    return true;
}

bool hash_release_context(prov_handle_t prov) {
    auto* p = reinterpret_cast<provider_obj*>(prov);
    if (p == nullptr || p->tag != PROVIDER_TAG)
        return fail(EINVAL);
    p->tag = 0;
    delete p;
    return true;
}

uint32_t hash_last_error() {
    return last_error;
}

void hash_fail_next(hash_call call, uint32_t code) {
    fail_call = call;
    fail_code = code;
}
