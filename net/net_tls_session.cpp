// The TLS session of a connection, carried through two memory buffers.
//
// The session never touches the socket: encrypted input is written into
// `rbio`, output is taken from `wbio`, and the socket calls run with the
// session lock released, so the reader (recv, peek) and the writer (send)
// share one session and a reader waiting for data never blocks the writer.
//
// Reference rule: `users` is the record's reference plus one per running
// operation. An operation takes its reference together with its copy of the
// session (under the descriptor guard, with the hand-off's connection check
// for send), checks before every step that the record still holds that
// session, and drops the reference when it ends. Whoever brings `users` to 0
// frees the session; a new session is opened only once `users` is 0, so the
// count always belongs to one session.
//
// Lock rule: recv, peek and send hold `lock` around every
// call into the session or its buffers and release it only while they wait
// on the socket; send_now holds it throughout, as it never waits. handshake takes no lock: it runs before the slot's writer
// is woken. Each handshake step sends all its output before the peer is
// waited for, whatever its size.
//
// OpenSSL's error queue is per thread and SSL_get_error reads it, so it is
// cleared before every session call: a failure left by an earlier
// connection on the same thread must not be taken for this one's.
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>

#include "net/net_tls_session.h"
#include "platform/interlocked.h"
#include "tls/tls_context.h"

namespace {

// Largest plaintext handed to one SSL_write, so that the output waiting in
// wbio stays bounded for large messages.
constexpr uint32_t WRITE_CHUNK = 0x30000;

int to_int(uint32_t n) {
    return n > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// False when the lock is gone: the record is being destroyed.
bool lock_take(g_event_t& lock) {
    return event_wait(lock) == 0 && lock.exists.load();
}

void lock_give(g_event_t& lock) {
    event_set(lock);
}

// Frees a session whose last reference is gone, with both its buffers. The
// closing alert SSL_shutdown writes goes with the session: the peer sees the
// socket close.
void session_free(SSL* s) {
    SSL_shutdown(s);
    SSL_free(s);
    ERR_clear_error();
}

// Drops one reference on `s`; the last one frees it and wakes an open()
// waiting for the previous session to go.
void ref_drop(std::atomic<int32_t>& users, SSL* s) {
    if (interlocked_decrement(users) == 0) {
        session_free(s);
        users.notify_all();
    }
}

// Decrypts into buf (consuming the plaintext, or leaving it in the session
// for a peek), receiving more ciphertext into buf with the lock released
// while the session wants it. Returns what SSL_read/SSL_peek last returned:
// >0 bytes, else 0 or less with the cause in err_tls (0 when the socket
// failed or the peer closed). A receive whose SO_RCVTIMEO ran out (the
// keepalive's wait of one interval) comes back the same way, with the
// session untouched: it only ever waits for ciphertext, the part of a record
// already received stays in the session input, and the next call goes on
// from there.
int32_t read_locked(net_tls_session& t, SSL* s, BIO* rb, uint8_t* buf, uint32_t size, bool peek) {
    if (!lock_take(t.lock)) {
        t.err_tls = -1;
        return -1;
    }
    bool held = true;
    int32_t result = -1;
    for (;;) {
        if (t.ssl.load() != s) {
            result = -1;
            t.err_tls = -1;
            break;
        }
        ERR_clear_error();
        result = peek ? SSL_peek(s, buf, to_int(size)) : SSL_read(s, buf, to_int(size));
        if (result > 0) {
            // Every whole record the last socket receive brought is taken
            // out now, so the messages of one receive leave together; a
            // record not yet complete waits for the next receive.
            while (!peek && static_cast<uint32_t>(result) < size && BIO_ctrl_pending(rb) + SSL_pending(s) > 0) {
                ERR_clear_error();
                const int more = SSL_read(s, buf + result, to_int(size - static_cast<uint32_t>(result)));
                if (more <= 0)
                    break;
                result += more;
            }
            break;
        }
        t.err_tls = SSL_get_error(s, result);
        if (t.err_tls != SSL_ERROR_WANT_READ)
            break;

        lock_give(t.lock);
        held = false;
        int32_t n = t.recv_raw(buf, size);
        if (n <= 0) {
            t.err_tls = 0;
            break;
        }
        if (!lock_take(t.lock)) {
            t.err_tls = -1;
            break;
        }
        held = true;
        if (t.ssl.load() != s) {
            t.err_tls = -1;
            break;
        }
        ERR_clear_error();
        int w = BIO_write(rb, buf, n);
        if (w <= 0) {
            t.err_tls = SSL_get_error(s, w);
            break;
        }
    }
    if (held && t.ssl.load() == s) {
        // A key update the peer asked for would be written with the next
        // write, whenever a message comes this peer's way: it is written
        // now, into the session output behind whatever is there. (The
        // session only writes it from a write or a handshake step it is told
        // to take, so it is asked for as a key update of our own.)
        const int pending_update = SSL_get_key_update_type(s);
        if (result > 0 && pending_update != SSL_KEY_UPDATE_NONE) {
            ERR_clear_error();
            if (SSL_key_update(s, pending_update) == 1)
                SSL_do_handshake(s);
            ERR_clear_error();
        }
        // What the session wrote while reading would leave with the next
        // send; the caller is told, so that it has it sent now.
        if (BIO_ctrl_pending(SSL_get_wbio(s)) > 0)
            t.output_waiting.store(true, std::memory_order_relaxed);
    }
    if (held)
        lock_give(t.lock);
    return result;
}

}  // namespace

// A reference on the record's session for the length of one operation.
// The copy of the session and the reference are taken together under the
// descriptor guard, which open() also holds while it installs a session, so
// they always belong to the same session. With `id` (not 0) the connection
// check is part of the same step: a hand-off made for an ended connection
// never reaches the session of the slot's next one.
class tls_session_ref {
public:
    enum result { session, plain, refused, stale };

    tls_session_ref(net_tls_session& t, uint32_t id) : t_(t) {
        std::lock_guard<std::mutex> g(t.so_.guard());
        if (id != 0 && id != t.so_.id_held()) {
            result_ = stale;
            return;
        }
        s_ = t.ssl.load();
        if (s_ == nullptr) {
            result_ = plain;
            return;
        }
        if (interlocked_exchange_add(t.users, 1) <= 0) {
            // The record's reference is gone: the session is being freed.
            interlocked_decrement(t.users);
            s_ = nullptr;
            result_ = refused;
            return;
        }
        rb_ = t.rbio.load();
        wb_ = t.wbio.load();
        result_ = session;
    }
    ~tls_session_ref() {
        if (result_ == session)
            ref_drop(t_.users, s_);
    }
    tls_session_ref(const tls_session_ref&) = delete;
    tls_session_ref& operator=(const tls_session_ref&) = delete;

    result took() const { return result_; }
    SSL* ssl() const { return s_; }
    BIO* rbio() const { return rb_; }
    BIO* wbio() const { return wb_; }

private:
    net_tls_session& t_;
    result result_ = plain;
    SSL* s_ = nullptr;
    BIO* rb_ = nullptr;
    BIO* wb_ = nullptr;
};

net_tls_session::net_tls_session(net_descriptor& so, net_conn_errors& err)
    : err_tls(err.err_tls), err_send(err.err_send), so_(so), err_(err) {
    event_create(lock, true);
}

net_tls_session::~net_tls_session() {
    close_lock();
    close();
}

void net_tls_session::close_lock() {
    event_close(lock);
}

int32_t net_tls_session::recv_raw(uint8_t* buf, uint32_t size, bool peek) {
    return net_plain_recv(so_, err_, buf, size, peek);
}

int32_t net_tls_session::send_raw(const uint8_t* buf, uint32_t len, uint32_t id) {
    return net_plain_send(so_, err_, buf, len, id);
}

int32_t net_tls_session::open(sock_t s) {
    if (!tls_server_enabled() || s == SOCK_NONE)
        return -1;
    // Without its lock the session could not be shared safely between the
    // reader and the writer: such a slot serves no TLS peer.
    if (!lock.exists.load())
        return -1;
    // A record carries one session at a time.
    close();
    // The previous session's last operation (a writer finishing its step)
    // frees it and brings `users` to 0; only then may the count serve a new
    // session. Nothing takes a reference while `ssl` is null.
    for (int32_t u = users.load(); u != 0; u = users.load())
        users.wait(u);

    SSL* session = tls_new_session();
    if (session == nullptr) {
        ERR_clear_error();
        return -1;
    }
    BIO* rb = BIO_new(BIO_s_mem());
    BIO* wb = BIO_new(BIO_s_mem());
    if (rb == nullptr || wb == nullptr) {
        if (rb != nullptr)
            BIO_free(rb);
        if (wb != nullptr)
            BIO_free(wb);
        SSL_free(session);
        ERR_clear_error();
        return -1;
    }
    SSL_set_bio(session, rb, wb);
    {
        std::lock_guard<std::mutex> g(so_.guard());
        interlocked_exchange(users, 1);
        out_at_ = out_len_ = 0;
        output_waiting.store(false, std::memory_order_relaxed);
        rbio = rb;
        wbio = wb;
        ssl = session;
    }
    err_.clear_errors();
    return 0;
}

bool net_tls_session::flush_handshake_output(bio_st* wb) {
    for (;;) {
        int m = BIO_read(wb, p_recv, to_int(p_recv_size));
        if (m <= 0)
            return true;
        if (send_raw(p_recv, static_cast<uint32_t>(m)) <= 0)
            return false;
    }
}

void net_tls_session::note_certificate_refusal(ssl_st* s) {
    const long v = SSL_get_verify_result(s);
    if (v != X509_V_OK)
        certificate_refusal = X509_verify_cert_error_string(v);
    else if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
        certificate_refusal = "no certificate sent";
}

int32_t net_tls_session::handshake() {
    err_tls = -1;
    certificate_refusal = nullptr;
    tls_session_ref ref(*this, 0);
    if (ref.took() != tls_session_ref::session)
        return -1;
    SSL* s = ref.ssl();

    int r = -1;
    if (p_recv == nullptr || p_recv_size == 0) {
        std::printf("p_recv or p_recv_size not set\n");
        return -1;
    }
    for (;;) {
        ERR_clear_error();
        if (SSL_is_init_finished(s))
            break;
        int32_t n = recv_raw(p_recv, p_recv_size);
        if (n <= 0) {
            err_tls = 0;
            break;
        }
        if (ssl.load() != s) {
            err_tls = -1;
            break;
        }
        int w = BIO_write(ref.rbio(), p_recv, n);
        if (w <= 0) {
            err_tls = SSL_get_error(s, w);
            break;
        }
        err_tls = 0;
        r = SSL_accept(s);
        if (r <= 0)
            err_tls = ssl.load() == s ? SSL_get_error(s, r) : -1;
        if (r <= 0 && err_tls == SSL_ERROR_SSL)
            note_certificate_refusal(s);
        if (err_tls == -1)
            break;

        // All the output of this step leaves before the peer is waited
        // for: a first flight larger than the buffer (a long certificate
        // chain) as much as the alert of a failed handshake.
        if (!flush_handshake_output(ref.wbio())) {
            err_tls = -1;
            break;
        }
        if (r == 1 || err_tls != SSL_ERROR_WANT_READ)
            break;
    }
    return r == 1 ? 0 : -1;
}

int32_t net_tls_session::recv(uint8_t* buf, uint32_t size) {
    tls_session_ref ref(*this, 0);
    switch (ref.took()) {
    case tls_session_ref::session:
        return read_locked(*this, ref.ssl(), ref.rbio(), buf, size, false);
    case tls_session_ref::plain:
        return recv_raw(buf, size);
    default:
        err_tls = -1;
        return -1;
    }
}

int32_t net_tls_session::peek(uint8_t* buf, uint32_t size) {
    tls_session_ref ref(*this, 0);
    switch (ref.took()) {
    case tls_session_ref::session:
        return read_locked(*this, ref.ssl(), ref.rbio(), buf, size, true);
    case tls_session_ref::plain:
        return recv_raw(buf, size, true);
    default:
        err_tls = -1;
        return -1;
    }
}

net_tls_session::flush_end net_tls_session::flush_wbio(ssl_st* s, bio_st* wb, uint32_t id, int32_t& sent_total,
                                                       int32_t& failed_send) {
    for (;;) {
        int m = BIO_read(wb, out_, static_cast<int>(TLS_OUT_BUFFER));
        if (m <= 0)
            return flush_end::empty;
        lock_give(lock);
        int32_t sent = send_raw(out_, static_cast<uint32_t>(m), id);
        if (!lock_take(lock))
            return flush_end::lock_gone;
        if (sent <= 0) {
            failed_send = sent;
            return flush_end::send_failed;
        }
        sent_total += sent;
        if (ssl.load() != s)
            return flush_end::session_gone;
    }
}

int32_t net_tls_session::send_locked(ssl_st* s, bio_st* wb, const uint8_t* buf, uint32_t len, uint32_t id, bool& held) {
    uint32_t pos = 0;
    for (;;) {
        if (ssl.load() != s) {
            err_tls = -1;
            return 0;  // closed meanwhile: dropped
        }
        if (pos < len) {
            const uint32_t chunk = len - pos < WRITE_CHUNK ? len - pos : WRITE_CHUNK;
            ERR_clear_error();
            int w = SSL_write(s, buf + pos, static_cast<int>(chunk));
            if (w <= 0) {
                err_tls = SSL_get_error(s, w);
                return w;
            }
            pos += static_cast<uint32_t>(w);

            BUF_MEM* pending = nullptr;
            BIO_get_mem_ptr(wb, &pending);
            if (pending == nullptr) {
                err_tls = SSL_get_error(s, w);
                std::printf("tls.send::tls_bio_get_mem_ptr  %i\n", err_tls.load());
                return w;
            }
        }

        // Everything pending leaves before the next chunk is encrypted:
        // this chunk's records and whatever the reader's session steps left
        // in wbio, in the order the session wrote them.
        int32_t sent_total = 0;
        int32_t failed_send = 0;
        switch (flush_wbio(s, wb, id, sent_total, failed_send)) {
        case flush_end::empty:
            break;
        case flush_end::lock_gone:
            held = false;
            err_tls = -1;
            return 0;
        case flush_end::send_failed:
            err_tls = 0;
            return failed_send;
        case flush_end::session_gone:
            err_tls = -1;
            return 0;  // closed meanwhile: the rest is dropped
        }
        if (pos == len)
            return static_cast<int32_t>(len);
    }
}

int32_t net_tls_session::send(const uint8_t* buf, uint32_t len, uint32_t id) {
    tls_session_ref ref(*this, id);
    switch (ref.took()) {
    case tls_session_ref::stale:
        return 0;
    case tls_session_ref::plain:
        return len == 0 ? 0 : send_raw(buf, len, id);
    case tls_session_ref::refused:
        // The session is being closed: the connection is ending, and what
        // was meant for it is dropped like a stale hand-off.
        err_tls = -1;
        return 0;
    case tls_session_ref::session:
        break;
    }
    // Without its lock the record is being destroyed: dropped.
    if (!lock_take(lock)) {
        err_tls = -1;
        return 0;
    }
    // What send_now could not send at once leaves before anything newer.
    // Nobody else touches out_ meanwhile: send_now runs only while the
    // writer has nothing in flight.
    if (out_at_ < out_len_) {
        const uint32_t at = out_at_;
        const uint32_t m = out_len_ - out_at_;
        out_at_ = out_len_ = 0;
        lock_give(lock);
        const int32_t sent = send_raw(out_ + at, m, id);
        if (!lock_take(lock)) {
            err_tls = -1;
            return 0;
        }
        if (sent <= 0 || ssl.load() != ref.ssl()) {
            lock_give(lock);
            err_tls = sent <= 0 ? 0 : -1;
            return sent <= 0 ? sent : 0;
        }
    }
    bool held = true;
    int32_t result = send_locked(ref.ssl(), ref.wbio(), buf, len, id, held);
    if (held)
        lock_give(lock);
    return result;
}

net_tls_session::now_result net_tls_session::send_now(const so_piece* pieces, uint32_t count, uint32_t id,
                                                      uint32_t* taken) {
    *taken = 0;
    tls_session_ref ref(*this, id);
    switch (ref.took()) {
    case tls_session_ref::stale:
        return now_result::dropped;
    case tls_session_ref::refused:
        err_tls = -1;
        return now_result::dropped;
    case tls_session_ref::plain:
        return net_plain_send_now(so_, err_, pieces, count, id, taken);
    case tls_session_ref::session:
        break;
    }

    // The session lock is held throughout: nothing here waits on the socket.
    SSL* s = ref.ssl();
    if (!lock_take(lock)) {
        err_tls = -1;
        return now_result::dropped;
    }
    now_result result = now_result::all;
    for (uint32_t i = 0; i < count && result == now_result::all; ++i) {
        if (ssl.load() != s) {
            err_tls = -1;
            result = now_result::dropped;
            break;
        }
        if (pieces[i].size == 0)
            continue;
        ERR_clear_error();
        int w = SSL_write(s, pieces[i].data, to_int(pieces[i].size));
        if (w <= 0) {
            err_tls = SSL_get_error(s, w);
            err_send.store(0, std::memory_order_relaxed);
            result = now_result::failed;
        } else {
            *taken += static_cast<uint32_t>(w);
        }
    }
    if (result == now_result::all)
        result = flush_now(ref.wbio(), id);
    lock_give(lock);
    return result;
}

net_tls_session::now_result net_tls_session::flush_now(bio_st* wb, uint32_t id) {
    if (out_at_ < out_len_)
        return now_result::rest;  // older output still waits: this goes behind it
    sock_t fd = acquire_so(id);
    if (fd == SOCK_NONE)
        return now_result::dropped;
    now_result result = now_result::all;
    while (result == now_result::all) {
        int m = BIO_read(wb, out_, static_cast<int>(TLS_OUT_BUFFER));
        if (m <= 0)
            break;
        so_piece piece{out_, static_cast<uint32_t>(m)};
        int32_t n = so_send_now(fd, &piece, 1);
        if (n < 0) {
            err_send.store(sock_last_error(), std::memory_order_relaxed);
            err_tls = 0;
            result = now_result::failed;
        } else if (n < m) {
            out_at_ = static_cast<uint32_t>(n);
            out_len_ = static_cast<uint32_t>(m);
            result = now_result::rest;
        }
    }
    release_so(fd);
    return result;
}

net_tls_session::now_result net_tls_session::close_notify_now(uint32_t id) {
    tls_session_ref ref(*this, id);
    if (ref.took() != tls_session_ref::session)
        return now_result::dropped;
    SSL* s = ref.ssl();
    if (!lock_take(lock))
        return now_result::dropped;
    now_result result = now_result::dropped;
    if (ssl.load() == s) {
        ERR_clear_error();
        // 0: our alert is written, the peer's is still to come; the reader
        // takes it. Anything else needs no further step here.
        SSL_shutdown(s);
        ERR_clear_error();
        result = flush_now(ref.wbio(), id);
    }
    lock_give(lock);
    return result;
}

void net_tls_session::close() {
    SSL* s = ssl.exchange(nullptr);
    rbio = nullptr;
    wbio = nullptr;
    if (s != nullptr)
        ref_drop(users, s);
}
