// The measured traffic: N connections to one hub, driven by a few threads
// with non-blocking sockets, through phases that each end only when every
// receiver holds everything that was sent to it (or a time limit passes).
#pragma once

#include "bench/bench_conn.h"
#include "bench/bench_pattern.h"

#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

enum class Scenario { fanout, all, latency };
const char* scenario_name(Scenario s);
bool parse_scenario(const std::string& s, Scenario& out);

struct Errors {
    uint64_t lost = 0;       // messages (raw: whole sizes of bytes) that never arrived
    uint64_t dup = 0;        // messages beyond what was sent
    uint64_t reordered = 0;  // WebSocket messages older than one already seen
    uint64_t corrupt = 0;    // bytes or messages whose content is wrong
    uint64_t total() const { return lost + dup + reordered + corrupt; }
};

struct PhaseResult {
    Scenario scenario = Scenario::fanout;
    uint32_t size = 0;
    int receivers = 0;
    uint64_t sent = 0;       // messages written, all senders together
    uint64_t delivered = 0;  // messages received, all receivers together (raw: bytes / size)
    uint64_t delivered_bytes = 0;
    double elapsed_s = 0;  // phase start to the last byte received
    std::vector<double> latency_us;
    Errors err;
    bool timed_out = false;
    std::string failure;              // a connection failed: its reason
    std::vector<std::string> faults;  // per receiver, the first wrong byte or message
};

int64_t now_ns();

class Engine {
public:
    Engine(Kind kind, int peers, int threads);
    ~Engine();

    // Opens every connection in turn: all to `port`, or, when `far_port` is
    // not 0, peer 0 (the sender of fan-out and latency) to `port` and the
    // others to `far_port` (another hub of the same room). Returns an empty
    // string or the reason.
    std::string connect(const std::string& host, uint16_t port, int timeout_ms, uint16_t far_port = 0);

    // Waits until every peer has joined the hub: peer 0 sends a small message
    // every 50 ms until every other peer has received one, then all traffic
    // is drained for quiet_ms. Returns an empty string or the reason.
    std::string join(double limit_s, int quiet_ms);

    // One measured phase. Senders write messages of size bytes, one write per
    // message, until max_msgs or send_s has passed (latency: one message at a
    // time, until latency_count samples or send_s); the phase ends when every
    // receiver holds everything, or after limit_s.
    PhaseResult run(Scenario sc, uint32_t size, uint64_t max_msgs, double send_s, int latency_count, double limit_s);
    // Fan-out and all-to-all senders write as many whole messages as fit
    // `bytes` in one write (0: one message per write). Set before run().
    void set_coalesce(uint32_t bytes) { coalesce_ = bytes; }

private:
    enum class Mode { sync, quiet, fanout, all, latency };
    struct Peer;
    struct Worker;

    void thread_main(int t);
    void loop(Worker& w);
    void start_phase(Mode m, uint32_t size, uint64_t max_msgs, double send_s, int latency_count, double limit_s,
                     int quiet_ms);
    bool pump(Peer& p, int64_t now);
    // Sends the pong owed to the hub, if any. False while part of it waits
    // for the socket (EPOLLOUT armed) or the write failed.
    bool flush_pong(Peer& p);
    bool next_message(Peer& p, int64_t now);
    void finish_sender(Peer& p);
    void on_readable(Worker& w, Peer& p, int64_t now);
    void consume_raw(Peer& p, const uint8_t* d, size_t n, int64_t now);
    void consume_frames(Peer& p, int64_t now);
    std::string where_from(int s, uint64_t at, const uint8_t* d, size_t n) const;
    void on_message(Peer& p, const uint8_t* d, size_t n, int64_t now);
    void after_data(Peer& p, int64_t now);
    void check_done(Peer& p);
    void latency_hit(Peer& p, int64_t now);
    void latency_check(int64_t now);
    void mark_synced(Peer& p);
    void want_out(Peer& p, bool on);
    void fail(Peer& p, const std::string& why);
    bool is_sender(int s) const;
    bool phase_over(int64_t now) const;

    Kind kind_;
    int peers_;
    int threads_;
    Patterns pat_;
    std::vector<std::unique_ptr<Peer>> peer_;
    std::vector<std::unique_ptr<Worker>> worker_;
    std::vector<std::thread> thread_;
    std::barrier<> start_gate_;
    std::barrier<> end_gate_;
    bool quit_ = false;

    // Phase parameters, written before the start gate and read-only during a phase.
    Mode mode_ = Mode::quiet;
    uint32_t size_ = 0;
    uint32_t coalesce_ = 0;
    uint64_t max_msgs_ = 0;
    int64_t t0_ = 0, send_end_ = 0, deadline_ = 0, quiet_end_ = 0;
    int latency_count_ = 0;
    int receivers_ = 0;

    std::atomic<int> senders_left_{0};
    std::atomic<int> receivers_left_{0};
    std::atomic<int> synced_left_{0};
    std::atomic<uint64_t> final_[kMaxPeers];
    std::atomic<bool> abort_{false};
    std::atomic<bool> timed_out_{false};
    std::mutex why_lock_;
    std::string why_;

    // Latency: hits of the current message; the sender's thread takes the sample.
    std::atomic<int> lat_hits_{0};
    std::atomic<int64_t> lat_last_{0};
    bool lat_waiting_ = false;
    int lat_iter_ = 0;
    int64_t lat_sent_at_ = 0;
    std::vector<double> lat_samples_;
};

}  // namespace bench
