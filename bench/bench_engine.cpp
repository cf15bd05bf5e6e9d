#include "bench/bench_engine.h"

#include "bench/bench_ws.h"
#include "ws/ws_client_frame.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace bench {

namespace {
// Room for two of the largest payloads and their headers. consume_frames leaves less than one
// whole frame behind, so there is space for the next read.
constexpr size_t kInCapacity = 2 * kMaxChunk + 64;
// 50 ms between two sync messages.
constexpr int64_t kSyncEvery = 50'000'000;
// Lies outside the peer ids, so a sync message that strays into a measured phase cannot pass for a
// peer's message.
constexpr uint32_t kSyncSender = 0xFFFFFFFFu;

// The copy avoids an unaligned read. The bytes are taken in host order, just as next_message
// stores them.
uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

// The monotonic clock does not jump when the system time is set, so differences between threads
// and phases hold.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

const char* scenario_name(Scenario s) {
    switch (s) {
    case Scenario::fanout:
        return "fanout";
    case Scenario::all:
        return "all";
    case Scenario::latency:
        return "latency";
    }
    return "?";
}

bool parse_scenario(const std::string& s, Scenario& out) {
    for (Scenario c : {Scenario::fanout, Scenario::all, Scenario::latency})
        if (s == scenario_name(c)) {
            out = c;
            return true;
        }
    return false;
}

struct Engine::Peer {
    int id = 0;
    int thread = 0;
    Conn conn;
    bool out_armed = false;  // EPOLLOUT requested: the last write would block
    // Sending side.
    bool sender = false, finished = false;
    const uint8_t* out = nullptr;
    size_t out_len = 0, out_off = 0;
    // The pong owed to the hub's last ping (WebSocket), sent between frames.
    uint8_t pong[WS_CLIENT_HEADER_MAX + 125];
    size_t pong_len = 0, pong_off = 0;
    std::vector<uint8_t> frame;
    uint64_t generated = 0, raw_pos = 0;
    uint32_t mask_state = 0;
    int64_t next_sync = 0;
    // Receiving side. got[s]: WebSocket, next sequence number expected from
    // sender s; raw, bytes received from it.
    bool receiver = false, done = false, synced = false;
    // The first in_len bytes are frames not yet consumed. start_phase leaves them alone, because a
    // frame may begin in one phase and end in the next.
    std::vector<uint8_t> in;
    size_t in_len = 0;
    uint64_t got[kMaxPeers] = {};
    uint64_t lat_units = 0;
    int64_t last_rx = 0;
    Errors err;
    std::string first_fault;  // what the first wrong byte or message looked like
};

// One thread's epoll set, the peers it serves and a buffer for raw reads, whose bytes are checked
// at once and not kept.
struct Engine::Worker {
    int index = 0;
    int ep = -1;
    int wake = -1;  // eventfd: a latency sample is ready for the sender's thread
    std::vector<Peer*> peers;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(kMaxChunk);
};

// Both gates count the workers plus the calling thread. A request for 1 peer becomes 2, since a
// relay needs someone to receive.
Engine::Engine(Kind kind, int peers, int threads)
    : kind_(kind), peers_(std::clamp(peers, 2, kMaxPeers)), threads_(std::clamp(threads, 1, peers_)),
      start_gate_(threads_ + 1), end_gate_(threads_ + 1) {
    for (auto& f : final_)
        f = 0;
    for (int i = 0; i < peers_; ++i) {
        auto p = std::make_unique<Peer>();
        p->id = i;
        // Peers are dealt out in turn: with 5 peers on 2 threads, thread 0 gets 0, 2 and 4, thread
        // 1 gets 1 and 3.
        p->thread = i % threads_;
        // A client frame header takes up to 14 bytes in front of the payload.
        p->frame.resize(kMaxChunk + 16);
        p->in.resize(kInCapacity);
        // The xorshift in next_message would stay at 0 for ever if started there. An odd factor
        // times a small positive number is never 0 in 32 bits, and each peer gets its own start.
        p->mask_state = 0x2545F491u * uint32_t(i + 1);
        peer_.push_back(std::move(p));
    }
    for (int t = 0; t < threads_; ++t) {
        auto w = std::make_unique<Worker>();
        w->index = t;
        w->ep = epoll_create1(EPOLL_CLOEXEC);
        w->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // A null pointer marks the eventfd, as every connection registers its Peer.
        ev.data.ptr = nullptr;
        epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wake, &ev);
        worker_.push_back(std::move(w));
    }
    for (auto& p : peer_)
        worker_[size_t(p->thread)]->peers.push_back(p.get());
    // Started last, since the threads use worker_ and the peer lists; they stop at the start gate
    // at once.
    for (int t = 0; t < threads_; ++t)
        thread_.emplace_back([this, t] { thread_main(t); });
}

Engine::~Engine() {
    // Set before the gate opens: the workers parked there test it first and leave without entering
    // a phase. The descriptors are closed only after the joins.
    quit_ = true;
    start_gate_.arrive_and_wait();
    for (auto& t : thread_)
        t.join();
    for (auto& w : worker_) {
        ::close(w->ep);
        ::close(w->wake);
    }
}

// Opens the peers one after another on the calling thread. With far_port set, peer 0 goes to port
// and all others to far_port, so the traffic has to cross from one to the other. The first failure
// ends the loop and names the peer.
std::string Engine::connect(const std::string& host, uint16_t port, int timeout_ms, uint16_t far_port) {
    for (auto& p : peer_) {
        const uint16_t to = (far_port != 0 && p->id != 0) ? far_port : port;
        std::string why = p->conn.open(kind_, host, to, timeout_ms);
        if (!why.empty())
            return "peer " + std::to_string(p->id) + ": " + why;
        // Frames that came with the handshake answer go to the front of the buffer, ahead of
        // anything read later.
        auto& left = p->conn.leftover();
        p->in_len = std::min(left.size(), kInCapacity);
        if (p->in_len > 0)
            std::memcpy(p->in.data(), left.data(), p->in_len);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = p.get();
        epoll_ctl(worker_[size_t(p->thread)]->ep, EPOLL_CTL_ADD, p->conn.fd(), &ev);
    }
    return {};
}

// A connected peer need not be joined yet, so peer 0 repeats a small message until each other peer
// has received something. Only then can a missing message in a measured phase be counted as a
// loss.
std::string Engine::join(double limit_s, int quiet_ms) {
    start_phase(Mode::sync, 8, 0, 0, 0, limit_s, 0);
    if (timed_out_)
        return "not every peer joined the hub within " + std::to_string(limit_s) + " s";
    if (abort_)
        return why_;
    // Sync messages may still be on their way. This phase sends nothing and discards what arrives;
    // its time limit lies 10 s behind its regular end, so the quiet time decides.
    start_phase(Mode::quiet, 0, 0, 0, 0, quiet_ms / 1000.0 + 10, quiet_ms);
    if (abort_)
        return why_;
    return {};
}

// Runs one measured phase and adds up the peers' results. The workers are parked again when
// start_phase returns, so everything is read without locks.
PhaseResult Engine::run(Scenario sc, uint32_t size, uint64_t max_msgs, double send_s, int latency_count,
                        double limit_s) {
    Mode m = sc == Scenario::fanout ? Mode::fanout : sc == Scenario::all ? Mode::all : Mode::latency;
    start_phase(m, size, max_msgs, send_s, latency_count, limit_s, 0);

    PhaseResult r;
    r.scenario = sc;
    r.size = size;
    r.receivers = receivers_;
    r.timed_out = timed_out_;
    r.failure = why_;
    r.latency_us = lat_samples_;
    const bool raw = !kind_ws(kind_);
    // got counts bytes for raw peers and messages for WebSocket peers; unit converts a message
    // count into the same measure.
    const uint64_t unit = raw ? size : 1;
    int64_t last = t0_;
    // A sender stopped by the time limit counts what it had written.
    for (auto& p : peer_)
        if (p->sender && !p->finished)
            final_[p->id] = p->generated;
    for (int s = 0; s < peers_; ++s)
        if (is_sender(s))
            r.sent += final_[s];
    for (auto& p : peer_) {
        if (!p->first_fault.empty())
            r.faults.push_back("peer " + std::to_string(p->id) + ": " + p->first_fault);
        r.err.corrupt += p->err.corrupt;
        r.err.lost += p->err.lost;
        r.err.reordered += p->err.reordered;
        r.err.dup += p->err.dup;
        if (!p->receiver)
            continue;
        last = std::max(last, p->last_rx);
        for (int s = 0; s < peers_; ++s) {
            if (!is_sender(s) || s == p->id)
                continue;
            // Partial messages round up: with size 1000 and 10 messages sent, want is 10000; a raw
            // peer that got 8500 lacks 1500 bytes, which count as 2 lost.
            uint64_t want = final_[s] * unit, got = p->got[s];
            if (got < want)
                r.err.lost += (want - got + unit - 1) / unit;
            if (got > want)
                r.err.dup += (got - want + unit - 1) / unit;
            // Capped at want, so surplus data does not raise the throughput.
            r.delivered_bytes += std::min(got, want) * (raw ? 1 : size);
        }
    }
    r.delivered = r.delivered_bytes / size;
    // Measured to the last arrival at a receiver, which leaves out the time the threads need to
    // notice the end.
    r.elapsed_s = double(last - t0_) / 1e9;
    return r;
}

// Everything is written before the start gate, which hands it to the workers, and the end gate
// hands their results back. It must not be called while a phase runs.
void Engine::start_phase(Mode m, uint32_t size, uint64_t max_msgs, double send_s, int latency_count, double limit_s,
                         int quiet_ms) {
    mode_ = m;
    size_ = size;
    max_msgs_ = max_msgs;
    latency_count_ = latency_count;
    abort_ = false;
    timed_out_ = false;
    why_.clear();
    lat_hits_ = 0;
    lat_last_ = 0;
    lat_waiting_ = false;
    lat_iter_ = 0;
    lat_samples_.clear();
    lat_samples_.reserve(size_t(std::max(latency_count, 0)));
    int senders = 0;
    receivers_ = 0;
    for (auto& p : peer_) {
        p->sender = is_sender(p->id);
        // In the all scenario everyone receives; otherwise everyone but peer 0, the sole sender. A
        // quiet phase has no receivers.
        p->receiver = m != Mode::quiet && (m == Mode::all || p->id != 0);
        p->finished = false;
        p->done = false;
        p->synced = false;
        p->out_len = p->out_off = 0;
        p->generated = p->raw_pos = 0;
        p->next_sync = 0;
        p->lat_units = 0;
        p->last_rx = 0;
        p->err = Errors{};
        p->first_fault.clear();
        std::fill(std::begin(p->got), std::end(p->got), 0);
        senders += p->sender;
        receivers_ += p->receiver;
        final_[p->id] = 0;
    }
    senders_left_ = senders;
    receivers_left_ = receivers_;
    synced_left_ = receivers_;
    t0_ = now_ns();
    send_end_ = t0_ + int64_t(send_s * 1e9);
    deadline_ = t0_ + int64_t(limit_s * 1e9);
    quiet_end_ = t0_ + int64_t(quiet_ms) * 1'000'000;
    start_gate_.arrive_and_wait();
    end_gate_.arrive_and_wait();
}

// Depends on the current mode, so the answers hold only until the next start_phase.
bool Engine::is_sender(int s) const {
    switch (mode_) {
    case Mode::quiet:
        return false;
    case Mode::all:
        return s < peers_;
    default:
        return s == 0;
    }
}

bool Engine::phase_over(int64_t now) const {
    switch (mode_) {
    case Mode::sync:
        return synced_left_.load() == 0;
    case Mode::quiet:
        return now >= quiet_end_;
    default:
        // Senders alone are not enough: their last messages may still be inside the hub or the
        // sockets.
        return senders_left_.load() == 0 && receivers_left_.load() == 0;
    }
}

void Engine::thread_main(int t) {
    for (;;) {
        start_gate_.arrive_and_wait();
        if (quit_)
            return;
        loop(*worker_[size_t(t)]);
        end_gate_.arrive_and_wait();
    }
}

// Each round writes first, then waits for events, reads, and tests for completion. The end
// conditions are looked at once per round, so each step within it has to be short.
void Engine::loop(Worker& w) {
    epoll_event evs[64];
    const bool counting = mode_ == Mode::fanout || mode_ == Mode::all || mode_ == Mode::latency;
    // Only the thread that serves peer 0 starts and closes latency samples, so lat_samples_ needs
    // no lock.
    const bool lat_owner = mode_ == Mode::latency && w.index == peer_[0]->thread;
    for (;;) {
        int64_t now = now_ns();
        if (abort_ || phase_over(now))
            break;
        if (now > deadline_) {
            timed_out_ = true;
            break;
        }
        bool more = false;
        for (Peer* p : w.peers)
            if (p->sender && !p->finished && !p->out_armed)
                more |= pump(*p, now);
        // With more to write it only polls. Otherwise it sleeps 1 ms at most, so that time limits
        // and counters changed by other threads are noticed without an event.
        int n = epoll_wait(w.ep, evs, 64, more ? 0 : 1);
        now = now_ns();
        for (int i = 0; i < n; ++i) {
            if (!evs[i].data.ptr) {
                uint64_t v;
                // The first read takes the counter down to 0 and the next one fails, which ends
                // the loop; an unread counter would wake epoll again and again.
                while (::read(w.wake, &v, sizeof v) > 0) {
                }
                continue;
            }
            Peer& p = *static_cast<Peer*>(evs[i].data.ptr);
            if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                on_readable(w, p, now);
            if ((evs[i].events & EPOLLOUT) && p.out_armed) {
                // Disarmed before pumping, which arms it again if the socket fills up.
                want_out(p, false);
                pump(p, now);
            }
        }
        // Bytes already inside the TLS layer raise no socket event and would otherwise lie there
        // until more arrive.
        for (Peer* p : w.peers)
            if (p->conn.pending())
                on_readable(w, *p, now);
        // A receiver may have everything before the last sender finishes. No further data would
        // then trigger its check, so it is repeated here.
        if (counting && senders_left_.load() == 0)
            for (Peer* p : w.peers)
                check_done(*p);
        if (lat_owner)
            latency_check(now_ns());
    }
}

// A socket is writable most of the time, so EPOLLOUT left armed would wake every round. The flag
// also saves the system call when nothing changes.
void Engine::want_out(Peer& p, bool on) {
    if (p.out_armed == on)
        return;
    p.out_armed = on;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.ptr = &p;
    epoll_ctl(worker_[size_t(p.thread)]->ep, EPOLL_CTL_MOD, p.conn.fd(), &ev);
}

void Engine::fail(Peer& p, const std::string& why) {
    std::lock_guard<std::mutex> g(why_lock_);
    // Several peers may fail at once on different threads; the first reason is kept, as later ones
    // are often its consequences.
    if (why_.empty())
        why_ = "peer " + std::to_string(p.id) + ": " + why;
    abort_ = true;
}

// Writes as much as the socket takes, a few messages at most so that the
// thread goes back to reading. Returns true when it stopped with more to do.
bool Engine::pump(Peer& p, int64_t now) {
    for (int budget = 8; budget > 0; --budget) {
        // Between frames: the pong first; only a sender makes messages.
        if (p.out_off == p.out_len && (!flush_pong(p) || !p.sender || !next_message(p, now)))
            return false;
        long r = p.conn.write_some(p.out + p.out_off, p.out_len - p.out_off);
        if (r > 0) {
            p.out_off += size_t(r);
            continue;
        }
        if (r == Conn::kWouldBlock) {
            want_out(p, true);
            return false;
        }
        fail(p, p.conn.error().empty() ? "write failed" : p.conn.error());
        return false;
    }
    return true;
}

bool Engine::flush_pong(Peer& p) {
    while (p.pong_off < p.pong_len) {
        long r = p.conn.write_some(p.pong + p.pong_off, p.pong_len - p.pong_off);
        if (r > 0) {
            p.pong_off += size_t(r);
            continue;
        }
        if (r == Conn::kWouldBlock)
            want_out(p, true);
        else
            fail(p, p.conn.error().empty() ? "write failed" : p.conn.error());
        return false;
    }
    p.pong_len = p.pong_off = 0;
    return true;
}

// Prepares the sender's next message in out/out_len. Returns false when there
// is none now; marks the sender finished when there will be none.
bool Engine::next_message(Peer& p, int64_t now) {
    const bool ws = kind_ws(kind_);
    uint32_t s = size_;
    switch (mode_) {
    case Mode::quiet:
        return false;
    case Mode::sync:
        // Returning false without finishing the sender means try again later.
        if (now < p.next_sync)
            return false;
        p.next_sync = now + kSyncEvery;
        if (ws) {
            uint8_t pl[8];
            uint32_t a = kSyncSender, b = 0;
            std::memcpy(pl, &a, 4);
            std::memcpy(pl + 4, &b, 4);
            // 0x82 is a final binary frame.
            p.out_len = ws_client_put_frame(p.frame.data(), 0x82, pl, 8, p.mask_state);
            p.out = p.frame.data();
        } else {
            // For raw peers one byte is enough, since any data marks a receiver as joined.
            p.frame[0] = 0;
            p.out = p.frame.data();
            p.out_len = 1;
        }
        p.out_off = 0;
        return true;
    case Mode::fanout:
    case Mode::all:
        if (p.generated >= max_msgs_ || now >= send_end_) {
            finish_sender(p);
            return false;
        }
        break;
    case Mode::latency:
        // One message at a time: the next waits until latency_check has closed the sample.
        if (lat_waiting_)
            return false;
        if (lat_iter_ >= latency_count_ || now >= send_end_) {
            finish_sender(p);
            return false;
        }
        lat_waiting_ = true;
        ++lat_iter_;
        // The time from before the write, so the sample includes the cost of sending.
        lat_sent_at_ = now;
        break;
    }
    // How many messages this write carries: one, or with coalescing as many
    // whole ones as fit (and as the phase still wants).
    const size_t one = ws ? ws_client_header_size(s) + s : s;
    uint64_t count = 1;
    // With 4096 bytes of room and a WebSocket payload of 1000, a message takes 1008 bytes with its
    // header and 4 fit; if the phase wants only 3 more, it is 3. A message larger than the room
    // still goes out alone.
    if (coalesce_ != 0 && mode_ != Mode::latency) {
        const size_t room = std::min<size_t>(coalesce_, kMaxChunk);
        count = std::max<uint64_t>(1, std::min<uint64_t>(room / one, max_msgs_ - p.generated));
    }
    if (ws) {
        p.out_len = 0;
        for (uint64_t i = 0; i < count; ++i) {
            // Payload: sender, sequence number, then filler fixed by both.
            uint8_t* f = p.frame.data() + p.out_len;
            uint8_t* pl = f + ws_client_header_size(s);
            uint32_t id = uint32_t(p.id), seq = uint32_t(p.generated);
            std::memcpy(pl, &id, 4);
            std::memcpy(pl + 4, &seq, 4);
            // WebSocket sizes must be at least 8, the length of the two numbers in front; the
            // subtraction is unsigned.
            std::memcpy(pl + 8, pat_.filler(p.id, p.generated), s - 8);
            // A xorshift step gives each frame a new masking key cheaply, without a random source
            // that would slow the load down.
            p.mask_state ^= p.mask_state << 13;
            p.mask_state ^= p.mask_state >> 17;
            p.mask_state ^= p.mask_state << 5;
            // The payload is already in place behind the header's room: the
            // header is written in front and the payload masked where it is.
            ws_client_put_header(f, 0x82, s, p.mask_state);
            ws_client_mask(pl, s, p.mask_state);
            p.out_len += one;
            ++p.generated;
        }
        p.out = p.frame.data();
    } else {
        // No copy: the raw stream is sent from the pattern itself, at the offset this sender has
        // reached.
        p.out = pat_.raw(p.id, p.raw_pos);
        p.out_len = s * count;
        p.raw_pos += s * count;
        p.generated += count;
    }
    p.out_off = 0;
    return true;
}

void Engine::finish_sender(Peer& p) {
    if (p.finished)
        return;
    p.finished = true;
    // Stored before the counter drops: check_done reads the final counts as soon as it sees no
    // sender left.
    final_[p.id] = p.generated;
    senders_left_.fetch_sub(1);
}

void Engine::on_readable(Worker& w, Peer& p, int64_t now) {
    const bool ws = kind_ws(kind_);
    // A plain socket is read once per readiness so that every connection gets
    // its turn; TLS is read until the record layer has nothing buffered (what
    // it read ahead never wakes epoll again).
    for (;;) {
        long r;
        if (ws) {
            // Reading into no space would ask for 0 bytes, which could look like a closed
            // connection.
            if (p.in_len == kInCapacity) {
                fail(p, "incoming frame larger than the receive buffer");
                return;
            }
            r = p.conn.read_some(p.in.data() + p.in_len, kInCapacity - p.in_len);
            if (r > 0) {
                p.in_len += size_t(r);
                consume_frames(p, now);
            }
        } else {
            r = p.conn.read_some(w.scratch.data(), w.scratch.size());
            if (r > 0)
                consume_raw(p, w.scratch.data(), size_t(r), now);
        }
        if (r == Conn::kWouldBlock)
            return;
        // No phase expects the hub to close, so this ends the run for all peers.
        if (r == Conn::kClosed) {
            fail(p, "the hub closed the connection");
            return;
        }
        if (r < 0) {
            fail(p, p.conn.error());
            return;
        }
        // A plain socket has nothing pending and leaves after one read.
        if (abort_ || !p.conn.pending())
            return;
    }
}

void Engine::consume_raw(Peer& p, const uint8_t* d, size_t n, int64_t now) {
    if (mode_ == Mode::sync || mode_ == Mode::quiet) {
        mark_synced(p);
        return;
    }
    // Peer 0 only sends in fanout and latency, so anything it gets is its own data coming back or
    // stray bytes.
    if (!p.receiver) {
        if (p.first_fault.empty())
            p.first_fault = std::to_string(n) + " bytes at a peer that only sends";
        p.err.corrupt += n;
        return;
    }
    p.last_rx = now;
    // Every byte names its sender (8s .. 8s+7); the runs of one sender are
    // compared with that sender's stream at the offset reached so far.
    size_t i = 0;
    while (i < n) {
        // Byte 19 gives 19 >> 3 = 2, as sender 2 uses the values 16 to 23.
        int s = d[i] >> 3;
        if (s >= peers_ || s == p.id || !is_sender(s)) {
            ++p.err.corrupt;
            ++i;
            continue;
        }
        // Keeps the comparison inside the contiguous pattern data that starts at this offset,
        // which shrinks as the offset moves through the period. A longer run is continued in the
        // next round.
        size_t room = kMaxChunk + kPatternPeriod - p.got[s] % kPatternPeriod;
        // The prefix also ends where another sender's run begins, because the value ranges do not
        // overlap.
        size_t k = common_prefix(d + i, pat_.raw(s, p.got[s]), std::min(n - i, room));
        if (k == 0) {
            if (p.first_fault.empty())
                p.first_fault = "byte " + std::to_string(d[i]) + " at stream offset " + std::to_string(p.got[s]) +
                                " of sender " + std::to_string(s) + ", expected " +
                                std::to_string(*pat_.raw(s, p.got[s])) + ", read of " + std::to_string(n) +
                                " bytes at " + std::to_string(i) + where_from(s, p.got[s], d + i, n - i);
            ++p.err.corrupt;
            // Counts the wrong byte as one position of the stream, so that a single changed byte
            // does not make all later ones look wrong.
            k = 1;
        }
        p.got[s] += k;
        i += k;
    }
    after_data(p, now);
}

// For a fault report: where in sender s's stream, near offset at, the bytes
// at d really come from (a repeat of earlier bytes, or a skip ahead).
std::string Engine::where_from(int s, uint64_t at, const uint8_t* d, size_t n) const {
    // Up to 48 bytes are compared; fewer than 16 could match by chance and give a false origin.
    const size_t probe = std::min<size_t>(n, 48);
    if (probe < 16)
        return {};
    // The stream repeats every kPatternPeriod bytes, so each direction is
    // searched on its own and both nearest matches are told.
    const int64_t span = int64_t(kPatternPeriod) - 1;
    std::string found;
    for (int64_t sign : {-1, 1})
        for (int64_t delta = 1; delta <= span; ++delta) {
            int64_t off = int64_t(at) + sign * delta;
            // The stream has no bytes before offset 0, so the backward search ends there.
            if (off < 0)
                break;
            if (common_prefix(d, pat_.raw(s, uint64_t(off)), probe) == probe) {
                found += std::string(found.empty() ? "; these bytes are the sender's bytes at offset " : " or ") +
                         std::to_string(off) + (sign < 0 ? " (repeated, " : " (skipped ahead, ") +
                         std::to_string(delta) + " bytes)";
                break;
            }
        }
    return found.empty() ? "; they match nowhere near in the sender's stream" : found;
}

void Engine::consume_frames(Peer& p, int64_t now) {
    size_t off = 0;
    uint8_t* b = p.in.data();
    while (!abort_) {
        ws_client_header h;
        const int32_t r = ws_client_read_header(b + off, p.in_len - off, h);
        if (r == WS_CLIENT_HEADER_MORE)
            break;
        if (r == WS_CLIENT_HEADER_BAD) {
            fail(p, "bad frame header from the hub");
            return;
        }
        if (h.payload_len > kMaxChunk) {
            fail(p, "incoming frame of " + std::to_string(h.payload_len) + " bytes");
            return;
        }
        size_t whole = h.header_len + size_t(h.payload_len);
        if (p.in_len - off < whole)
            break;
        uint8_t* pl = b + off + h.header_len;
        if (h.masked)
            ws_client_mask(pl, size_t(h.payload_len), h.key);
        if (h.opcode == 8) {
            fail(p, "close frame from the hub");
            return;
        }
        // A ping (the hub's keepalive) is answered, as every client must;
        // a second one before the first pong left is answered by that pong.
        if (h.opcode == 9 && p.pong_len == 0)
            p.pong_len =
                ws_client_put_frame(p.pong, 0x8A, pl, std::min<size_t>(size_t(h.payload_len), 125), p.mask_state);
        if (h.opcode == 1 || h.opcode == 2) {
            if (!h.fin)
                ++p.err.corrupt;  // neither hub fragments what it sends
            on_message(p, pl, size_t(h.payload_len), now);
        } else if (h.opcode == 0) {
            ++p.err.corrupt;
        }
        off += whole;
    }
    if (off > 0) {
        std::memmove(b, b + off, p.in_len - off);
        p.in_len -= off;
    }
    // The pong leaves at once when no frame of this peer is half written
    // (a sender's pump sends it otherwise, after that frame).
    if (p.pong_len != 0 && p.out_off == p.out_len && !p.out_armed)
        flush_pong(p);
    if (mode_ != Mode::sync && mode_ != Mode::quiet)
        after_data(p, now);
}

// Judges one message by its sender and sequence number, then by its content. Each sender is
// tracked separately, as the hub may interleave them freely.
void Engine::on_message(Peer& p, const uint8_t* d, size_t n, int64_t now) {
    if (mode_ == Mode::sync || mode_ == Mode::quiet) {
        mark_synced(p);
        return;
    }
    if (!p.receiver || n != size_ || n < 8) {
        if (p.first_fault.empty())
            p.first_fault = "message of " + std::to_string(n) + " bytes" + (p.receiver ? "" : " at a sender");
        ++p.err.corrupt;
        return;
    }
    p.last_rx = now;
    uint32_t s = le32(d), seq = le32(d + 4);
    if (s >= uint32_t(peers_) || int(s) == p.id || !is_sender(int(s))) {
        if (p.first_fault.empty())
            p.first_fault = "message from unknown sender " + std::to_string(s);
        ++p.err.corrupt;
        return;
    }
    uint64_t& next = p.got[s];
    if (seq == next) {
        if (std::memcmp(d + 8, pat_.filler(int(s), seq), n - 8) != 0) {
            if (p.first_fault.empty())
                p.first_fault = "wrong content in message " + std::to_string(seq) + " of sender " + std::to_string(s);
            ++p.err.corrupt;
        }
        ++next;
    } else if (seq > next) {
        if (p.first_fault.empty())
            p.first_fault = "message " + std::to_string(seq) + " of sender " + std::to_string(s) + " while " +
                            std::to_string(next) + " was due";
        // With 5 due and 8 arriving, 5, 6 and 7 count as lost and 9 is due next. Moving on keeps
        // run() from counting the gap again.
        p.err.lost += seq - next;
        next = uint64_t(seq) + 1;
    } else {
        // An old number is either late or a repeat; both count here, and the expected number
        // stays.
        ++p.err.reordered;
    }
}

void Engine::after_data(Peer& p, int64_t now) {
    if (mode_ == Mode::latency && p.receiver) {
        // Only whole messages count for raw peers: 2500 bytes of size 1000 are 2. lat_units
        // remembers the last count, so a message split over several reads gives one hit.
        uint64_t units = kind_ws(kind_) ? p.got[0] : p.got[0] / size_;
        if (units > p.lat_units) {
            p.lat_units = units;
            latency_hit(p, now);
        }
    }
    check_done(p);
}

void Engine::check_done(Peer& p) {
    // While any sender is active the final counts are not all known, so nobody can be done.
    if (p.done || !p.receiver || senders_left_.load() != 0)
        return;
    const uint64_t unit = kind_ws(kind_) ? 1 : size_;
    for (int s = 0; s < peers_; ++s)
        if (s != p.id && is_sender(s) && p.got[s] < final_[s] * unit)
            return;
    // Set once, so that receivers_left_ drops by one for each receiver however often the check
    // runs.
    p.done = true;
    receivers_left_.fetch_sub(1);
}

void Engine::latency_hit(Peer& p, int64_t now) {
    // The sample ends at the latest arrival, whichever thread saw it.
    int64_t seen = lat_last_.load();
    // Raises lat_last_ to now unless another thread has stored a later time; a failed exchange
    // reloads seen and tries again.
    while (seen < now && !lat_last_.compare_exchange_weak(seen, now)) {
    }
    // Counted after the time is stored, so whoever sees the full count also sees the latest
    // arrival.
    if (lat_hits_.fetch_add(1) + 1 == receivers_) {
        int owner = peer_[0]->thread;
        // The sender's thread may be asleep in epoll_wait, which would delay the next message. On
        // that thread itself the loop reaches latency_check anyway.
        if (p.thread != owner) {
            uint64_t one = 1;
            ssize_t ignored = ::write(worker_[size_t(owner)]->wake, &one, sizeof one);
            (void)ignored;
        }
    }
}

// On the sender's thread: when every receiver has the message, take the
// sample and let the next message go.
void Engine::latency_check(int64_t now) {
    (void)now;
    if (!lat_waiting_ || lat_hits_.load() < receivers_)
        return;
    // Nanoseconds to microseconds: 250000 ns are stored as 250.
    lat_samples_.push_back(double(lat_last_.load() - lat_sent_at_) / 1e3);
    // Both are cleared before lat_waiting_ allows the next message, whose hits would otherwise be
    // wiped out.
    lat_hits_ = 0;
    lat_last_ = 0;
    lat_waiting_ = false;
}

void Engine::mark_synced(Peer& p) {
    // Repeated sync messages and those arriving in the quiet phase change nothing, so synced_left_
    // drops once per receiver.
    if (mode_ != Mode::sync || !p.receiver || p.synced)
        return;
    p.synced = true;
    synced_left_.fetch_sub(1);
}

}  // namespace bench
