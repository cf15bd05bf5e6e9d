#include "bridge/bridge_hub.h"

#include <cstring>
#include <random>

#include "bridge/bridge_args.h"
#include "platform/process.h"
#include "platform/socket_client.h"
#include "ws/ws_client_frame.h"
#include "ws/ws_client_handshake.h"
#include "ws/ws_utf8.h"

namespace {

constexpr uint32_t SOCKET_BUFFER = 256u << 10;
// The TLS handshake and the upgrade answer must come within this.
constexpr uint32_t OPEN_TIMEOUT_MS = 5000;
// The longest wait without any event: the loop looks at its deadlines.
constexpr uint32_t IDLE_WAIT_MS = 1000;
// After the hub's close frame, our answer (and what precedes it) gets this
// long to leave.
constexpr uint32_t CLOSE_ANSWER_MS = 1000;
// A message longer than this ends the link: a hub's messages are a few KiB,
// and NATS servers refuse payloads above 1 MiB by default.
constexpr size_t MESSAGE_MAX = 1u << 20;
constexpr size_t READ_CHUNK = 64u << 10;
// The ring between the delivery thread and the link: the largest message
// NATS carries by default fits twice.
constexpr size_t RING_BYTES = (2u << 20) + 64;
// Frames waiting for the socket: messages are taken from the ring only
// while fewer bytes than this wait, so a slow hub leaves them in the ring.
constexpr size_t OUT_HIGH = 256u << 10;

constexpr uint8_t FIN = 0x80;
constexpr uint8_t OP_CONTINUATION = 0, OP_TEXT = 1, OP_BINARY = 2, OP_CLOSE = 8, OP_PING = 9, OP_PONG = 10;
constexpr uint8_t CLOSE_NORMAL[2] = {0x03, 0xE8};  // 1000

}  // namespace

hub_link::hub_link(const bridge_args& args, bridge_counts& counts) : args_(args), counts_(counts), ring_(RING_BYTES) {
    std::random_device rd;
    mask_state_ = rd() | 1u;
    in_.resize(READ_CHUNK + WS_CLIENT_HEADER_MAX);
    wake_create(wake_);
}

hub_link::~hub_link() {
    close();
    wake_destroy(wake_);
}

const char* hub_link::kind() const {
    return args_.tls ? "WSS" : "WS";
}

bool hub_link::open(std::string& why) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (close_asked_) {
            why = "stopping";
            return false;
        }
    }
    if (wake_.fd < 0) {
        why = "no wake-up descriptor";
        return false;
    }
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
    s_ = s;
    tls_ = tls;

    // The upgrade, on the blocking socket: request, then the answer's
    // header block; bytes behind it are already frames.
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
    // From here on the one loop waits for the socket itself.
    if (so_set_nonblocking(s) != 0) {
        why = "non-blocking mode: error " + std::to_string(sock_last_error());
        close();
        return false;
    }
    nonblocking_ = true;
    msg_.clear();
    joining_ = close_sent_ = close_heard_ = false;
    std::lock_guard<std::mutex> io(io_);
    out_off_ = out_len_ = 0;
    out_closed_ = false;
    io_error_.clear();
    std::lock_guard<std::mutex> lock(lock_);
    up_ = true;
    return true;
}

std::string hub_link::run(on_message_fn on_message, void* ctx) {
    std::string why;
    uint64_t deadline = 0;  // while closing: when the link ends regardless
    // Frames that came with the upgrade answer.
    if (!parse_frames(on_message, ctx, why)) {
        close();
        return why;
    }
    for (;;) {
        bool asked;
        uint32_t asked_wait;
        {
            std::lock_guard<std::mutex> lock(lock_);
            asked = close_asked_;
            asked_wait = close_wait_ms_;
        }
        bool more, out_empty, pending;
        {
            std::lock_guard<std::mutex> io(io_);
            if (asked && !close_sent_ && !close_heard_) {
                put_frame(FIN | OP_CLOSE, CLOSE_NORMAL, sizeof(CLOSE_NORMAL));
                close_sent_ = true;
                deadline = process_monotonic_ms() + asked_wait;
            }
            // After a close frame either way, no more messages go out.
            more = !out_closed_ && take_queued();
            if (!write_out(why))
                break;
            if (!io_error_.empty()) {
                why = io_error_;
                break;
            }
            out_empty = out_off_ == out_len_;
            // No wait when decrypted bytes are inside the session already.
            pending = tls_ && bridge_tls_pending(tls_);
        }
        if (close_heard_ && out_empty) {
            why = close_sent_ ? "closed in order" : "closed by the hub";
            break;
        }
        const uint64_t now = process_monotonic_ms();
        if (deadline != 0 && now >= deadline) {
            why = close_heard_ ? "closed by the hub" : "no close answer from the hub";
            break;
        }
        uint32_t wait_ms = IDLE_WAIT_MS;
        if (deadline != 0 && deadline - now < wait_ms)
            wait_ms = static_cast<uint32_t>(deadline - now);
        // No wait either when the socket took everything and the ring holds
        // more: no wake-up comes for messages that were already there. A
        // direct write that leaves bytes behind wakes the loop, which then
        // waits for room.
        if (pending || (more && out_empty))
            wait_ms = 0;
        uint32_t ready = 0;
        const int32_t w = so_wait_link(s_, !out_empty, wake_.fd, wait_ms, ready);
        if (w < 0) {
            why = "wait failed: error " + std::to_string(sock_last_error());
            break;
        }
        if (ready & SO_READY_WAKE)
            wake_consume(wake_);
        if ((ready & SO_READY_READ) || pending) {
            if (!read_more(why) || !parse_frames(on_message, ctx, why))
                break;
            if (close_heard_ && deadline == 0)
                deadline = process_monotonic_ms() + CLOSE_ANSWER_MS;
        }
    }
    close();
    return why;
}

bool hub_link::read_more(std::string& why) {
    if (in_.size() - in_len_ < READ_CHUNK / 4)
        in_.resize(in_len_ + READ_CHUNK);
    const int32_t n = read_some(in_.data() + in_len_, static_cast<int32_t>(in_.size() - in_len_));
    if (n == BRIDGE_TLS_AGAIN || n == SO_NOTHING_YET)
        return true;
    if (n <= 0) {
        const int32_t e = sock_last_error();
        why = (n == 0 || sock_err_peer_gone(e))
                  ? (close_sent_ ? "closed by the hub before its close frame" : "closed by the hub")
                  : "receive failed: error " + std::to_string(e);
        return false;
    }
    in_len_ += static_cast<size_t>(n);
    return true;
}

bool hub_link::parse_frames(on_message_fn on_message, void* ctx, std::string& why) {
    size_t off = 0;
    while (!close_heard_) {
        ws_client_header h;
        const int32_t r = ws_client_read_header(in_.data() + off, in_len_ - off, h);
        if (r == WS_CLIENT_HEADER_BAD) {
            why = "bad frame from the hub";
            return false;
        }
        if (r == WS_CLIENT_HEADER_MORE)
            break;
        if (h.payload_len > MESSAGE_MAX) {
            why = "frame of " + std::to_string(h.payload_len) + " bytes from the hub";
            return false;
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
            if (joining_ == (h.opcode != OP_CONTINUATION)) {
                why = "fragments out of order from the hub";
                return false;
            }
            // An empty message is a message too: it crosses as one.
            if (h.fin && !joining_) {
                on_message(ctx, payload, len);
                continue;
            }
            if (msg_.size() + len > MESSAGE_MAX) {
                why = "message too long from the hub";
                return false;
            }
            msg_.insert(msg_.end(), payload, payload + len);
            joining_ = !h.fin;
            if (h.fin) {
                on_message(ctx, msg_.data(), msg_.size());
                msg_.clear();
            }
        } else if (h.opcode == OP_PING) {
            std::lock_guard<std::mutex> io(io_);
            if (!out_closed_)
                put_frame(FIN | OP_PONG, payload, len);
        } else if (h.opcode == OP_CLOSE) {
            // Our own close frame, when sent, was the first half; else this
            // answers the hub's with its code.
            if (!close_sent_) {
                std::lock_guard<std::mutex> io(io_);
                put_frame(FIN | OP_CLOSE, payload, len < 2 ? len : 2);
            }
            close_heard_ = true;
        }
    }
    std::memmove(in_.data(), in_.data() + off, in_len_ - off);
    in_len_ -= off;
    return true;
}

bool hub_link::take_queued() {
    bool took = false, more;
    {
        std::lock_guard<std::mutex> lock(lock_);
        const uint8_t* data;
        size_t len;
        while (out_len_ - out_off_ < OUT_HIGH && ring_.front(data, len)) {
            put_message(data, len);
            ring_.pop();
            took = true;
            counts_.nats_to_hub.fetch_add(1, std::memory_order_relaxed);
        }
        more = !ring_.empty();
    }
    if (took)
        room_.notify_all();
    return more;
}

void hub_link::put_message(const uint8_t* data, size_t len) {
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
        put_frame(FIN | OP_BINARY, data, cut);
        data += cut;
        len -= cut;
    }
    put_frame(FIN | OP_BINARY, data, len);
}

void hub_link::put_frame(uint8_t b0, const uint8_t* data, size_t len) {
    if ((b0 & 0x0F) == OP_CLOSE)
        out_closed_ = true;
    if (out_off_ != 0) {
        std::memmove(out_.data(), out_.data() + out_off_, out_len_ - out_off_);
        out_len_ -= out_off_;
        out_off_ = 0;
    }
    if (out_.size() < out_len_ + len + WS_CLIENT_HEADER_MAX)
        out_.resize(out_len_ + len + WS_CLIENT_HEADER_MAX);
    // xorshift32: a fresh key per frame, as clients must.
    mask_state_ ^= mask_state_ << 13;
    mask_state_ ^= mask_state_ >> 17;
    mask_state_ ^= mask_state_ << 5;
    out_len_ += ws_client_put_frame(out_.data() + out_len_, b0, data, len, mask_state_);
}

bool hub_link::write_out(std::string& why) {
    while (out_off_ < out_len_) {
        const size_t left = out_len_ - out_off_;
        const int32_t len = left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
        int32_t n;
        if (tls_) {
            n = bridge_tls_write_now(tls_, out_.data() + out_off_, len);
        } else {
            const so_piece piece = {out_.data() + out_off_, static_cast<uint32_t>(len)};
            n = so_send_now(s_, &piece, 1);
        }
        if (n == BRIDGE_TLS_AGAIN || n == 0)
            return true;  // the socket is full: the loop waits for room
        if (n < 0) {
            const int32_t e = sock_last_error();
            why = sock_err_peer_gone(e) || tls_ ? "closed by the hub" : "send failed: error " + std::to_string(e);
            return false;
        }
        out_off_ += static_cast<size_t>(n);
    }
    out_off_ = out_len_ = 0;
    return true;
}

bool hub_link::write_directly(const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> io(io_);
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Behind queued messages it would overtake them; behind a large
        // backlog it would only add to it.
        if (!up_ || close_asked_ || !ring_.empty() || out_closed_ || !io_error_.empty() ||
            out_len_ - out_off_ >= OUT_HIGH)
            return false;
    }
    // While io_ is held the link cannot be closed under us.
    put_message(data, len);
    counts_.nats_to_hub.fetch_add(1, std::memory_order_relaxed);
    // A failure is left for the link thread, which ends the link with it.
    write_out(io_error_);
    if (out_off_ != out_len_ || !io_error_.empty())
        wake_signal(wake_);
    return true;
}

bool hub_link::send_message(const uint8_t* data, size_t len) {
    if (write_directly(data, len))
        return true;
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        if (!up_ || close_asked_)
            return false;
        const bool was_empty = ring_.empty();
        if (ring_.push(data, len)) {
            if (was_empty)
                wake_signal(wake_);
            return true;
        }
        if (was_empty)
            return false;  // larger than the whole ring
        room_.wait(lock);
    }
}

void hub_link::request_close(uint32_t wait_ms) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        close_asked_ = true;
        close_wait_ms_ = wait_ms;
    }
    room_.notify_all();
    wake_signal(wake_);
}

int32_t hub_link::read_some(uint8_t* buf, int32_t len) {
    if (tls_ && nonblocking_) {
        std::lock_guard<std::mutex> io(io_);
        return bridge_tls_read(tls_, buf, len);
    }
    if (tls_)
        return bridge_tls_read(tls_, buf, len);
    return nonblocking_ ? so_recv_now(s_, buf, len) : so_recv(s_, buf, len, false);
}

int32_t hub_link::write_all(const uint8_t* buf, size_t len) {
    return tls_ ? bridge_tls_write(tls_, buf, static_cast<int32_t>(len)) : so_send(s_, buf, static_cast<int32_t>(len));
}

void hub_link::close() {
    std::lock_guard<std::mutex> io(io_);
    {
        std::lock_guard<std::mutex> lock(lock_);
        up_ = false;
        // What the hub will not get now.
        counts_.lost_to_hub.fetch_add(ring_.count(), std::memory_order_relaxed);
        ring_.clear();
    }
    room_.notify_all();
    bridge_tls_free(tls_);
    tls_ = nullptr;
    nonblocking_ = false;
    if (s_ != SOCK_NONE) {
        so_close(s_);
        s_ = SOCK_NONE;
    }
}
