/*
 * Carries one bench connection from a blocking TCP connect through the optional TLS and WebSocket
 * handshakes to non-blocking reads and writes. The blocking calls of the set-up are bounded by
 * socket time-outs, which are lifted before the switch. A failed step ends in fail(), which
 * records the reason and closes everything, so a Conn is either fully open or closed. Afterwards
 * read_some and write_some fold the OpenSSL and socket results into one set of codes for the
 * caller's event loop.
 */
#include "bench/bench_conn.h"

#include "bench/bench_ws.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::raw:
        return "raw";
    case Kind::tls:
        return "tls";
    case Kind::ws:
        return "ws";
    case Kind::wss:
        return "wss";
    }
    return "?";
}

bool parse_kind(const std::string& s, Kind& k) {
    for (Kind c : {Kind::raw, Kind::tls, Kind::ws, Kind::wss})
        if (s == kind_name(c)) {
            k = c;
            return true;
        }
    return false;
}

SSL_CTX* client_tls_context() {
    // A function-local static is initialised once even with several threads calling; a failed
    // creation is kept too, and open() then reports the null context.
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c) {
            SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
            // Partial writes let SSL_write return after some of the records, and a moving buffer
            // lets a blocked write be repeated from another address, provided that the bytes are
            // the same.
            SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            // Reads the socket in large pieces: without it every record costs
            // two read() calls (header, then body), so a hub that sends many
            // small records costs the load generator far more than one that
            // sends few large ones, and on shared cores that time is taken
            // from the hub being measured.
            SSL_CTX_set_read_ahead(c, 1);
        }
        return c;
    }();
    return ctx;
}

std::string Conn::fail(const std::string& what) {
    error_ = what;
    // Takes the oldest queued OpenSSL error as the cause and empties the rest, since leftover
    // entries would mislead SSL_get_error on a later call.
    unsigned long e = ERR_get_error();
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        error_ += std::string(" (") + buf + ")";
        ERR_clear_error();
    }
    close();
    return error_;
}

// Used only during set-up, while the socket still blocks: a send that runs into SO_SNDTIMEO
// returns -1 and ends the loop with false.
bool Conn::send_all_blocking(const char* p, size_t n) {
    while (n > 0) {
        long r;
        if (ssl_) {
            r = SSL_write(ssl_, p, int(n));
            if (r <= 0)
                return false;
        } else {
            r = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
        }
        p += r;
        n -= size_t(r);
    }
    return true;
}

std::string Conn::open(Kind kind, const std::string& host, uint16_t port, int timeout_ms) {
    close();
    error_.clear();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. The limit holds for
    // each blocking call, not for open() as a whole.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        return fail("bad IPv4 address " + host);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return fail(std::string("connect: ") + std::strerror(errno));

    if (kind_tls(kind)) {
        SSL_CTX* ctx = client_tls_context();
        if (!ctx)
            return fail("SSL_CTX_new");
        ssl_ = SSL_new(ctx);
        if (!ssl_)
            return fail("SSL_new");
        // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and
        // close() has to.
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1)
            return fail("TLS handshake");
    }

    if (kind_ws(kind)) {
        std::string key;
        std::string req = ws_request(host, port, key);
        if (!send_all_blocking(req.data(), req.size()))
            return fail("sending the upgrade request");
        std::string head;
        char buf[4096];
        size_t end = std::string::npos;
        while (end == std::string::npos) {
            long r = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
            if (r <= 0)
                return fail("no upgrade answer");
            head.append(buf, size_t(r));
            // The search starts from the front each time because the blank line may be split
            // between two reads.
            end = head.find("\r\n\r\n");
            if (end == std::string::npos && head.size() > 16384)
                return fail("upgrade answer too long");
        }
        // One read may also bring the first frames. With the blank line found at 125 in 150 bytes,
        // the answer is 129 bytes and the last 21 are kept here, before the resize drops them.
        leftover_.assign(head.begin() + long(end + 4), head.end());
        head.resize(end + 4);
        std::string why = ws_check_response(head, key);
        if (!why.empty())
            return fail(why);
    }

    // A zero time-out means none.
    timeval none{0, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return {};
}

long Conn::read_some(uint8_t* buf, size_t cap) {
    if (ssl_) {
        int r = SSL_read(ssl_, buf, int(cap));
        if (r > 0)
            return r;
        // SSL_get_error has to follow the failed call directly on the same thread, as it also
        // looks at the error queue and errno.
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return kWouldBlock;
        if (e == SSL_ERROR_ZERO_RETURN)
            return kClosed;
        ERR_clear_error();
        error_ = "TLS read failed (" + std::to_string(e) + ")";
        return kFailed;
    }
    for (;;) {
        long r = ::recv(fd_, buf, cap, 0);
        if (r > 0)
            return r;
        if (r == 0)
            return kClosed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return kWouldBlock;
        error_ = std::string("recv: ") + std::strerror(errno);
        // A reset counts as the peer closing the connection; error_ keeps the text.
        return errno == ECONNRESET ? kClosed : kFailed;
    }
}

long Conn::write_some(const uint8_t* buf, size_t len) {
    if (ssl_) {
        int r = SSL_write(ssl_, buf, int(len));
        if (r > 0)
            return r;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return kWouldBlock;
        ERR_clear_error();
        error_ = "TLS write failed (" + std::to_string(e) + ")";
        return kFailed;
    }
    for (;;) {
        long r = ::send(fd_, buf, len, MSG_NOSIGNAL);
        // Nothing accepted is reported as would-block, so a positive result always means progress.
        if (r >= 0)
            return r > 0 ? r : kWouldBlock;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return kWouldBlock;
        error_ = std::string("send: ") + std::strerror(errno);
        return kFailed;
    }
}

// Can be repeated, and open(), fail() and the destructor rely on that. The TLS object goes before
// its descriptor, and no close_notify is sent. error_ stays for the caller.
void Conn::close() {
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace bench
