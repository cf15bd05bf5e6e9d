/*
 * Renders a snapshot of the hub's counters in the Prometheus text format and wraps it in an HTTP
 * answer. metrics_text feeds the samples one family at a time through text_out, which remembers
 * the first overflow, so no single call has to be checked. metrics_answer lets it write into the
 * caller's buffer behind a gap, then puts the headers in front. Both return 0 when the result does
 * not fit, never the length of a cut text.
 */
#include "ws/ws_http_metrics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Names and samples are paired by index, so the order here must be that of the reason values. The
// same holds for the cut reasons and the kinds below.
constexpr const char* REFUSAL_NAMES[REFUSED_COUNT] = {
    "origin", "address_limit", "kind", "client_certificate", "proxy", "full",
};
constexpr const char* CUT_NAMES[CUT_COUNT] = {
    "send_stall", "keepalive", "protocol_error", "invalid_utf8", "too_big",
};
constexpr const char* KIND_NAMES[4] = {"RAW", "TLS", "WS", "WSS"};

// A label value with its backslashes, quotes and line breaks escaped, cut
// to fit `capacity`.
void escape_label(const char* v, char* out, uint32_t capacity) {
    uint32_t k = 0;
    // An escape takes two bytes and the terminator one, so no escape is cut in half. With 64 bytes
    // the loop stops once `k` reaches 61, and the text is at most 62 long.
    for (; *v && k + 3 < capacity; ++v) {
        if (*v == '\\' || *v == '"' || *v == '\n') {
            out[k++] = '\\';
            out[k++] = *v == '\n' ? 'n' : *v;
        } else {
            out[k++] = *v;
        }
    }
    out[k] = 0;
}

// Appends formatted text; once something did not fit, nothing more is
// written and the result is 0.
class text_out {
public:
    text_out(char* out, uint32_t capacity) : out_(out), capacity_(capacity) {
        if (capacity_ != 0)
            out_[0] = 0;
    }
    // The format is argument 2 because the hidden `this` counts as the first; the compiler can
    // then check the values against it.
    __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
        if (failed_)
            return;
        va_list args;
        va_start(args, format);
        const int w = std::vsnprintf(out_ + used_, capacity_ - used_, format, args);
        va_end(args);
        // vsnprintf does not count the terminator, so a result equal to the room left was already
        // cut. Staying below it keeps `used_` under `capacity_`, and the subtraction cannot wrap.
        if (w < 0 || static_cast<uint32_t>(w) >= capacity_ - used_) {
            failed_ = true;
            return;
        }
        used_ += static_cast<uint32_t>(w);
    }
    void family(const char* name, const char* type, const char* help) {
        add("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }
    // A family of one sample for each of `count` values of one label.
    void labelled(const char* name, const char* type, const char* help, const char* label, const char* const* values,
                  const uint64_t* samples, uint32_t count) {
        // The HELP and TYPE lines are written once, ahead of the family's samples, as the format
        // wants them. `values` and `samples` must both hold `count` entries.
        family(name, type, help);
        for (uint32_t i = 0; i < count; ++i)
            add("%s{%s=\"%s\"} %llu\n", name, label, values[i], static_cast<unsigned long long>(samples[i]));
    }
    // A family of one sample without labels.
    void scalar(const char* name, const char* type, const char* help, uint64_t value) {
        family(name, type, help);
        add("%s %llu\n", name, static_cast<unsigned long long>(value));
    }
    uint32_t length() const { return failed_ ? 0 : used_; }

private:
    char* out_;
    uint32_t capacity_;
    uint32_t used_ = 0;
    bool failed_ = false;
};

}  // namespace

const char* refusal_reason_name(uint8_t reason) {
    // The range check lets a number outside the table give an empty name instead of a read past
    // its end.
    return reason < REFUSED_COUNT ? REFUSAL_NAMES[reason] : "";
}

const char* cut_reason_name(uint8_t reason) {
    return reason < CUT_COUNT ? CUT_NAMES[reason] : "";
}

uint32_t metrics_text(const metrics_snapshot& s, char* out, uint32_t capacity) {
    // Without this return text_out would have no byte for a terminator, and its room would be 0.
    if (capacity == 0)
        return 0;
    static constexpr const char* TLS_RESULTS[2] = {"ok", "failed"};
    // Same order as TLS_RESULTS, which labels these two by index.
    const uint64_t tls[2] = {s.tls_ok, s.tls_failed};
    text_out t(out, capacity);
    t.labelled("relayhub_peers", "gauge", "Peers in the room, by kind.", "kind", KIND_NAMES, s.peers, 4);
    t.scalar("relayhub_slots", "gauge", "Slots in use: peers the hub serves at once.", s.slots);
    t.scalar("relayhub_accepted_total", "counter", "Connections accepted.", s.accepted);
    t.labelled("relayhub_refused_total", "counter", "Connections refused before they joined, by reason.", "reason",
               REFUSAL_NAMES, s.refused, REFUSED_COUNT);
    t.scalar("relayhub_received_messages_total", "counter",
             "Messages peers sent into the room (a WebSocket message, or one raw or TLS receive).",
             s.received_messages);
    t.scalar("relayhub_received_bytes_total", "counter", "Payload bytes of the messages peers sent into the room.",
             s.received_bytes);
    t.scalar("relayhub_delivered_messages_total", "counter", "Messages handed to receivers, once per receiver.",
             s.delivered_messages);
    t.scalar("relayhub_delivered_bytes_total", "counter", "Payload bytes handed to receivers, once per receiver.",
             s.delivered_bytes);
    t.labelled("relayhub_cut_total", "counter", "Joined peers the hub cut off, by reason.", "reason", CUT_NAMES, s.cut,
               CUT_COUNT);
    t.labelled("relayhub_tls_handshakes_total", "counter", "TLS handshakes, by result.", "result", TLS_RESULTS, tls, 2);
    // The family is left out altogether when there is no positive expiry time, so no sample of 0
    // is reported as a date. The test also keeps a negative value from the unsigned cast.
    if (s.certificate_expiry_s > 0)
        t.scalar("relayhub_certificate_expiry_timestamp_seconds", "gauge",
                 "When the server certificate expires, Unix time.", static_cast<uint64_t>(s.certificate_expiry_s));
    // Written by hand because the information is in the label and the sample is the constant 1.
    // The version is escaped first, since a quote in it would end the label early.
    t.family("relayhub_build_info", "gauge", "The build: its version as a label, value 1.");
    char version[64];
    escape_label(s.version, version, sizeof version);
    t.add("relayhub_build_info{version=\"%s\"} 1\n", version);
    t.scalar("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", s.resident_bytes);
    t.scalar("process_open_fds", "gauge", "Number of open file descriptors.", s.open_fds);
    t.scalar("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
             s.start_time_s);
    return t.length();
}

uint32_t metrics_answer(const metrics_snapshot& s, bool head, char* out, uint32_t capacity) {
    // The text is written behind room for the headers, then moved up.
    constexpr uint32_t HEADERS_ROOM = 192;
    if (capacity <= HEADERS_ROOM)
        return 0;
    // The body comes first because Content-Length needs its size. HEAD renders it too, to announce
    // the same length, and so also fails when it does not fit.
    const uint32_t body = metrics_text(s, out + HEADERS_ROOM, capacity - HEADERS_ROOM);
    if (body == 0)
        return 0;
    char headers[HEADERS_ROOM];
    const int h = std::snprintf(headers, sizeof headers,
                                "HTTP/1.1 200 OK\r\n"
                                "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                                "Cache-Control: no-store\r\n"
                                "Content-Length: %u\r\n"
                                "Connection: close\r\n\r\n",
                                body);
    if (h <= 0 || static_cast<uint32_t>(h) >= sizeof headers)
        return 0;
    const uint32_t hl = static_cast<uint32_t>(h);
    const uint32_t total = head ? hl : hl + body;
    // The headers are shorter than the gap, so the body moves towards the start, and the ranges
    // may overlap. With 150 bytes of headers it goes from offset 192 to 150; for HEAD nothing is
    // moved.
    std::memmove(out + hl, out + HEADERS_ROOM, head ? 0 : body);
    std::memcpy(out, headers, hl);
    // The terminator is not counted in the result. It fits because the body left a byte free and
    // the headers are shorter than their room.
    out[total] = 0;
    return total;
}
