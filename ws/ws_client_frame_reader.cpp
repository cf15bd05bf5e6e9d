#include "ws/ws_client_frame_reader.h"

#include "ws/ws_client_frame.h"
#include "ws/ws_frame.h"

namespace {

constexpr uint8_t FIN = 0x80;

// Sends `n` bytes of `payload` back in a frame of `opcode`, masked with the
// next key.
void reply(ws_client_reader& r, ws_client_frame_sink& sink, uint8_t opcode, const uint8_t* payload, size_t n) {
    uint8_t frame[WS_CLIENT_HEADER_MAX + WS_CONTROL_MAX];
    sink.reply(frame, ws_client_put_frame(frame, FIN | opcode, payload, n, ws_client_next_key(r.key_state)));
}

// One data frame's payload: a message of its own, or a fragment joined to
// the ones before it.
ws_client_read_end take_data(ws_client_reader& r, const ws_client_header& h, const uint8_t* payload, size_t n,
                             ws_client_frame_sink& sink) {
    if (r.joining == (h.opcode != WS_OP_CONTINUATION))
        return ws_client_read_end::out_of_order;
    // An empty message is a message too.
    if (h.fin && !r.joining) {
        sink.message(payload, n);
        return ws_client_read_end::none;
    }
    if (r.joined.size() + n > r.message_max)
        return ws_client_read_end::message_too_long;
    r.joined.insert(r.joined.end(), payload, payload + n);
    r.joining = !h.fin;
    if (h.fin) {
        sink.message(r.joined.data(), r.joined.size());
        r.joined.clear();
    }
    return ws_client_read_end::none;
}

}  // namespace

ws_client_read ws_client_read_frames(ws_client_reader& r, uint8_t* in, size_t len, ws_client_frame_sink& sink) {
    ws_client_read out;
    while (!r.closed) {
        ws_client_header h;
        const int32_t got = ws_client_read_header(in + out.used, len - out.used, h);
        if (got == WS_CLIENT_HEADER_BAD) {
            out.end = ws_client_read_end::bad_frame;
            return out;
        }
        if (got == WS_CLIENT_HEADER_MORE)
            return out;
        if (h.payload_len > r.message_max) {
            out.end = ws_client_read_end::frame_too_long;
            out.payload_len = h.payload_len;
            return out;
        }
        const size_t n = static_cast<size_t>(h.payload_len);
        const size_t total = h.header_len + n;
        if (len - out.used < total) {
            out.need = total;
            return out;
        }
        uint8_t* payload = in + out.used + h.header_len;
        if (h.masked)
            ws_client_mask(payload, n, h.key);
        out.used += total;
        switch (h.opcode) {
        case WS_OP_PING:
            reply(r, sink, WS_OP_PONG, payload, n);
            break;
        case WS_OP_PONG:
            break;
        case WS_OP_CLOSE:
            // The answer carries the server's status code back.
            reply(r, sink, WS_OP_CLOSE, payload, n < 2 ? n : 2);
            r.closed = true;
            break;
        default:
            out.end = take_data(r, h, payload, n, sink);
            if (out.end != ws_client_read_end::none)
                return out;
        }
    }
    out.end = ws_client_read_end::closed;
    return out;
}
