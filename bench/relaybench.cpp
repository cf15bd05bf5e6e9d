// relaybench: load generator and checker for a relay hub on loopback.
//
//   relaybench --kind raw|tls|ws|wss --port P -n N [--scenarios fanout,all,latency]
//              [--sizes 64,1024] [--hub-pid PID] [--label NAME] [more, see --help]
//   relaybench --stream [--size 16384] [--duration 1]
//
// Prints one line per measured phase, "relaybench key=value ...", and exits
// with 1 when any message was lost, duplicated, reordered or corrupted or a
// phase ran out of time, 2 on a usage or set-up failure.
#include "bench/bench_conn.h"
#include "bench/bench_engine.h"
#include "bench/bench_proc.h"
#include "bench/bench_stream.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace bench;

namespace {

// Filled by parse_args over these defaults, then read only by main and its helpers. A bare "--kind
// raw --port P" therefore runs three phases of 1024-byte messages with eight peers.
struct Options {
    Kind kind = Kind::raw;
    std::string host = "127.0.0.1";
    // 0 stands for not given; parse_args refuses it unless --stream is set, which makes --port
    // mandatory for hub runs.
    int port = 0;
    int far_port = 0;
    int peers = 8;
    std::vector<Scenario> scenarios{Scenario::fanout, Scenario::all, Scenario::latency};
    std::vector<uint32_t> sizes{1024};
    double duration = 1.0;   // how long senders send in one phase
    double budget_mb = 128;  // bytes delivered in one throughput phase, at most
    uint64_t max_messages = 200000;
    double max_deliveries = 300000;  // messages received, all receivers together, in one phase
    // Goes to Engine::run in every phase, and in a latency phase it is the message count as well.
    int latency_count = 2000;
    double drain_s = 30;      // time a phase may take after its senders stop
    double time_limit = 300;  // the whole run
    double join_s = 10;
    int threads = 2;
    pid_t hub_pid = 0;
    uint32_t coalesce = 0;  // fan-out and all-to-all: bytes of whole messages per write (0: one message)
    std::string label = "hub";
    bool stream = false;
    uint32_t stream_size = 16384;
};

void usage() {
    std::fputs("usage: relaybench --kind raw|tls|ws|wss --port P [-n N] [options]\n"
               "       relaybench --stream [--size BYTES] [--duration S]\n"
               "  -n N                 peers, 2..32 (8)\n"
               "  --host IPV4          hub address (127.0.0.1)\n"
               "  --far-port P         peers 1..N-1 join the hub at P, bridged to --port's (sender: peer 0)\n"
               "  --scenarios LIST     fanout,all,latency (all three)\n"
               "  --sizes LIST         message sizes in bytes (1024)\n"
               "  --duration S         sending time of one phase (1)\n"
               "  --budget-mb MB       bytes delivered in one throughput phase, at most (128)\n"
               "  --max-messages M     messages per sender in one phase, at most (200000)\n"
               "  --max-deliveries D   messages received in one phase, all receivers together, at most (300000)\n"
               "  --latency-count L    latency samples, at most (2000)\n"
               "  --drain S            time a phase may take after its senders stop (30)\n"
               "  --time-limit S       time limit of the whole run (300)\n"
               "  --join S             time for all peers to join the hub (10)\n"
               "  --threads T          client threads (2)\n"
               "  --coalesce BYTES     fan-out and all-to-all senders write as many whole messages as fit\n"
               "                       BYTES in one write (a TLS record each), as a buffered client does (0:\n"
               "                       one message per write)\n"
               "  --hub-pid PID        read the hub's CPU time and memory from /proc\n"
               "  --label NAME         first field of each result line\n",
               stderr);
}

// Splits s at commas and converts each item with one, which returns false to refuse it. The
// defaults in out are replaced, not extended. An empty s yields no item and is refused, "64,1024,"
// gives two items, and "64,,1024" passes an empty string to one.
template <class T, class F>
bool parse_list(const std::string& s, std::vector<T>& out, F one) {
    out.clear();
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        T v;
        if (!one(item, v))
            return false;
        out.push_back(v);
    }
    return !out.empty();
}

// Walks the arguments once, a later option overriding an earlier one, and checks combinations at
// the end. False means usage error; a missing value or an unreadable number throws instead, and
// main turns both into exit code 2.
bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances the loop's own i past the value, so it must be called exactly once for each
        // option that has one.
        auto val = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--kind") {
            if (!parse_kind(val(), o.kind))
                return false;
        } else if (a == "--host")
            o.host = val();
        else if (a == "--port")
            o.port = std::stoi(val());
        else if (a == "--far-port")
            o.far_port = std::stoi(val());
        else if (a == "-n")
            o.peers = std::stoi(val());
        else if (a == "--scenarios") {
            if (!parse_list<Scenario>(val(), o.scenarios, parse_scenario))
                return false;
        } else if (a == "--sizes") {
            // An item that is no number makes stoul throw, so it ends in main's handler rather
            // than in a false return.
            if (!parse_list<uint32_t>(val(), o.sizes, [](const std::string& s, uint32_t& v) {
                    v = uint32_t(std::stoul(s));
                    return v >= 1 && v <= kMaxChunk - 16;
                }))
                return false;
        } else if (a == "--duration")
            o.duration = std::stod(val());
        else if (a == "--budget-mb")
            o.budget_mb = std::stod(val());
        else if (a == "--max-messages")
            o.max_messages = std::stoull(val());
        else if (a == "--max-deliveries")
            o.max_deliveries = std::stod(val());
        else if (a == "--latency-count")
            o.latency_count = std::stoi(val());
        else if (a == "--drain")
            o.drain_s = std::stod(val());
        else if (a == "--time-limit")
            o.time_limit = std::stod(val());
        else if (a == "--join")
            o.join_s = std::stod(val());
        else if (a == "--threads")
            o.threads = std::stoi(val());
        else if (a == "--coalesce")
            o.coalesce = uint32_t(std::stoul(val()));
        else if (a == "--hub-pid")
            o.hub_pid = pid_t(std::stol(val()));
        else if (a == "--label")
            o.label = val();
        else if (a == "--stream")
            o.stream = true;
        else if (a == "--size")
            o.stream_size = uint32_t(std::stoul(val()));
        else
            return false;
    }
    // Stream mode talks to no hub, so port, peer count and message sizes are not looked at.
    if (o.stream)
        return o.stream_size >= 1;
    if (o.port <= 0 || o.port > 65535 || o.peers < 2 || o.peers > kMaxPeers)
        return false;
    if (o.far_port < 0 || o.far_port > 65535)
        return false;
    // Tested after the loop because --kind may stand behind --sizes on the command line.
    if (kind_ws(o.kind))
        for (uint32_t s : o.sizes)
            if (s < 8)
                return false;  // a WebSocket payload carries sender and sequence number
    return true;
}

// Nearest-rank percentile: the smallest sample with at least the share p at or below it. For five
// samples and p = 0.5 the rank is ceil(2.5) = 3, index 2, the middle one; p = 1.0 gives the
// maximum. v is a copy, so sorting leaves the caller's samples in order. No samples give NAN,
// which fmt prints as "-".
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    // Ranks count from 1 and indexes from 0. The clamping below keeps p = 0 at the first sample
    // and a rank rounded up past the end at the last.
    size_t rank = size_t(std::ceil(p * double(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

std::string fmt(double v, int digits = 1) {
    if (std::isnan(v))
        return "-";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

// Message count for one sender: enough to fill the sending time at the
// speeds seen here, few enough that a hub which queues without limit neither
// holds gigabytes nor takes minutes to drain what it took in.
uint64_t messages_for(const Options& o, Scenario sc, uint32_t size) {
    // Deliveries caused when each sender sends one message: with 8 peers, 7 in a fan-out but 8 * 7
    // = 56 when everyone sends to everyone.
    double copies = sc == Scenario::all ? double(o.peers) * (o.peers - 1) : double(o.peers - 1);
    // The tighter of two limits wins. With the defaults, a fan-out of 1024 bytes gets 128e6 / (7 *
    // 1024) = 17857 messages by bytes and 300000 / 7 = 42857 by deliveries, so 17857. At 64 bytes
    // the byte limit rises to 285714 and the delivery limit decides.
    double m = std::min(o.budget_mb * 1e6 / (copies * size), o.max_deliveries / copies);
    // The lower bound overrides both budgets, so very large messages still give a phase enough
    // traffic to measure.
    return std::clamp<uint64_t>(uint64_t(m), sc == Scenario::all ? 20 : 100, o.max_messages);
}

// Runs the loopback stream without a hub and prints it in the key=value form of the hub phases,
// with "-" where there is nothing to measure, so one parser can read both.
int run_stream(const Options& o) {
    StreamResult r = loopback_stream(o.stream_size, o.duration);
    if (!r.failure.empty()) {
        std::fprintf(stderr, "relaybench: %s\n", r.failure.c_str());
        return 2;
    }
    // Megabytes are 10^6 bytes here and in the hub phases, not MiB.
    double mb = double(r.bytes) / 1e6 / r.elapsed_s;
    // Bytes are turned into messages by integer division, so a partial last message is left out of
    // sent and delivered, while msg_s divides as a double and includes it.
    std::printf("relaybench label=%s kind=tcp scenario=stream n=2 size=%u sent=%llu delivered=%llu "
                "elapsed_s=%.3f msg_s=%.0f mb_s=%.1f p50_us=- p99_us=- max_us=- hub_cpu_pct=- hub_rss_kb=- "
                "hub_hwm_kb=- lost=0 dup=0 reordered=0 corrupt=0 status=ok\n",
                o.label.c_str(), o.stream_size, (unsigned long long)(r.bytes / o.stream_size),
                (unsigned long long)(r.bytes / o.stream_size), r.elapsed_s,
                double(r.bytes) / o.stream_size / r.elapsed_s, mb);
    return 0;
}

}  // namespace

// Parses, starts the watchdog, connects and joins all peers once, then runs every size and
// scenario over the same connections. Each phase thus depends on the one before it having left the
// streams in step.
int main(int argc, char** argv) {
    Options o;
    try {
        if (!parse_args(argc, argv, o)) {
            usage();
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relaybench: %s\n", e.what());
        usage();
        return 2;
    }
    // Line buffering makes each result appear as its phase ends even when stdout is a pipe or
    // file, and keeps finished lines from being lost in _Exit, which does not flush stdio buffers.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (o.stream)
        return run_stream(o);

    // Whatever happens below, the process ends within the time limit.
    const auto start = std::chrono::steady_clock::now();
    // The backstop for a call that never returns. It waits 5 s beyond the limit, so that phases
    // bounded by left() can time out first and still print their result line. The thread is
    // detached and copies the limit, so it holds no reference to main's variables.
    std::thread([limit = o.time_limit] {
        std::this_thread::sleep_for(std::chrono::duration<double>(limit + 5));
        std::fputs("relaybench: time limit reached\n", stderr);
        std::_Exit(1);
    }).detach();
    // Seconds remaining of the whole run; joining and every phase are cut to it.
    auto left = [&] {
        return o.time_limit - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };

    Engine engine(o.kind, o.peers, o.threads);
    engine.set_coalesce(o.coalesce);
    std::string why = engine.connect(o.host, uint16_t(o.port), 10000, uint16_t(o.far_port));
    // Joining is tried only after connect returned an empty reason; either failure is a set-up
    // failure, exit code 2, before any phase is measured.
    if (why.empty())
        why = engine.join(std::min(o.join_s, left()), 200);
    if (!why.empty()) {
        std::fprintf(stderr, "relaybench: %s\n", why.c_str());
        return 2;
    }

    int failures = 0;
    for (uint32_t size : o.sizes) {
        for (Scenario sc : o.scenarios) {
            uint64_t m = sc == Scenario::latency ? uint64_t(o.latency_count) : messages_for(o, sc, size);
            // The sending time plus the drain allowance, 1 + 30 = 31 s by default, or what is left
            // of the run when that is less.
            double limit = std::min(o.duration + o.drain_s, left());
            // The two samples enclose the whole run call, draining included. The CPU share is
            // therefore divided by the time between t_start and t_end, not by elapsed_s.
            ProcSample before = sample_process(o.hub_pid);
            int64_t t_start = now_ns();
            PhaseResult r = engine.run(sc, size, m, o.duration, o.latency_count, limit);
            int64_t t_end = now_ns();
            ProcSample after = sample_process(o.hub_pid);

            // The gravest outcome wins: a failure hides a timeout, and a timeout hides counted
            // message errors, though the error counts are printed in any case.
            std::string status = "ok";
            if (!r.failure.empty())
                status = "failed";
            else if (r.timed_out)
                status = "timeout";
            else if (r.err.total() > 0)
                status = "errors";
            // NAN in place of a zero time makes the rates below come out as nan instead of
            // infinite.
            double el = r.elapsed_s > 0 ? r.elapsed_s : NAN;
            // Throughput is the average per receiver: 70000 deliveries to 7 receivers in 1 s are
            // 10000 msg_s. A latency phase counts its samples instead. The max keeps a phase
            // without receivers from dividing by zero.
            double msg_s = sc == Scenario::latency ? double(r.latency_us.size()) / el
                                                   : double(r.delivered) / std::max(1, r.receivers) / el;
            const double cpu_s = (before.ok && after.ok) ? after.cpu_s - before.cpu_s : NAN;
            // Percent of one core: 0.5 s of CPU time in 2 s gives 25, and a hub with several busy
            // threads can exceed 100.
            double cpu = 100.0 * cpu_s / (double(t_end - t_start) / 1e9);
            // The hub's user + system time per message it delivered: steadier
            // than messages per second on a machine shared with other work.
            // Latency phases deliver too few messages for it to mean much.
            // Coalesced writes are a traffic shape of their own: "fanout_co", "all_co".
            const std::string scenario =
                std::string(scenario_name(sc)) + (o.coalesce != 0 && sc != Scenario::latency ? "_co" : "");
            const uint64_t delivered_msgs = sc == Scenario::latency ? 0 : r.delivered;
            // For example, 0.5 s of CPU time for 100000 deliveries is 5.00 us each. A missing
            // sample or a count of zero leaves NAN, printed as "-".
            double cpu_us = delivered_msgs != 0 ? cpu_s * 1e6 / double(delivered_msgs) : NAN;
            // The strings made inside this call live until the full expression ends, so their
            // c_str() pointers stay valid while printf reads them.
            std::printf("relaybench label=%s kind=%s scenario=%s n=%d size=%u sent=%llu delivered=%llu "
                        "elapsed_s=%.3f msg_s=%.0f mb_s=%.2f p50_us=%s p99_us=%s max_us=%s hub_cpu_pct=%s "
                        "hub_cpu_us_per_msg=%s hub_rss_kb=%s hub_hwm_kb=%s lost=%llu dup=%llu reordered=%llu "
                        "corrupt=%llu status=%s\n",
                        o.label.c_str(), kind_name(o.kind), scenario.c_str(), o.peers, size, (unsigned long long)r.sent,
                        (unsigned long long)r.delivered, r.elapsed_s, msg_s, double(r.delivered_bytes) / 1e6 / el,
                        fmt(percentile(r.latency_us, 0.50)).c_str(), fmt(percentile(r.latency_us, 0.99)).c_str(),
                        fmt(percentile(r.latency_us, 1.0)).c_str(), fmt(cpu).c_str(), fmt(cpu_us, 2).c_str(),
                        after.ok ? std::to_string(after.rss_kb).c_str() : "-",
                        after.ok ? std::to_string(after.hwm_kb).c_str() : "-", (unsigned long long)r.err.lost,
                        (unsigned long long)r.err.dup, (unsigned long long)r.err.reordered,
                        (unsigned long long)r.err.corrupt, status.c_str());
            if (!r.failure.empty())
                std::fprintf(stderr, "relaybench: %s\n", r.failure.c_str());
            // Details go to stderr, which leaves stdout with nothing but result lines.
            for (const auto& f : r.faults)
                std::fprintf(stderr, "relaybench: %s %s n=%d size=%u: %s\n", kind_name(o.kind), scenario.c_str(),
                             o.peers, size, f.c_str());
            if (status != "ok") {
                // After "errors" the remaining phases still run and the exit code becomes 1 at the
                // end; "failed" and "timeout" leave at once.
                ++failures;
                // The streams are out of step after a failed phase; what
                // follows would measure nothing.
                if (status != "errors")
                    return 1;
            }
        }
    }
    return failures ? 1 : 0;
}
