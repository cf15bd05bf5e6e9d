// One client connection of the bench: plain or TLS, raw or WebSocket.
// Opened with blocking calls and a time-out, then switched to non-blocking
// for the measured phases, where it is used by one thread only.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class Kind { raw, tls, ws, wss };

const char* kind_name(Kind k);
bool parse_kind(const std::string& s, Kind& k);
inline bool kind_tls(Kind k) {
    return k == Kind::tls || k == Kind::wss;
}
inline bool kind_ws(Kind k) {
    return k == Kind::ws || k == Kind::wss;
}

// Client context shared by all connections; certificates are not verified
// (the hubs under test use a self-signed one).
SSL_CTX* client_tls_context();

class Conn {
public:
    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() { close(); }

    // Connects to host:port, runs the TLS and WebSocket handshakes the kind
    // asks for, and leaves the socket non-blocking with TCP_NODELAY.
    // Returns an empty string or what went wrong.
    std::string open(Kind kind, const std::string& host, uint16_t port, int timeout_ms);

    // Result of read_some and write_some besides a byte count above 0.
    static constexpr long kWouldBlock = 0;
    static constexpr long kClosed = -1;
    static constexpr long kFailed = -2;

    // Reads up to cap bytes; > 0 bytes, or one of the constants above.
    long read_some(uint8_t* buf, size_t cap);
    // Writes up to len bytes (a TLS write that would block must be repeated
    // with the same bytes); > 0 bytes written, or one of the constants above.
    long write_some(const uint8_t* buf, size_t len);
    // True when the TLS layer holds decrypted bytes that no socket event will
    // announce.
    // Bytes the record layer holds: decrypted, or read ahead from the socket.
    bool pending() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

    int fd() const { return fd_; }
    // Bytes that arrived behind the WebSocket handshake answer.
    std::vector<uint8_t>& leftover() { return leftover_; }
    const std::string& error() const { return error_; }
    void close();

private:
    std::string fail(const std::string& what);
    bool send_all_blocking(const char* p, size_t n);

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::vector<uint8_t> leftover_;
    std::string error_;
};

}  // namespace bench
