// The link's set-up, step by step on the link thread while the link is
// down: each step says why it failed, and open closes what the steps
// before it left open.
#include <cstring>
#include <random>

#include "bridge/bridge_args.h"
#include "bridge/bridge_hub.h"
#include "platform/socket_client.h"
#include "ws/ws_client_handshake.h"

namespace {

constexpr uint32_t SOCKET_BUFFER = 256u << 10;
// The TLS handshake and the upgrade answer must come within this.
constexpr uint32_t OPEN_TIMEOUT_MS = 5000;

}  // namespace

bool hub_link::open(std::string& why) {
    why = may_open();
    if (why.empty())
        why = connect_socket();
    if (why.empty())
        why = start_tls();
    if (why.empty())
        why = upgrade();
    if (why.empty())
        why = go_nonblocking();
    if (!why.empty()) {
        close();
        return false;
    }
    mark_up();
    return true;
}

std::string hub_link::may_open() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (close_asked_)
            return "stopping";
    }
    return wake_.fd < 0 ? "no wake-up descriptor" : "";
}

std::string hub_link::connect_socket() {
    net_addr a;
    if (net_addr_lookup(args_.hub_host.c_str(), args_.hub_port, &a) != 0)
        return "no address for '" + args_.hub_host + "'";
    wire_.s = so_socket(1, 6, a.v6 != 0);
    if (wire_.s == SOCK_NONE)
        return "socket: error " + std::to_string(sock_last_error());
    so_set_standard_options(wire_.s, SOCKET_BUFFER, SOCKET_BUFFER);
    so_set_recv_timeout(wire_.s, OPEN_TIMEOUT_MS);
    if (so_connect(wire_.s, a) != 0) {
        const int32_t e = sock_last_error();
        return sock_err_refused(e) ? "connect: refused" : "connect: error " + std::to_string(e);
    }
    return "";
}

std::string hub_link::start_tls() {
    std::string why;
    if (args_.tls)
        wire_.tls = bridge_tls_open(wire_.s, args_.hub_host, !args_.insecure, args_.cafile, why);
    return why;
}

// On the blocking socket: the request, then the answer's header block.
std::string hub_link::upgrade() {
    std::random_device rd;
    uint8_t nonce[16];
    for (uint8_t& b : nonce)
        b = static_cast<uint8_t>(rd());
    char key[WS_CLIENT_KEY_LENGTH + 1];
    ws_client_key(key, nonce);
    char request[WS_CLIENT_REQUEST_MAX];
    const std::string host_port = bridge_hub_text(args_);
    const uint32_t request_len = ws_client_request(request, sizeof(request), host_port.c_str(), key);
    if (request_len == 0 || wire_.write_all(reinterpret_cast<const uint8_t*>(request), request_len) < 0)
        return "sending the upgrade request failed";
    return read_upgrade_answer(key);
}

// Bytes behind the answer's header block are already frames: they stay in
// in_ for run.
std::string hub_link::read_upgrade_answer(const char* key) {
    in_len_ = 0;
    uint32_t head = 0;
    while (head == 0) {
        if (in_len_ == in_.size())
            return "upgrade answer too long";
        const int32_t n = wire_.read(in_.data() + in_len_, static_cast<int32_t>(in_.size() - in_len_));
        if (n <= 0)
            return n == 0 ? "closed before the upgrade answer" : "no upgrade answer";
        in_len_ += static_cast<size_t>(n);
        head = ws_client_answer_length(reinterpret_cast<const char*>(in_.data()), static_cast<uint32_t>(in_len_));
    }
    const int32_t verdict = ws_client_check_answer(reinterpret_cast<const char*>(in_.data()), head, key, crypt_);
    if (verdict != WS_CLIENT_ACCEPTED)
        return verdict == WS_CLIENT_NOT_101 ? "upgrade refused" : "wrong Sec-WebSocket-Accept";
    std::memmove(in_.data(), in_.data() + head, in_len_ - head);
    in_len_ -= head;
    return "";
}

// From here on the one loop waits for the socket itself.
std::string hub_link::go_nonblocking() {
    if (so_set_nonblocking(wire_.s) != 0)
        return "non-blocking mode: error " + std::to_string(sock_last_error());
    wire_.nonblocking = true;
    return "";
}

// Publishes the wire to the delivery thread: up_ is set under io_ and lock_.
void hub_link::mark_up() {
    reader_.restart();
    close_sent_ = false;
    std::lock_guard<std::mutex> io(io_);
    out_off_ = out_len_ = 0;
    out_closed_ = false;
    io_error_.clear();
    std::lock_guard<std::mutex> lock(lock_);
    up_ = true;
}
