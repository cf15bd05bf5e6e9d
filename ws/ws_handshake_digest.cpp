// The two digests of the upgrade answers, through the connection's G_CRYPT.
#include <cstring>

#include "ws/ws_base64.h"
#include "ws/ws_handshake.h"

namespace {

constexpr char ACCEPT_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint32_t SHA1_SIZE = 20;
constexpr uint32_t MD5_SIZE = 16;
constexpr uint32_t CHALLENGE_SIZE = 16;

}  // namespace

// A failure leaves `crypt` as it stands; its next init or the record's end
// resets it.
uint32_t accept_key(char* out, G_CRYPT& crypt, const char* key, uint32_t key_length) {
    crypt.init(CALG_SHA1);
    if (!crypt.ready)
        return 0;
    if (crypt_hash_data(crypt, 0, reinterpret_cast<const uint8_t*>(key), key_length) != 0)
        return 0;
    if (!crypt.ready)
        return 0;
    if (crypt_hash_data(crypt, 0, reinterpret_cast<const uint8_t*>(ACCEPT_GUID), sizeof(ACCEPT_GUID) - 1) != 0)
        return 0;
    if (crypt.finish() != 0)
        return 0;
    // A provider that could not say its digest size would make the value
    // longer than the field.
    if (crypt.txt_lengths != SHA1_SIZE)
        return 0;
    const uint32_t len = base64_encode(out, static_cast<int32_t>(crypt.txt_lengths), crypt.txt_hashes[0]);
    crypt.reset();
    return len;
}

int32_t challenge_md5(G_CRYPT& crypt, const uint8_t* challenge, uint8_t* out) {
    crypt.init(CALG_MD5);
    if (!crypt.ready)
        return -1;
    if (crypt_hash_data(crypt, 0, challenge, CHALLENGE_SIZE) != 0)
        return -1;
    if (crypt.finish() != 0)
        return -1;
    if (crypt.txt_lengths != MD5_SIZE)
        return -1;
    std::memcpy(out, crypt.txt_hashes[0], MD5_SIZE);
    out[MD5_SIZE] = 0;
    crypt.reset();
    return 0;
}
