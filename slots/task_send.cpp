// The hand-off of the messages of one receive (or one control frame) to a
// receiving slot, and that slot's writer.
//
// The send lock (ev_send_done) is held only for moments, never while anyone
// waits on a receiver's socket:
//  - A hand-off that finds the writer idle sends the frames itself, without
//    waiting: as many whole frames as one send buffer holds in one call,
//    the rest in further calls. If the socket took all of it, that is the
//    end: the writer is never woken. What the socket did not take goes into
//    the collecting buffer and the writer is woken for it.
//  - While the writer is busy, further frames are appended to the
//    collecting buffer (p_send_next) as long as they fit; the writer takes
//    the whole buffer over once its current send has returned and sends it
//    in one call, while the next frames collect in the buffer it has just
//    sent from.
//  - A hand-off waits only when the collecting buffer has no room for its
//    next frame, until the writer takes it over. So a receiver that cannot
//    take data slows whoever relays to it once its buffer is full, only the
//    writer ever blocks on a receiver's socket, and the memory stays the
//    slot's two send buffers.
// Everything for one receiver passes through the lock in one order, so
// each sender's messages, pongs and close frames reach it in the order they
// were handed over, each once.
#include <cstring>

#include "platform/console_error.h"
#include "slots/hub.h"
#include "slots/task.h"
#include "ws/ws_control.h"
#include "ws/ws_frame.h"
#include "ws/ws_utf8.h"

void (*hand_off_snapshot_hook)(G_TASK& slot) = nullptr;

namespace {

const char* const SEND_CALL_TEXT = "!! send_packet() !! work_w() !! send(so, p_send, size_send, SO_SEND_FLAGS)";

// What a hand-off sends.
enum class frame_kind : uint8_t {
    data,   // relayed messages: as they are, or framed for a WebSocket receiver
    pong,   // the answer to this connection's ping
    ping,   // the hub's keepalive ping
    close,  // this connection's close frame
};

const uint8_t DRAFT76_END = 0xFF;
// The longest header ws_frame_head writes.
constexpr uint32_t WS_HEAD_MAX = 10;

// What one hand-off has to send and how far it got: the messages of one
// receive (or one control frame), and the place of the next frame in them.
// A message longer than one frame may carry is cut into several frames.
struct handed {
    frame_kind kind;
    const relay_msg* msgs;
    uint32_t count;
    uint16_t code;
    uint32_t at = 0;      // the message the next frame comes from
    uint32_t offset = 0;  // where in it
    uint32_t built = 0;   // frames sent or taken for sending so far
    bool cut = false;     // a message of it went out in continuation frames
    // Dropped rather than waited for when the collecting buffer is full: a
    // receiver that far behind is not reading anyway.
    bool no_wait = false;
    // The caller sends again at once (send_batch): plain sends of this
    // thread's own may leave the end of a segment held.
    bool more = false;
    bool held = false;  // the last send of this thread's own did
    uint32_t held_id = 0;
    // A control frame, built whole once its size is asked for.
    uint8_t control[WS_CONTROL_FRAME_MAX + 4];

    bool done() const { return at == count; }
};

// What a hand-off reads of the receiver's connection, all under the send
// lock. `joined` is set under that lock (join_relay) once the connection's
// id and WebSocket state are final, and cleared under it (leave_relay)
// before they are reset, so these values are always one connection's.
struct receiver {
    uint32_t id = 0;
    uint32_t version = 0;
    bool ws_on = false;
    bool tls = false;
};

// One frame's measure: its payload bytes taken from the message and its
// size on the wire.
struct frame_measure {
    uint32_t payload = 0;
    uint32_t size = 0;
};

// The frames of one send as pieces: headers (or whole control frames) held
// here, payloads where they lie, never copied to build it.
struct frame_pieces {
    so_piece piece[SO_SEND_PIECES_MAX];
    uint32_t count = 0;
    uint32_t size = 0;
    uint8_t heads[SO_SEND_PIECES_MAX / 2][WS_HEAD_MAX];
    uint32_t heads_used = 0;

    // Room for one more frame of `size` bytes within `max` bytes in all.
    bool fits(uint32_t frame_size, uint32_t max) const {
        return count + 3 <= SO_SEND_PIECES_MAX && heads_used < SO_SEND_PIECES_MAX / 2 && max - size >= frame_size;
    }
    void add(const void* data, uint32_t n) {
        if (n == 0)
            return;
        piece[count++] = {data, n};
        size += n;
    }
    void clear() {
        count = 0;
        size = 0;
        heads_used = 0;
    }
    // Copies the bytes from `skip` on to `out`.
    void copy_to(uint8_t* out, uint32_t skip) const {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t n = piece[i].size;
            if (skip >= n) {
                skip -= n;
                continue;
            }
            std::memcpy(out, static_cast<const uint8_t*>(piece[i].data) + skip, n - skip);
            out += n - skip;
            skip = 0;
        }
    }
};

bool lock_send(G_TASK& slot) {
    return slot.sender.lock();
}

void unlock_send(G_TASK& slot) {
    slot.sender.unlock();
}

void wake_room_waiter(G_TASK& slot) {
    if (slot.sender.room_waiters != 0)
        event_set(slot.sender.ev_send_room);
}

// Called with the lock held: gives it back and waits until the writer has
// taken the collected bytes over or gone idle, then takes it again. False
// (lock not held) when the slot's events are gone.
bool wait_room(G_TASK& slot) {
    ++slot.sender.room_waiters;
    unlock_send(slot);
    if (!slot.sender.ev_send_room.exists.load())
        return false;
    event_wait(slot.sender.ev_send_room);
    if (!slot.sender.ev_send_room.exists.load() || !lock_send(slot))
        return false;
    --slot.sender.room_waiters;
    return true;
}

// Marks connection `id` failed, with the lock held: the next hand-offs
// report it, nothing more is sent to it, and its reader ends it.
void note_failure(G_TASK& slot, uint32_t id, int32_t error) {
    // A peer that took nothing within the stall bound is cut once, however
    // many sends to it fail.
    if (error == SOCK_ETIMEDOUT && !(slot.sender.send_result.load() == -1 && slot.sender.fail_conn == id))
        count_shared(slot.counters.cut[CUT_SEND_STALL]);
    slot.sender.mark_failed(id, error);
    slot.ws.tls.abort(id);
}

// Step 1, with the lock held: reads the receiver's connection. False when
// nothing may be sent to it: its last send failed (reported here by the
// first hand-off that meets it, once per connection however many follow
// before its reader ends it; a failure of an earlier connection is not this
// one's, and a send refused because the connection was ending carries no
// code and is not printed), it is not in the relay, or a WebSocket close
// went out.
bool snapshot(G_TASK& slot, receiver& r) {
    if (slot.sender.send_result.load() == -1 && slot.sender.fail_conn == slot.ws.tls.latest_id()) {
        const int32_t e = slot.sender.send_error.load();
        if (slot.sender.fail_reported != slot.sender.fail_conn) {
            slot.sender.fail_reported = slot.sender.fail_conn;
            if (e != 0 && !sock_err_peer_gone(e))
                print_error(static_cast<uint32_t>(e), SEND_CALL_TEXT);
        }
        return false;
    }
    r.id = slot.ws.tls.current_id();
    r.ws_on = slot.ws.ws_on.load() != 0;
    r.version = slot.ws.version.load();
    if (hand_off_snapshot_hook != nullptr)
        hand_off_snapshot_hook(slot);
    if (!slot.joined.load() || r.id == 0)
        return false;
    r.tls = slot.ws.tls.is_tls();
    // A WebSocket connection is sent nothing after its close frame.
    return !(r.ws_on && slot.ws.close_sent.load() != 0);
}

// Step 2a: the next frame's measure; size 0 when nothing of what is left
// can be sent to this receiver. Empty messages reach WebSocket receivers
// only. A WebSocket receiver gets a message as one frame when it fits the
// send buffer with its header. Else stream bytes go as consecutive whole
// messages cut at character boundaries, so text stays text (a byte stream
// has no message bounds to keep), and a WebSocket peer's message as one
// fragmented message (RFC 6455; draft-76 has no fragments and gets whole
// frames cut at character boundaries). The relay loop bounds a WebSocket
// message to one frame of the hub's send buffers, so only a receiver with
// a smaller buffer sees fragments. Any other receiver gets the bytes as
// they are.
frame_measure measure(const G_TASK& slot, const receiver& r, handed& h) {
    frame_measure m;
    if (h.kind != frame_kind::data) {
        if (!r.ws_on)
            return m;
        if (h.kind == frame_kind::pong)
            m.size = ws_pong_frame(r.version, h.msgs[0].data, h.msgs[0].length, h.control, sizeof(h.control));
        else if (h.kind == frame_kind::ping)
            m.size = ws_ping_frame(r.version, h.control, sizeof(h.control));
        else
            m.size = ws_close_frame(r.version, h.code, h.control, sizeof(h.control));
        return m;
    }
    // An empty message is a message to a WebSocket peer (an empty frame); a
    // byte stream cannot carry one.
    while (!h.done() && h.msgs[h.at].length == 0 && !r.ws_on)
        ++h.at;
    if (h.done())
        return m;
    const uint8_t* data = h.msgs[h.at].data + h.offset;
    const uint32_t left = h.msgs[h.at].length - h.offset;
    if (!r.ws_on) {
        m.payload = left < slot.sender.size_send_max ? left : slot.sender.size_send_max;
        m.size = m.payload;
        return m;
    }
    const uint32_t max = ws_payload_max(r.version, slot.sender.size_send_max);
    if (max == 0)
        return m;
    if (left <= max)
        m.payload = left;
    else if (h.msgs[h.at].kind != ws_msg_kind::stream && r.version >= WS_VERSION_RFC6455)
        m.payload = max;  // a fragment of a text message need not end on a character
    else
        m.payload = utf8_split_point(data, left, max);
    m.size = ws_frame_size(r.version, m.payload);
    return m;
}

// The header of the next data frame to a WebSocket receiver, written into
// `head`; returns its size. Stream bytes take the receiver's running UTF-8
// check; a WebSocket peer's message keeps its opcode, on its first frame,
// with FIN on its last.
uint32_t data_head(G_TASK& slot, const receiver& r, handed& h, const frame_measure& m, uint8_t* head) {
    const relay_msg& msg = h.msgs[h.at];
    const uint8_t* payload = msg.data + h.offset;
    if (msg.kind == ws_msg_kind::stream || r.version < WS_VERSION_RFC6455)
        return ws_frame_head(slot.ws, payload, m.payload, head);
    const bool first = h.offset == 0;
    const bool fin = h.offset + m.payload >= msg.length;
    const uint8_t op = first ? ws_message_opcode(slot.ws, msg.kind, msg.data, msg.length) : WS_OP_CONTINUATION;
    if (!fin) {
        slot.sender.cut_owner = &h;
        h.cut = true;
    } else if (!first) {
        slot.sender.cut_owner = nullptr;
    }
    return ws_data_head(op, fin, m.payload, head);
}

// Step 2b: adds the measured frame to `out` and moves past it. Only called
// for a frame that will be sent: the header of stream bytes advances the
// receiver's UTF-8 state, and a close frame marks the connection closed.
void build(G_TASK& slot, const receiver& r, handed& h, const frame_measure& m, frame_pieces& out) {
    ++h.built;
    if (h.kind != frame_kind::data) {
        out.add(h.control, m.size);
        if (h.kind == frame_kind::close)
            slot.ws.close_sent = 1;
        h.at = h.count;
        return;
    }
    const uint8_t* payload = h.msgs[h.at].data + h.offset;
    if (r.ws_on) {
        uint8_t* head = out.heads[out.heads_used++];
        out.add(head, data_head(slot, r, h, m, head));
    }
    out.add(payload, m.payload);
    if (r.ws_on && r.version < 13)
        out.add(&DRAFT76_END, 1);
    h.offset += m.payload;
    if (h.offset >= h.msgs[h.at].length) {
        ++h.at;
        h.offset = 0;
    }
}

// Step 3, writer busy: appends whole frames to the collecting buffer while
// they fit. False when the next frame does not fit (the caller waits).
bool collect(G_TASK& slot, const receiver& r, handed& h, frame_pieces& scratch) {
    // Bytes collected for an ended connection are dropped.
    if (slot.sender.size_next != 0 && slot.sender.next_conn != r.id) {
        slot.sender.size_next = 0;
        slot.sender.next_flush = 0;
    }
    while (!h.done()) {
        const frame_measure m = measure(slot, r, h);
        if (m.size == 0 || m.size > slot.sender.size_send_max) {
            h.at = h.count;
            break;
        }
        if (slot.sender.size_send_max - slot.sender.size_next < m.size)
            return false;
        scratch.clear();
        build(slot, r, h, m, scratch);
        scratch.copy_to(slot.sender.p_send_next + slot.sender.size_next, 0);
        slot.sender.size_next += scratch.size;
        slot.sender.next_conn = r.id;
    }
    return true;
}

// Step 4, writer idle: this thread sends as many whole frames as one send
// buffer holds, in one call that never waits: one gathered send, or (TLS)
// one session write of them copied together into the idle collecting
// buffer, so they make as few records as they can. What the socket does not
// take goes to the writer, which is woken for it. Returns false when the
// send failed or the connection had ended.
bool send_while_idle(G_TASK& slot, const receiver& r, handed& h, frame_pieces& out) {
    out.clear();
    while (!h.done()) {
        const frame_measure m = measure(slot, r, h);
        if (m.size == 0 || m.size > slot.sender.size_send_max) {
            h.at = h.count;
            break;
        }
        if (!out.fits(m.size, slot.sender.size_send_max))
            break;
        build(slot, r, h, m, out);
    }
    if (out.size == 0)
        return true;
    if (r.tls && out.count > 1) {
        out.copy_to(slot.sender.p_send_next, 0);
        const uint32_t n = out.size;
        out.clear();
        out.add(slot.sender.p_send_next, n);
    }
    uint32_t taken = 0;
    sock_set_last_error(0);
    // A session's records always leave at once.
    const bool more = h.more && !r.tls;
    const g_tls_t::now_result result = slot.ws.tls.send_now(out.piece, out.count, r.id, &taken, more);
    // What the socket did not take goes to the writer, whose send carries
    // the held end along.
    h.held = more && result == g_tls_t::now_result::all;
    h.held_id = r.id;
    if (result == g_tls_t::now_result::failed) {
        note_failure(slot, r.id, sock_last_error());
        return false;
    }
    if (result == g_tls_t::now_result::dropped)
        return false;
    if (result == g_tls_t::now_result::rest) {
        // The writer sends the rest: the bytes the socket did not take, or
        // (TLS) the session output still waiting.
        if (!r.tls) {
            out.copy_to(slot.sender.p_send_next, taken);
            slot.sender.size_next = out.size - taken;
        }
        slot.sender.hand_to_writer(r.id, r.tls);
    }
    return true;
}

// Sends the frames of `h` to the slot's peer, in order: at once while the
// writer is idle, else through the collecting buffer, waiting only when
// that is full. Everything goes to the connection found first: when it
// ends meanwhile, the rest is dropped, so a connection that takes the slot
// in between never gets part of a hand-off. True when any frame was sent or
// taken for sending.
bool hand_off(G_TASK& slot, handed& h) {
    // Without a writer nobody would send what is left over: nothing is
    // handed over, and the relaying reader never blocks on this slot.
    if (!slot.write)
        return false;
    if (!lock_send(slot))
        return false;
    frame_pieces out;
    receiver first;
    bool waited = false;
    bool snapped = false;  // `first` holds the connection this hand-off is for
    for (;;) {
        receiver r;
        if (!snapshot(slot, r) || (snapped && r.id != first.id))
            break;
        if (!snapped)
            first = r;
        snapped = true;
        if (h.kind == frame_kind::data && slot.sender.cut_owner != nullptr && slot.sender.cut_owner != &h) {
            // Another hand-off's message is out in part: wait until its
            // last fragment went, passing on a wake-up meant for it.
            if (waited)
                wake_room_waiter(slot);
            if (!wait_room(slot))
                return h.built != 0;
            waited = true;
            continue;
        }
        if (slot.sender.send_busy) {
            // The writer's next send carries what this thread held before.
            h.held = false;
            if (collect(slot, r, h, out) || h.no_wait)
                break;
            if (!wait_room(slot))
                return h.built != 0;
            waited = true;
            continue;
        }
        if (!send_while_idle(slot, r, h, out)) {
            h.built = 0;
            break;
        }
        if (h.done())
            break;
    }
    // A message cut off with its connection leaves nothing to finish.
    if (slot.sender.cut_owner == &h)
        slot.sender.cut_owner = nullptr;
    if (waited || h.cut)
        wake_room_waiter(slot);
    unlock_send(slot);
    return h.built != 0;
}

// Sends what was collected, buffer after buffer, until nothing is left;
// then the writer is idle again. False when the slot's events are gone.
bool serve_collected(G_TASK& slot) {
    bool sent = false;
    int32_t n = 0;
    int32_t error = 0;
    uint32_t id = 0;
    for (;;) {
        if (!lock_send(slot))
            return false;
        // A session failure without a socket error (a fatal alert already
        // ended it) has no code to print; the connection ends all the same.
        if (sent && n < 0)
            note_failure(slot, id, error);
        if (slot.sender.size_next == 0 && !slot.sender.next_flush) {
            slot.sender.send_busy = 0;
            wake_room_waiter(slot);
            unlock_send(slot);
            return true;
        }
        id = slot.sender.next_conn;
        slot.sender.p_send = slot.sender.p_send_next;
        slot.sender.size_send = slot.sender.size_next;
        slot.sender.send_conn = id;
        slot.sender.p_send_next =
            slot.sender.send_flip ? slot.sender.p_send_base : slot.sender.p_send_base + slot.sender.size_send_max;
        slot.sender.send_flip = 1 - slot.sender.send_flip;
        slot.sender.size_next = 0;
        slot.sender.next_flush = 0;
        // Nothing more reaches a connection whose send failed.
        const bool failed = slot.sender.send_result.load() == -1 && slot.sender.fail_conn == id;
        wake_room_waiter(slot);
        unlock_send(slot);

        // The code a failure reports is this send's, never an earlier one's.
        sock_set_last_error(0);
        n = failed ? 0 : slot.ws.tls.send(slot.sender.p_send, slot.sender.size_send.load(), id);
        error = n < 0 ? sock_last_error() : 0;
        sent = true;
    }
}

}  // namespace

bool send_batch(G_TASK& slot, const relay_msg* msgs, uint32_t count, bool more, bool* held, uint32_t* held_id) {
    if (held != nullptr)
        *held = false;
    // Once the hub is stopping, peers are sent their closing messages and
    // nothing after them.
    if (stop_requested.load() || count == 0)
        return false;
    handed h{frame_kind::data, msgs, count, 0};
    h.more = more && held != nullptr;
    const bool reached = hand_off(slot, h);
    if (held != nullptr) {
        *held = reached && h.held;
        *held_id = h.held_id;
    }
    return reached;
}

void push_held(G_TASK& slot, uint32_t id) {
    slot.ws.tls.push(id);
}

bool send_packet(G_TASK& slot, const uint8_t* message, uint32_t length) {
    const relay_msg m{message, length};
    return send_batch(slot, &m, 1);
}

bool send_pong(G_TASK& slot, const uint8_t* payload, uint32_t length) {
    const relay_msg m{payload, length};
    handed h{frame_kind::pong, &m, 1, 0};
    return hand_off(slot, h);
}

bool send_ping(G_TASK& slot) {
    const relay_msg m{nullptr, 0};
    handed h{frame_kind::ping, &m, 1, 0};
    h.no_wait = true;
    return hand_off(slot, h);
}

bool send_ws_close(G_TASK& slot, uint16_t code, bool wait_for_room) {
    const relay_msg m{nullptr, 0};
    handed h{frame_kind::close, &m, 1, code};
    h.no_wait = !wait_for_room;
    return hand_off(slot, h);
}

task_send_state::task_send_state() {
    event_create(ev_send_ready, false);
    event_create(ev_send_done, true);
    event_create(ev_send_room, false);
}

task_send_state::~task_send_state() {
    close_events();
}

void task_send_state::set_buffers(uint8_t* area, uint32_t max) {
    p_send_base = p_send_next = area;
    p_send = nullptr;
    send_flip = 0;
    size_send_max = max;
}

void task_send_state::clear_result() {
    send_result = 0;
    send_error = 0;
    size_send = 0;
}

void task_send_state::close_events() {
    event_close(ev_send_ready);
    event_close(ev_send_done);
    event_close(ev_send_room);
}

void task_send_state::end_writer() {
    event_close(ev_send_ready);
}

bool task_send_state::lock() {
    if (!ev_send_done.exists.load())
        return false;
    event_wait(ev_send_done);
    return ev_send_done.exists.load();
}

void task_send_state::unlock() {
    if (ev_send_done.exists.load())
        event_set(ev_send_done);
}

void task_send_state::hand_to_writer(uint32_t id, bool session_output) {
    if (session_output)
        next_flush = 1;
    next_conn = id;
    send_busy = 1;
    event_set(ev_send_ready);
}

void task_send_state::flush_behind_writer(uint32_t id) {
    if (next_conn != id)
        size_next = 0;
    next_conn = id;
    next_flush = 1;
}

void task_send_state::mark_failed(uint32_t id, int32_t error) {
    send_error = error;
    send_result = -1;
    fail_conn = id;
    if (next_conn == id) {
        size_next = 0;
        next_flush = 0;
    }
}

void task_send_state::seed_collected_for_test(uint32_t id, const uint8_t* data, uint32_t n) {
    std::memcpy(p_send_next + size_next, data, n);
    size_next += n;
    next_conn = id;
    send_busy = 1;
}

void join_relay(G_TASK& slot) {
    const bool locked = lock_send(slot);
    slot.joined = 1;
    if (locked)
        unlock_send(slot);
}

void leave_relay(G_TASK& slot) {
    slot.ws.tls.close();
    const bool locked = lock_send(slot);
    slot.joined = 0;
    slot.connected = 0;
    slot.ws.ws_on = 0;
    if (locked)
        unlock_send(slot);
}

bool take_send_lock_idle(G_TASK& slot) {
    if (!lock_send(slot))
        return false;
    bool waited = false;
    while (slot.sender.send_busy) {
        if (!wait_room(slot))
            return false;
        waited = true;
    }
    if (waited)
        wake_room_waiter(slot);
    return true;
}

bool take_send_lock(G_TASK& slot) {
    return lock_send(slot);
}

void give_send_lock(G_TASK& slot) {
    unlock_send(slot);
}

void wait_send_done(G_TASK& slot) {
    if (!slot.write)
        return;
    if (take_send_lock_idle(slot))
        give_send_lock(slot);
}

int32_t work_w(G_TASK& slot) {
    for (;;) {
        if (!slot.sender.ev_send_ready.exists.load())
            return -1;
        int32_t r = event_wait(slot.sender.ev_send_ready);
        if (!slot.sender.ev_send_ready.exists.load() || r != 0)
            return -1;
        if (!serve_collected(slot))
            return -1;
    }
}
