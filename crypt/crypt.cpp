// G_CRYPT over the hash provider: one digest area aligned to 256 bytes, the
// digest pointers and handles in one block, everything released and wiped
// by reset().
#include "crypt/crypt.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/console_error.h"

namespace {

constexpr std::align_val_t DIGEST_ALIGN{256};
// Used when the size query fails; more than the 20 bytes of SHA-1 or the 16 of MD5, so finish
// still has room.
constexpr uint32_t DIGEST_SIZE_UNKNOWN = 256;

uint32_t last_system_error() {
    return static_cast<uint32_t>(errno);
}

}  // namespace

// Starts from reset, so a used object can be built again. ready is set only after the provider,
// the pointer block, the hash contexts and the digest area are all there; a failure at the
// contexts or the area gives everything back through reset.
uint32_t G_CRYPT::init(uint32_t alg) {
    reset();
    count = 1;
    alg_id = alg;

    if (!hash_acquire_context(&h_prov)) {
        const uint32_t code = hash_last_error();
        h_prov = 0;
        return print_error(code, "CryptAcquireContext(&h_prov, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)");
    }

    all_length = count * static_cast<uint32_t>(sizeof(uint8_t*) + sizeof(hash_handle_t));
    // Cleared so that the code reported below is not left over from an earlier call.
    errno = 0;
    txt_hashes = static_cast<uint8_t**>(std::malloc(all_length));
    if (txt_hashes == nullptr) {
        // The provider stays held until the next reset.
        return print_error(last_system_error(), "G_CRYPT::init(){ txt_hashes = malloc(all_length); }");
    }
    // Zero means not made yet: reset relies on it to skip handles and a digest area that a failed
    // init never reached.
    std::memset(txt_hashes, 0, all_length);
    ctx = reinterpret_cast<hash_handle_t*>(txt_hashes + count);

    for (uint32_t i = 0; i < count; ++i) {
        if (!hash_create(h_prov, alg_id, &ctx[i])) {
            const uint32_t code = hash_last_error();
            print_error(code, "CryptCreateHash(h_prov, CALG_SHA1, 0, 0, &ctx[i])");
            // Each handle is set to 0 once destroyed, so that reset does not destroy it again.
            for (uint32_t k = i; k-- > 0;) {
                hash_destroy(ctx[k]);
                ctx[k] = 0;
            }
            reset();
            return code;
        }
    }

    uint32_t size_length = sizeof(txt_lengths);
    if (!hash_get_param(ctx[0], HP_HASHSIZE, reinterpret_cast<uint8_t*>(&txt_lengths), &size_length))
        txt_lengths = DIGEST_SIZE_UNKNOWN;

    // For SHA-1 this is 20, and the area below becomes (20 + 255) & ~255 = 256 bytes.
    values_length = txt_lengths * count;
    errno = 0;
    // Rounded up so the area is whole 256-byte blocks; values_length stays exact.
    const size_t area = (static_cast<size_t>(values_length) + 255) & ~static_cast<size_t>(255);
    txt_hashes[0] = static_cast<uint8_t*>(::operator new(area, DIGEST_ALIGN, std::nothrow));
    if (txt_hashes[0] == nullptr) {
        const uint32_t code = print_error(last_system_error(), "G_CRYPT::init(){ txt_values = malloc(); }");
        reset();
        return code;
    }
    std::memset(txt_hashes[0], 0, values_length);
    for (uint32_t i = 1; i < count; ++i)
        txt_hashes[i] = txt_hashes[i - 1] + txt_lengths;

    ready = 1;
    return 0;
}

// Asks every context even after one fails and keeps the first code; `failed` is separate so that a
// first code of 0 still counts. The provider then refuses more data for a finished context, while
// another finish gives the same digest.
uint32_t G_CRYPT::finish() {
    uint32_t length = txt_lengths;
    uint32_t kept = 0;
    bool failed = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (hash_get_param(ctx[i], HP_HASHVAL, txt_hashes[i], &length))
            continue;
        if (!failed) {
            failed = true;
            kept = hash_last_error();
            print_error(kept, "CryptGetHashParam(ctx[i], HP_HASHVAL, txt_hashes[i], &txt_lengths[i], 0)");
        }
    }
    return kept;
}

// Works on a new, partly built or complete object. The handles lie inside the txt_hashes block, so
// they are destroyed before it is freed; count and the lengths are zeroed last because the loop
// and the wipes need them.
void G_CRYPT::reset() {
    ready = 0;
    if (ctx != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            if (ctx[i] != 0)
                hash_destroy(ctx[i]);
        }
    }
    if (txt_hashes != nullptr) {
        if (txt_hashes[0] != nullptr) {
            // OPENSSL_cleanse, because a memset just before the memory is freed may be optimised
            // away.
            OPENSSL_cleanse(txt_hashes[0], values_length);
            ::operator delete(txt_hashes[0], DIGEST_ALIGN);
        }
        OPENSSL_cleanse(txt_hashes, all_length);
        std::free(txt_hashes);
    }
    if (h_prov != 0)
        hash_release_context(h_prov);

    all_length = 0;
    values_length = 0;
    ctx = nullptr;
    h_prov = 0;
    ready = 0;
    alg_id = CALG_SHA1;
    txt_hashes = nullptr;
    txt_lengths = 0;
    count = 0;
}

uint32_t crypt_hash_data(G_CRYPT& crypt, uint32_t index, const uint8_t* data, uint32_t length) {
    if (crypt.ctx != nullptr && index < crypt.count && hash_data(crypt.ctx[index], data, length))
        return 0;
    // An index of 1 with a count of 1 never reaches the provider, whose last error would be an old
    // one, so EINVAL is reported instead.
    const uint32_t code = (crypt.ctx != nullptr && index < crypt.count) ? hash_last_error() : EINVAL;
    return print_error(code, "CryptHashData(ctx[index], data, length, 0)");
}
