// The link's loop: the work before the wait (close request, queued
// messages, writes, deadlines), the wait on the socket and the wake-up, and
// the work after it (reading frames).
#include "bridge/bridge_hub.h"

#include <cstring>
#include <random>

#include "bridge/bridge_args.h"
#include "platform/process.h"
#include "platform/socket_client.h"
#include "ws/ws_client_frame.h"
#include "ws/ws_frame.h"

namespace {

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

constexpr uint8_t FIN = 0x80;
constexpr uint8_t CLOSE_NORMAL[2] = {0x03, 0xE8};  // 1000

}  // namespace

// Hands the hub's messages on and queues the reader's answers (taking io_
// for each, never while a message is handed on).
class hub_link::frame_sink final : public ws_client_frame_sink {
public:
    frame_sink(hub_link& link, on_message_fn on_message, void* ctx) : link_(link), on_message_(on_message), ctx_(ctx) {}

    void message(const uint8_t* data, size_t n) override { on_message_(ctx_, data, n); }

    void reply(const uint8_t* frame, size_t n) override {
        std::lock_guard<std::mutex> io(link_.io_);
        link_.put_built_frame_io(frame, n);
    }

private:
    hub_link& link_;
    on_message_fn on_message_;
    void* ctx_;
};

hub_link::hub_link(const bridge_args& args, bridge_counts& counts) : args_(args), counts_(counts), ring_(RING_BYTES) {
    std::random_device rd;
    mask_state_ = rd() | 1u;
    reader_.key_state = rd() | 1u;
    reader_.message_max = MESSAGE_MAX;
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

std::string hub_link::run(on_message_fn on_message, void* ctx) {
    frame_sink sink(*this, on_message, ctx);
    std::string why;
    deadline_ = 0;
    // First the frames that came with the upgrade answer.
    if (read_frames(sink, why)) {
        for (;;) {
            pass p;
            if (!before_wait(p, why) || !after_wait(p, sink, why))
                break;
        }
    }
    close();
    return why;
}

bool hub_link::before_wait(pass& p, std::string& why) {
    bool asked;
    uint32_t asked_wait;
    {
        std::lock_guard<std::mutex> lock(lock_);
        asked = close_asked_;
        asked_wait = close_wait_ms_;
    }
    bool more, out_empty;
    {
        std::lock_guard<std::mutex> io(io_);
        if (asked && !close_sent_ && !reader_.closed) {
            put_frame_io(FIN | WS_OP_CLOSE, CLOSE_NORMAL, sizeof(CLOSE_NORMAL));
            close_sent_ = true;
            deadline_ = process_monotonic_ms() + asked_wait;
        }
        // After a close frame either way, no more messages go out.
        more = !out_closed_ && take_queued_io();
        if (!write_out_io(why))
            return false;
        if (!io_error_.empty()) {
            why = io_error_;
            return false;
        }
        out_empty = out_off_ == out_len_;
        // No wait when decrypted bytes are inside the session already.
        p.pending = wire_.pending();
    }
    if (reader_.closed && out_empty) {
        why = close_sent_ ? "closed in order" : "closed by the hub";
        return false;
    }
    const uint64_t now = process_monotonic_ms();
    if (deadline_ != 0 && now >= deadline_) {
        why = reader_.closed ? "closed by the hub" : "no close answer from the hub";
        return false;
    }
    p.want_write = !out_empty;
    p.wait_ms = IDLE_WAIT_MS;
    if (deadline_ != 0 && deadline_ - now < p.wait_ms)
        p.wait_ms = static_cast<uint32_t>(deadline_ - now);
    // No wait either when the socket took everything and the ring holds
    // more: no wake-up comes for messages that were already there. A direct
    // write that leaves bytes behind wakes the loop, which then waits for
    // room.
    if (p.pending || (more && out_empty))
        p.wait_ms = 0;
    return true;
}

bool hub_link::after_wait(const pass& p, frame_sink& sink, std::string& why) {
    uint32_t ready = 0;
    if (so_wait_link(wire_.s, p.want_write, wake_.fd, p.wait_ms, ready) < 0) {
        why = "wait failed: error " + std::to_string(sock_last_error());
        return false;
    }
    if (ready & SO_READY_WAKE)
        wake_consume(wake_);
    if ((ready & SO_READY_READ) || p.pending) {
        if (!read_more(why) || !read_frames(sink, why))
            return false;
        if (reader_.closed && deadline_ == 0)
            deadline_ = process_monotonic_ms() + CLOSE_ANSWER_MS;
    }
    return true;
}

bool hub_link::read_more(std::string& why) {
    if (in_.size() - in_len_ < READ_CHUNK / 4)
        in_.resize(in_len_ + READ_CHUNK);
    uint8_t* at = in_.data() + in_len_;
    const int32_t room = static_cast<int32_t>(in_.size() - in_len_);
    int32_t n;
    if (wire_.tls) {
        std::lock_guard<std::mutex> io(io_);
        n = wire_.read(at, room);
    } else {
        n = wire_.read(at, room);
    }
    if (n == HUB_WIRE_AGAIN)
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

bool hub_link::read_frames(frame_sink& sink, std::string& why) {
    const ws_client_read got = ws_client_read_frames(reader_, in_.data(), in_len_, sink);
    switch (got.end) {
    case ws_client_read_end::none:
    case ws_client_read_end::closed:
        break;
    case ws_client_read_end::bad_frame:
        why = "bad frame from the hub";
        return false;
    case ws_client_read_end::frame_too_long:
        why = "frame of " + std::to_string(got.payload_len) + " bytes from the hub";
        return false;
    case ws_client_read_end::out_of_order:
        why = "fragments out of order from the hub";
        return false;
    case ws_client_read_end::message_too_long:
        why = "message too long from the hub";
        return false;
    }
    std::memmove(in_.data(), in_.data() + got.used, in_len_ - got.used);
    in_len_ -= got.used;
    // A frame larger than the buffer gets room to arrive whole.
    if (got.need > in_.size())
        in_.resize(got.need);
    return true;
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
    wire_.close();
}
