// The judgement of a connection's first bytes.
#include "ws/ws_request_verdict.h"

#include <cstring>

#include "ws/ws_frame.h"
#include "ws/ws_http.h"

namespace {

bool opens_with_get(const uint8_t* p, uint32_t n) {
    return n >= 4 && std::memcmp(p, "GET ", 4) == 0;
}

// Whether the bytes are to be read as a request (true) or, when `*kind`
// was set, are judged already: more, or a stream.
bool read_as_request(const uint8_t* req, uint32_t n, ws_request_end end, ws_request_kind* kind) {
    const http_start start = http_request_start(req, n);
    const bool get = opens_with_get(req, n);
    if (start == http_start::request || get) {
        // A request, or an attempt at a handshake however broken, is judged
        // once it is complete or nothing more can come.
        if (end == ws_request_end::open && !ws_request_complete(reinterpret_cast<const char*>(req), n)) {
            *kind = ws_request_kind::more;
            return false;
        }
        return true;
    }
    *kind = start == http_start::more && end == ws_request_end::open ? ws_request_kind::more : ws_request_kind::stream;
    return false;
}

}  // namespace

void ws_request_judge(const uint8_t* req, uint32_t n, ws_request_end end, const ws_request_rules& rules, ws_block& ws,
                      G_CRYPT& crypt, char* answer, ws_request_verdict& out) {
    out = ws_request_verdict{};
    if (!read_as_request(req, n, end, &out.kind))
        return;
    const char* text = reinterpret_cast<const char*>(req);
    out.complete = ws_request_complete(text, n) != 0;

    // A browser's request from a page that is not allowed is refused before
    // anything else of it counts, whatever its dialect or form.
    if (!ws_request_origin_allowed(text, n, rules.allowed_origins, out.refused_origin)) {
        out.kind = ws_request_kind::forbidden;
        out.answer = reinterpret_cast<const uint8_t*>(WS_FORBIDDEN_RESPONSE);
        out.answer_length = WS_FORBIDDEN_RESPONSE_LENGTH;
        return;
    }
    const bool upgrade = http_wants_upgrade(text, n);
    if (http_request_start(req, n) == http_start::request && !upgrade) {
        out.kind = ws_request_kind::http;
        return;
    }
    if (!out.complete && end == ws_request_end::full) {
        out.kind = ws_request_kind::refused;
        return;
    }
    // An answer can be built for some requests whose upgrade headers are
    // not at line starts of the header block; they are refused alike.
    const int32_t r = !rules.upgrade_allowed && upgrade ? 0 : response_rfc6455(answer, text, ws, crypt, n);
    if (!rules.upgrade_allowed && (upgrade || r > 0)) {
        out.kind = ws_request_kind::kind_refused;
        out.answer = reinterpret_cast<const uint8_t*>(http_refusal(rules.upgrade_refusal, &out.answer_length));
        return;
    }
    if (r <= 0) {
        out.kind = ws_request_kind::broken;
        return;
    }
    out.kind = ws.version.load() < WS_VERSION_RFC6455 ? ws_request_kind::draft76 : ws_request_kind::rfc6455;
    out.answer = reinterpret_cast<const uint8_t*>(answer);
    out.answer_length = static_cast<uint32_t>(r);
}
