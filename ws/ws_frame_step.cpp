/*
 * Decodes the frames of one receive in place, one per pass of the loop, until the bytes run out or
 * the connection has to end. ws_decrypt leaves the frame's length, opcode and final flag in `ws`,
 * and the rest of the pass decides by them. Single-frame messages go to the sink from where they
 * lie, while fragments are joined at the buffer start first. What must outlast a call, such as the
 * gathered length and the UTF-8 position, stays in `st`.
 */
#include "ws/ws_frame_step.h"

#include <cstring>

#include "platform/debug_assert.h"
#include "ws/ws_frame.h"

ws_step_end ws_step_frames(ws_block& ws, uint8_t* buf, uint32_t room, uint32_t message_max, ws_step_state& st,
                           uint32_t avail, ws_step_sink& sink) {
    uint8_t* frame = buf + st.collected;
    for (;;) {
        uint8_t* payload = nullptr;
        const int32_t m = ws_decrypt(ws, frame, avail, &payload);
        if (ws.incomplete) {
            RELAY_ASSERT(m >= 0 && static_cast<uint32_t>(m) == avail);
            RELAY_ASSERT(ws.frame_len == 0 || ws.frame_len > avail);
            uint8_t* keep = buf + st.collected;
            // The two differ once this call has consumed a frame; the rest then slides down so
            // that the next receive continues it directly. The ranges may overlap, hence memmove.
            if (frame != keep) {
                sink.moving();
                std::memmove(keep, frame, avail);
            }
            st.pending = avail;
            // A frame that can never fit behind what is kept is refused now
            // rather than after the buffer has filled.
            const uint64_t need = ws.frame_len != 0 ? ws.frame_len : uint64_t{avail} + 1;
            // With 100 bytes collected and room for 1000, a frame of 900 is waited for and one of
            // 901 refused. While the length is unknown, at least one more byte must fit.
            return st.collected + need > room ? ws_step_end::too_big : ws_step_end::none;
        }
        st.pending = 0;
        if (m < 0)
            return m == WS_END_TOO_BIG ? ws_step_end::too_big : ws_step_end::protocol;
        if (ws.frame_len > avail) {
            st.broken_result = m;
            st.broken_avail = avail;
            return ws_step_end::broken;
        }
        RELAY_ASSERT(ws.frame_len >= 1 && ws.next_frame == (ws.frame_len < avail ? 1 : 0));
        RELAY_ASSERT(payload >= frame && payload + m <= frame + ws.frame_len && payload[m] == 0);
        const uint32_t n = static_cast<uint32_t>(m);
        switch (ws.frame_op) {
        case WS_OP_PING:
            sink.ping(payload, n);
            break;
        case WS_OP_PONG:
            break;
        case WS_OP_CLOSE:
            if (n > 2 && ws.version >= WS_VERSION_RFC6455 && !utf8_valid(payload + 2, n - 2))
                return ws_step_end::bad_utf8;
            st.reply = ws_close_reply_code(payload, n);
            return ws_step_end::peer_close;
        default:
            // A continuation keeps the text flag and scan of the frames before it, so a character
            // split across two frames is checked as one. Control frames leave both alone.
            if (ws.frame_op != WS_OP_CONTINUATION) {
                st.text = ws.frame_op == WS_OP_TEXT && ws.version >= WS_VERSION_RFC6455;
                st.scan = utf8_scan{};
            }
            // Each frame of a text message is checked as it arrives, so an
            // invalid one ends the connection before its later fragments.
            if (st.text && (!utf8_scan_feed(st.scan, payload, n) || (ws.frame_fin && !utf8_scan_complete(st.scan))))
                return ws_step_end::bad_utf8;
            const ws_msg_kind kind = ws.version < WS_VERSION_RFC6455 ? ws_msg_kind::draft76
                                     : st.text                       ? ws_msg_kind::text
                                                                     : ws_msg_kind::binary;
            if (ws.frame_op != WS_OP_CONTINUATION && ws.frame_fin) {
                // A whole message in one frame, relayed where it lies.
                if (n > message_max)
                    return ws_step_end::too_big;
                sink.message(payload, n, kind);
            } else {
                // A fragment: its payload joins the ones before it, which
                // always lie below this frame.
                if (uint64_t{st.collected} + n > message_max)
                    return ws_step_end::too_big;
                sink.moving();
                // Fragments of 5 and 3 bytes take `collected` to 5, then 8; the final one hands
                // over 8 bytes and clears it for the next message.
                std::memmove(buf + st.collected, payload, n);
                st.collected += n;
                if (ws.frame_fin) {
                    sink.message(buf, st.collected, kind);
                    st.collected = 0;
                }
            }
            break;
        }
        if (!ws.next_frame)
            return ws_step_end::none;
        frame += ws.frame_len;
        avail -= ws.frame_len;
    }
}
