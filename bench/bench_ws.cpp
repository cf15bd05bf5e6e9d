#include "bench/bench_ws.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>

namespace bench {

namespace {
std::string base64(const unsigned char* p, size_t n)
{
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
    out.resize(size_t(len));
    return out;
}

std::string header_value(const std::string& head, const char* name)
{
    // Case-insensitive search for "\r\nName:" so a value is taken only from a
    // header line of that name.
    std::string lower = head;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string needle = std::string("\r\n") + name + ":";
    for (auto& c : needle) c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(needle);
    if (at == std::string::npos) return {};
    size_t v = at + needle.size();
    while (v < head.size() && (head[v] == ' ' || head[v] == '\t')) ++v;
    size_t end = head.find("\r\n", v);
    if (end == std::string::npos) end = head.size();
    while (end > v && (head[end - 1] == ' ' || head[end - 1] == '\t')) --end;
    return head.substr(v, end - v);
}
} // namespace

std::string ws_request(const std::string& host, uint16_t port, std::string& key)
{
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1)
        for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(i * 37 + 11);
    key = base64(raw, sizeof raw);
    return "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::string ws_accept_for(const std::string& key)
{
    std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return base64(d, sizeof d);
}

std::string ws_check_response(const std::string& head, const std::string& key)
{
    if (head.compare(0, 9, "HTTP/1.1 ") != 0 || head.compare(9, 3, "101") != 0)
        return "no 101 answer: " + head.substr(0, head.find("\r\n"));
    std::string accept = header_value(head, "Sec-WebSocket-Accept");
    if (accept != ws_accept_for(key)) return "wrong Sec-WebSocket-Accept '" + accept + "'";
    return {};
}

void ws_mask(uint8_t* p, size_t len, uint32_t mask_key)
{
    const uint64_t k8 = uint64_t(mask_key) | (uint64_t(mask_key) << 32);
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= k8;
        std::memcpy(p + i, &w, 8);
    }
    for (; i < len; ++i) p[i] ^= uint8_t(mask_key >> (8 * (i & 3)));
}

size_t ws_put_frame(uint8_t* out, const uint8_t* payload, size_t len, uint32_t mask_key, uint8_t opcode)
{
    size_t h = 0;
    out[h++] = uint8_t(0x80 | opcode);
    if (len < 126) {
        out[h++] = uint8_t(0x80 | len);
    } else if (len < 65536) {
        out[h++] = 0x80 | 126;
        out[h++] = uint8_t(len >> 8);
        out[h++] = uint8_t(len);
    } else {
        out[h++] = 0x80 | 127;
        for (int b = 7; b >= 0; --b) out[h++] = uint8_t(uint64_t(len) >> (8 * b));
    }
    std::memcpy(out + h, &mask_key, 4); // key byte 0 is the low byte of mask_key
    h += 4;
    std::memcpy(out + h, payload, len);
    ws_mask(out + h, len, mask_key);
    return h + len;
}

bool ws_parse_header(const uint8_t* p, size_t avail, WsHeader& h)
{
    if (avail < 2) return false;
    h.fin = (p[0] & 0x80) != 0;
    h.opcode = p[0] & 0x0F;
    h.masked = (p[1] & 0x80) != 0;
    uint64_t code = p[1] & 0x7F;
    size_t need = 2;
    if (code == 126) {
        need = 4;
        if (avail < need) return false;
        h.payload_len = (uint64_t(p[2]) << 8) | p[3];
    } else if (code == 127) {
        need = 10;
        if (avail < need) return false;
        h.payload_len = 0;
        for (int b = 0; b < 8; ++b) h.payload_len = (h.payload_len << 8) | p[2 + b];
    } else {
        h.payload_len = code;
    }
    if (h.masked) {
        if (avail < need + 4) return false;
        std::memcpy(&h.mask_key, p + need, 4);
        need += 4;
    }
    h.header_len = need;
    return true;
}

} // namespace bench
