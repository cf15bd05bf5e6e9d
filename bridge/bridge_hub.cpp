#include "bridge/bridge_hub.h"

#include <cstring>
#include <random>

#include "bridge/bridge_args.h"
#include "platform/socket_client.h"
#include "ws/ws_client_frame.h"
#include "ws/ws_client_handshake.h"
#include "ws/ws_utf8.h"

namespace {

constexpr uint32_t SOCKET_BUFFER = 256u << 10;
// The TLS handshake and the upgrade answer must come within this.
constexpr uint32_t OPEN_TIMEOUT_MS = 5000;
// TLS reads hold the send lock; they give it back this often while waiting.
constexpr uint32_t TLS_READ_SLICE_MS = 50;
constexpr uint32_t IDLE_WAIT_MS = 1000;
// A message longer than this ends the link: a hub's messages are a few KiB,
// and NATS servers refuse payloads above 1 MiB by default.
constexpr size_t MESSAGE_MAX = 1u << 20;
constexpr size_t READ_CHUNK = 64u << 10;

constexpr uint8_t FIN = 0x80;
constexpr uint8_t OP_CONTINUATION = 0, OP_TEXT = 1, OP_BINARY = 2, OP_CLOSE = 8, OP_PING = 9, OP_PONG = 10;

}  // namespace

hub_link::hub_link(const bridge_args& args) : args_(args) {
    std::random_device rd;
    mask_state_ = rd() | 1u;
    in_.resize(READ_CHUNK + WS_CLIENT_HEADER_MAX);
}

hub_link::~hub_link() {
    close();
}

const char* hub_link::kind() const {
    return args_.tls ? "WSS" : "WS";
}

bool hub_link::open(std::string& why) {
    net_addr a;
    if (net_addr_lookup(args_.hub_host.c_str(), args_.hub_port, &a) != 0) {
        why = "no address for '" + args_.hub_host + "'";
        return false;
    }
    sock_t s = so_socket(1, 6, a.v6 != 0);
    if (s == SOCK_NONE) {
        why = "socket: error " + std::to_string(sock_last_error());
        return false;
    }
    so_set_standard_options(s, SOCKET_BUFFER, SOCKET_BUFFER);
    so_set_recv_timeout(s, OPEN_TIMEOUT_MS);
    if (so_connect(s, a) != 0) {
        const int32_t e = sock_last_error();
        why = sock_err_refused(e) ? "connect: refused" : "connect: error " + std::to_string(e);
        so_close(s);
        return false;
    }
    bridge_tls* tls = nullptr;
    if (args_.tls) {
        tls = bridge_tls_open(s, args_.hub_host, !args_.insecure, args_.cafile, why);
        if (!tls) {
            so_close(s);
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(io_);
        s_ = s;
        tls_ = tls;
    }

    // The upgrade: request, then the answer's header block; bytes behind
    // it are already frames.
    std::random_device rd;
    uint8_t nonce[16];
    for (uint8_t& b : nonce)
        b = static_cast<uint8_t>(rd());
    char key[WS_CLIENT_KEY_LENGTH + 1];
    ws_client_key(key, nonce);
    char request[WS_CLIENT_REQUEST_MAX];
    const std::string host_port = bridge_hub_text(args_);
    const uint32_t request_len = ws_client_request(request, sizeof(request), host_port.c_str(), key);
    if (request_len == 0 || write_all(reinterpret_cast<const uint8_t*>(request), request_len) < 0) {
        why = "sending the upgrade request failed";
        close();
        return false;
    }
    in_len_ = 0;
    uint32_t head = 0;
    while (head == 0) {
        if (in_len_ == in_.size()) {
            why = "upgrade answer too long";
            close();
            return false;
        }
        const int32_t n = read_some(in_.data() + in_len_, static_cast<int32_t>(in_.size() - in_len_));
        if (n <= 0) {
            why = n == 0 ? "closed before the upgrade answer" : "no upgrade answer";
            close();
            return false;
        }
        in_len_ += static_cast<size_t>(n);
        head = ws_client_answer_length(reinterpret_cast<const char*>(in_.data()), static_cast<uint32_t>(in_len_));
    }
    const int32_t verdict = ws_client_check_answer(reinterpret_cast<const char*>(in_.data()), head, key, crypt_);
    if (verdict != WS_CLIENT_ACCEPTED) {
        why = verdict == WS_CLIENT_NOT_101 ? "upgrade refused" : "wrong Sec-WebSocket-Accept";
        close();
        return false;
    }
    std::memmove(in_.data(), in_.data() + head, in_len_ - head);
    in_len_ -= head;
    msg_.clear();
    so_set_recv_timeout(s, args_.tls ? TLS_READ_SLICE_MS : 0);
    std::lock_guard<std::mutex> lock(io_);
    up_ = true;
    return true;
}

std::string hub_link::run(on_message_fn on_message, void* ctx) {
    bool joining = false;  // a fragmented message is open in msg_
    std::string why;
    for (;;) {
        // Every whole frame in the buffer.
        size_t off = 0;
        for (;;) {
            ws_client_header h;
            const int32_t r = ws_client_read_header(in_.data() + off, in_len_ - off, h);
            if (r == WS_CLIENT_HEADER_BAD) {
                why = "bad frame from the hub";
                break;
            }
            if (r == WS_CLIENT_HEADER_MORE)
                break;
            if (h.payload_len > MESSAGE_MAX) {
                why = "frame of " + std::to_string(h.payload_len) + " bytes from the hub";
                break;
            }
            const size_t total = h.header_len + static_cast<size_t>(h.payload_len);
            if (total > in_.size())
                in_.resize(total);
            if (in_len_ - off < total)
                break;
            uint8_t* payload = in_.data() + off + h.header_len;
            const size_t len = static_cast<size_t>(h.payload_len);
            if (h.masked)
                ws_client_mask(payload, len, h.key);
            off += total;
            if (h.opcode == OP_TEXT || h.opcode == OP_BINARY || h.opcode == OP_CONTINUATION) {
                if (joining == (h.opcode != OP_CONTINUATION)) {
                    why = "fragments out of order from the hub";
                    break;
                }
                if (h.fin && !joining) {
                    if (len != 0)
                        on_message(ctx, payload, len);
                    continue;
                }
                if (msg_.size() + len > MESSAGE_MAX) {
                    why = "message too long from the hub";
                    break;
                }
                msg_.insert(msg_.end(), payload, payload + len);
                joining = !h.fin;
                if (h.fin) {
                    if (!msg_.empty())
                        on_message(ctx, msg_.data(), msg_.size());
                    msg_.clear();
                }
            } else if (h.opcode == OP_PING) {
                send_frame(FIN | OP_PONG, payload, len);
            } else if (h.opcode == OP_CLOSE) {
                send_frame(FIN | OP_CLOSE, payload, len < 2 ? len : 2);
                why = "closed by the hub";
                break;
            }
        }
        if (!why.empty())
            break;
        std::memmove(in_.data(), in_.data() + off, in_len_ - off);
        in_len_ -= off;
        if (in_.size() - in_len_ < READ_CHUNK / 4)
            in_.resize(in_len_ + READ_CHUNK);

        // More bytes: wait without the lock, so sends go on meanwhile.
        if (!tls_pending()) {
            const int32_t w = so_wait_readable(s_, IDLE_WAIT_MS);
            if (w == 0)
                continue;
            if (w < 0) {
                why = "wait failed: error " + std::to_string(sock_last_error());
                break;
            }
        }
        const int32_t n = read_some(in_.data() + in_len_, static_cast<int32_t>(in_.size() - in_len_));
        if (n == BRIDGE_TLS_AGAIN)
            continue;
        if (n <= 0) {
            const int32_t e = sock_last_error();
            why =
                (n == 0 || sock_err_peer_gone(e)) ? "closed by the hub" : "receive failed: error " + std::to_string(e);
            break;
        }
        in_len_ += static_cast<size_t>(n);
    }
    close();
    return why;
}

bool hub_link::send_message(const uint8_t* data, size_t len) {
    // A message longer than the hub takes in one frame would make the hub
    // end this link (1009). It goes as several messages instead, cut at
    // character boundaries so text stays text, as the hub itself cuts a long
    // raw receive for its WebSocket receivers.
    const uint32_t max = args_.message_max;
    while (len > max) {
        const uint32_t n = len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len);
        uint32_t cut = utf8_split_point(data, n, max);
        if (cut == 0)
            cut = max;
        if (!send_frame(FIN | OP_BINARY, data, cut))
            return false;
        data += cut;
        len -= cut;
    }
    return send_frame(FIN | OP_BINARY, data, len);
}

bool hub_link::send_frame(uint8_t b0, const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lock(io_);
    if (!up_)
        return false;
    if (out_.size() < len + WS_CLIENT_HEADER_MAX)
        out_.resize(len + WS_CLIENT_HEADER_MAX);
    // xorshift32: a fresh key per frame, as clients must.
    mask_state_ ^= mask_state_ << 13;
    mask_state_ ^= mask_state_ >> 17;
    mask_state_ ^= mask_state_ << 5;
    const size_t n = ws_client_put_frame(out_.data(), b0, data, len, mask_state_);
    const bool ok = tls_ ? bridge_tls_write(tls_, out_.data(), static_cast<int32_t>(n)) >= 0
                         : so_send(s_, out_.data(), static_cast<int32_t>(n)) >= 0;
    if (!ok) {
        // The reader sees the socket end and closes the link.
        up_ = false;
        so_shutdown_both(s_);
    }
    return ok;
}

bool hub_link::tls_pending() {
    std::lock_guard<std::mutex> lock(io_);
    return tls_ && bridge_tls_pending(tls_);
}

int32_t hub_link::read_some(uint8_t* buf, int32_t len) {
    if (tls_) {
        std::lock_guard<std::mutex> lock(io_);
        return bridge_tls_read(tls_, buf, len);
    }
    return so_recv(s_, buf, len, false);
}

int32_t hub_link::write_all(const uint8_t* buf, size_t len) {
    std::lock_guard<std::mutex> lock(io_);
    return tls_ ? bridge_tls_write(tls_, buf, static_cast<int32_t>(len)) : so_send(s_, buf, static_cast<int32_t>(len));
}

void hub_link::close() {
    std::lock_guard<std::mutex> lock(io_);
    up_ = false;
    bridge_tls_free(tls_);
    tls_ = nullptr;
    if (s_ != SOCK_NONE) {
        so_close(s_);
        s_ = SOCK_NONE;
    }
}
