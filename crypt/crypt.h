// G_CRYPT: message digests (SHA-1, MD5) through the hash provider.
//
// One digest at a time: init(alg), check `ready`, feed ctx[0] with
// crypt_hash_data() in order, finish(), read txt_lengths bytes at
// txt_hashes[0], reset(). Each connection record holds its own G_CRYPT and
// only one thread uses it at a time, so there are no locks.
#pragma once

#include <cstdint>

#include "crypt/hash_provider.h"

struct G_CRYPT {
    uint32_t all_length = 0;       // bytes of the txt_hashes block
    uint32_t values_length = 0;    // bytes of the digest area
    hash_handle_t* ctx = nullptr;  // count hash handles, inside the txt_hashes block
    prov_handle_t h_prov = 0;      // the acquired provider, 0 when none
    uint8_t ready = 0;
    uint32_t alg_id = CALG_SHA1;
    uint8_t** txt_hashes = nullptr;  // count digest pointers, then the handles
    uint32_t txt_lengths = 0;        // digest length in bytes
    uint32_t count = 0;

    // Builds one hash context for `alg`. 0 on success, else the failing
    // step's code (possibly 0 after an allocation failure): judge by `ready`.
    uint32_t init(uint32_t alg);
    // Stores each context's digest at txt_hashes[i]. 0, or the first failure's code.
    uint32_t finish();
    // Releases everything (digests wiped first) and returns to the new state.
    void reset();

    ~G_CRYPT() { reset(); }
};

// Feeds `length` bytes to context `index` of a ready `crypt`. Returns 0 on
// success; on failure prints the error printout with the call text and
// returns the failure's code (the caller gives up only when it is not 0).
uint32_t crypt_hash_data(G_CRYPT& crypt, uint32_t index, const uint8_t* data, uint32_t length);
