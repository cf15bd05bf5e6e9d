"""Connection churn: thousands of connect, handshake and close cycles of all
four kinds while a steady pair relays and checks every message it gets.

Afterwards the hub's descriptors are back exactly where they started and,
in a plain build, its resident memory has not grown by more than a bound
loose enough for the allocator yet tight enough to catch a leak per
connection. The figures are printed.

CHURN_SECONDS sets the length of the churn (default 45 s).
"""
import collections
import os
import re
import select
import shutil
import signal
import subprocess
import socket
import ssl
import struct
import sys
import threading
import time
import unittest

import hardpeers as hp
from hubproc import Hub, connect

BINARY = os.environ["RELAYHUB"]
PORT = int(os.environ["RELAYHUB_PORT"])
SCALE = hp.time_scale()
CHURN_SECONDS = float(os.environ.get("CHURN_SECONDS", "45"))
WARMUP_SECONDS = 4.0
RSS_GROWTH_BOUND_KB = 8 * 1024
# Allocator arenas the hub may hold beside the main one once every kind has
# churned: its cap is two arenas in all (a plain build; a sanitizer brings
# its own allocator).
ARENAS_BESIDE_MAIN = 1


class CountingHub(Hub):
    """A hub whose console is counted as it arrives rather than kept whole:
    churn prints two lines per connection. Keeps the start of the output,
    its last 64 KB, every warning line, and all of standard error."""

    HEAD = 4096
    TAIL = 65536

    def __init__(self, *args, **kwargs):
        self.log = None
        self.syns = 0
        self.fins = 0
        self.warnings = []
        self._carry = b""
        self._head = ""
        super().__init__(*args, **kwargs)

    def _pump(self, stream, name):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                break
            with self._cond:
                if name == "err":
                    self.err += chunk.decode("utf-8", "replace")
                else:
                    if self.log is None:
                        self.log = open(os.path.join(self.workdir, "console.log"), "wb")
                    self.log.write(chunk)
                    self._count(chunk)
                self._cond.notify_all()

    def _count(self, chunk):
        data = self._carry + chunk
        lines = data.split(b"\n")
        self._carry = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            self.syns += line.count(":: SYN from ")
            self.fins += len(re.findall(r":: server_\d\d\.fin  active", line))
            if ("!!" in line or "ERROR" in line) and len(self.warnings) < 200:
                self.warnings.append(line)
        text = chunk.decode("utf-8", "replace")
        if len(self._head) < self.HEAD:
            self._head += text[:self.HEAD - len(self._head)]
        self.out = (self.out + text)[-self.TAIL:]

    def stop(self):
        super().stop()
        if self.log:
            self.log.close()

    def idle(self, steady):
        with self._lock:
            return self.syns - self.fins == steady


# ---------------------------------------------------------------------------
# The steady pair: a TLS peer and a WebSocket peer, driven by one thread so
# that neither socket is used by two threads. Each side keeps at most WINDOW
# records unacknowledged by the other, so a raw-stream receive at the hub
# never joins more than one frame's worth of records for the WebSocket side.
# ---------------------------------------------------------------------------

RECORD = 96
WINDOW = 16
_PATTERN = bytes(range(256)) * 2


def record(side, seq):
    return side + struct.pack(">Q", seq) + _PATTERN[seq % 256:seq % 256 + RECORD - 9]


# What a churning peer sends first: a TLS record or an upgrade request.
CHURN_STARTS = (b"\x14\x03", b"\x15\x03", b"\x16\x03", b"\x17\x03", b"GET ")


class RecordReader:
    """Parses a side's records out of the payload bytes received. Bytes
    between two records are kept apart as foreign: the opening bytes of a
    churning peer that the hub took for a raw one (see Churner)."""

    def __init__(self, side):
        self.side = side
        self.buf = bytearray()
        self.count = 0
        self.foreign = []
        self.error = None

    def feed(self, data):
        self.buf += data
        while len(self.buf) >= RECORD and self.error is None:
            want = record(self.side, self.count)
            if self.buf.startswith(want):
                del self.buf[:RECORD]
                self.count += 1
                continue
            at = self.buf.find(want)
            if at < 0:
                if len(self.buf) > 256 * 1024:
                    self.error = (f"record {self.count} from side {self.side!r} expected, got "
                                  f"{bytes(self.buf[:160])!r}")
                return
            self.foreign.append(bytes(self.buf[:at]))
            del self.buf[:at]

    def check_foreign(self):
        """None, or what is wrong with the foreign bytes received."""
        for chunk in self.foreign:
            if not chunk.startswith(CHURN_STARTS):
                return f"bytes that no peer sent reached side {self.side!r}'s receiver: {chunk[:160]!r}"
        return None


class SteadyPair(threading.Thread):
    def __init__(self, tls_peer, ws_peer):
        super().__init__(daemon=True)
        self.a, self.b = tls_peer, ws_peer           # a sends side b"A", b sends b"B"
        self.sent = {b"A": 0, b"B": 0}
        self.got_from = {b"A": RecordReader(b"A"), b"B": RecordReader(b"B")}
        self.stop_sending = threading.Event()
        # Set by this thread once it has seen stop_sending: from then on it
        # sends nothing, so `sent` is final and complete() means something.
        self.sending_stopped = threading.Event()
        self.stop = threading.Event()
        self.error = None
        self.longest_wait = 0.0                      # longest time a full window waited

    def run(self):
        try:
            self._run()
        except Exception as e:  # reported by the test
            self.error = repr(e)

    def _run(self):
        last_progress = time.monotonic()
        while not self.stop.is_set():
            sent_any = False
            if self.stop_sending.is_set():
                self.sending_stopped.set()
            elif self.before_sending():
                for side, peer, other in ((b"A", self.a, b"A"), (b"B", self.b, b"B")):
                    if self.sent[side] - self.got_from[other].count < WINDOW:
                        peer.send(record(side, self.sent[side]))
                        self.sent[side] += 1
                        sent_any = True
            ready = [p.sock for p in (self.a, self.b)
                     if isinstance(p.sock, ssl.SSLSocket) and p.sock.pending()]
            if not ready:
                ready, _, _ = select.select([self.a.sock, self.b.sock], [], [], 0 if sent_any else 0.01)
            before = self.got_from[b"A"].count + self.got_from[b"B"].count
            for peer, reader in ((self.a, self.got_from[b"B"]), (self.b, self.got_from[b"A"])):
                if peer.sock in ready:
                    try:
                        peer._recv_some(0.5)
                    except socket.timeout:
                        pass
                    reader.feed(bytes(peer.pending))
                    peer.pending.clear()
                    if reader.error:
                        self.error = reader.error
                        return
            now = time.monotonic()
            if self.got_from[b"A"].count + self.got_from[b"B"].count != before:
                last_progress = now
            self.longest_wait = max(self.longest_wait, now - last_progress) if not self.stop_sending.is_set() \
                else self.longest_wait
            if now - last_progress > 30 * SCALE:
                self.error = "the steady pair got nothing for 30 s"
                return

    def before_sending(self):
        """Runs between the check of stop_sending and the sends it let
        through; a test widens that gap here. False skips this step's sends
        (the step still reads)."""
        return True

    def finish(self, timeout):
        """Stops the sending and waits, bounded, until this thread has
        stopped sending and everything it sent has arrived. A record sent
        after stop_sending was set (its check came first) counts too:
        judging before this thread has seen the stop would call the pair
        complete while its last records are still on their way."""
        self.stop_sending.set()
        deadline = time.monotonic() + timeout
        self.sending_stopped.wait(timeout)
        while not self.complete() and self.error is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.stop.set()
        self.join(10)

    def complete(self):
        return self.sending_stopped.is_set() and \
            all(self.got_from[s].count == self.sent[s] for s in (b"A", b"B"))


class GappedPair(SteadyPair):
    """A steady pair that, once `widen` is set, stops once at a moment when
    it has got everything it sent, between its check of stop_sending and the
    sends that check let through, until the stop has been asked for and a
    little longer. The hub (process `hub_pid`) is then held still for a
    moment, so those last sends cannot come back within the same step of
    the pair: only a judgement that waits for them sees them arrive."""

    def __init__(self, tls_peer, ws_peer, hub_pid):
        super().__init__(tls_peer, ws_peer)
        self.hub_pid = hub_pid
        self.widen = threading.Event()
        self.in_gap = threading.Event()

    def before_sending(self):
        caught_up = all(self.got_from[s].count == self.sent[s] for s in (b"A", b"B"))
        if self.widen.is_set() and not self.in_gap.is_set() and not caught_up:
            # Nothing more is sent until everything sent has come back: a
            # slow (sanitized) hub may otherwise never be caught up with.
            return False
        if self.widen.is_set() and caught_up and not self.in_gap.is_set():
            self.in_gap.set()
            self.stop_sending.wait(5 * SCALE)
            time.sleep(0.2)
            os.kill(self.hub_pid, signal.SIGSTOP)
            threading.Timer(0.5, os.kill, (self.hub_pid, signal.SIGCONT)).start()
        return True


# ---------------------------------------------------------------------------
# Churning peers
# ---------------------------------------------------------------------------

CLOSE_FRAME = hp.ws_frame(b"", opcode=8)
NOT_AN_UPGRADE = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def cycle(kind, ending, where, context):
    """One connection of `kind`: connect, handshake, end it one of three
    ways. What opens the connection is made before connecting and sent at
    once, and the upgrade request over TLS leaves with the client's
    Finished, so the hub's classification window is not spent waiting on
    this process. `where` gets the stage reached and the local port."""
    req, key = hp.ws_request()
    tls = hp.TlsOverSocket(None, timeout=10 * SCALE, context=context) if kind in ("TLS", "WSS") else None
    hello = tls.hello() if tls else b""
    s = connect(PORT, timeout=10 * SCALE)
    where[:] = ["connected", s.getsockname()[1]]
    try:
        if kind == "RAW":
            if ending == 0:
                s.sendall(NOT_AN_UPGRADE)   # consumed by the upgrade test, never relayed
        elif kind == "WS":
            s.sendall(req)

            def recv(left):
                s.settimeout(left)
                return s.recv(4096)
            hp.read_upgrade_answer(recv, key, 10)
            if ending == 0:
                s.sendall(CLOSE_FRAME)
        else:
            tls.sock = s
            s.sendall(hello)
            tls.handshake(then=req if kind == "WSS" else b"")
            where[0] = "TLS handshake done"
            if kind == "WSS":
                hp.read_upgrade_answer(tls.recv, key, 10)
                if ending == 0:
                    tls.send(CLOSE_FRAME)
            elif ending == 0:
                tls.close_notify()
        where[0] = "done"
        if ending == 2:
            reset(s)
        else:
            s.close()
    except BaseException:
        s.close()
        raise


class Churner(threading.Thread):
    """Runs cycles of one kind. A cycle fails when the hub answers late or
    not at all; under heavy load a peer whose first bytes came after the
    classification window is served as a raw one, and its bytes are then
    relayed like any raw peer's (see RecordReader)."""

    def __init__(self, kind, stop):
        super().__init__(daemon=True)
        self.kind, self.stop = kind, stop
        self.cycles = 0
        self.failures = 0
        self.first_errors = []
        self.context = hp.tls_context()
        self.recent = collections.deque(maxlen=20000)   # (local port, ending, stage reached)

    def run(self):
        where = []
        while not self.stop.is_set():
            ending = self.cycles % 3
            where[:] = []
            try:
                cycle(self.kind, ending, where, self.context)
                self.cycles += 1
            except (OSError, ssl.SSLError, AssertionError) as e:
                self.failures += 1
                if len(self.first_errors) < 3:
                    self.first_errors.append(f"{self.kind} port {where[1:]} after '{where[0]}': {e!r}"
                                             if where else repr(e))
                time.sleep(0.05)
            finally:
                if where:
                    self.recent.append((where[1], ending, where[0]))


ENDINGS = ("closing handshake", "close", "reset")


def open_slots(log_path):
    """{slot: client port} of the connections whose fin line is missing."""
    with open(log_path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    state = {}
    for port, syn_slot, fin_slot in re.findall(
            r"SYN from 127\.0\.0\.1:(\d+)  :: server_(\d\d)\.working|server_(\d\d)\.fin", text):
        if syn_slot:
            state[syn_slot] = int(port)
        else:
            state.pop(fin_slot, None)
    return state


def diagnose_stuck(hub, churners, steady_ports):
    """What is known of the connections the hub still holds: the churning
    peer each came from and the hub's thread stacks."""
    hub.log.flush()
    lines = []
    for slot, port in sorted(open_slots(hub.log.name).items()):
        if port in steady_ports:
            continue
        seen = [(c.kind, ENDINGS[e], stage) for c in churners for p, e, stage in c.recent if p == port]
        lines.append(f"slot {slot}: client port {port}, cycles from that port (kind, ending, stage): {seen[-3:]}")
    if shutil.which("gdb"):
        r = subprocess.run(["gdb", "-q", "-batch", "-p", str(hub.proc.pid), "-ex", "thread apply all bt 40"],
                           capture_output=True, text=True, timeout=120)
        busy = []
        for b in r.stdout.split("\nThread ")[1:]:
            inner = b.split(" in work_w ")[0]
            if "bootstrap_p" in b or ("accept" in b and "serve" not in b):
                continue    # the process thread, readers idle in accept
            if " in work_w " in b and "send" not in inner and "tls" not in inner:
                continue    # writers idle, waiting for a message
            busy.append("Thread " + b)
        lines.append("hub threads neither idle in accept nor waiting for a message:\n" + "\n".join(busy)[:60000])
    return "\n".join(lines)


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(name + r":\s+(\d+)", f.read())
    return int(m.group(1)) if m else -1


class Churn(unittest.TestCase):
    def test_churn_of_all_kinds_beside_a_steady_pair(self):
        hub = CountingHub(BINARY, PORT, pem=hp.make_pem())
        # Cleanups run last first: the pipes are closed once the hub is gone.
        self.addCleanup(hub.proc.stderr.close)
        self.addCleanup(hub.proc.stdout.close)
        self.addCleanup(hub.stop)
        hub.wait_for(r":: waiting for client connection\.\.\.", timeout=10)
        pid = hub.proc.pid

        a = hp.join(hub, PORT, "TLS")
        b = hp.join(hub, PORT, "WS")
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        pair = SteadyPair(a, b)
        pair.start()

        all_churners = []

        def churn(seconds):
            stop = threading.Event()
            churners = [Churner(k, stop) for k in hp.KINDS]
            all_churners.extend(churners)
            for c in churners:
                c.start()
            end = time.monotonic() + seconds
            while time.monotonic() < end and pair.error is None and hub.proc.poll() is None:
                time.sleep(0.2)
            stop.set()
            for c in churners:
                c.join(30 * SCALE)
                self.assertFalse(c.is_alive(), f"{c.kind} churner stuck")
            return churners

        def settle(target_fds):
            """Waits until only the pair is connected and, when asked, the
            descriptors are back at `target_fds`."""
            deadline = time.monotonic() + 20 * SCALE
            while time.monotonic() < deadline:
                if hub.idle(2) and (target_fds is None or hp.hub_fds(pid) == target_fds):
                    return True
                time.sleep(0.1)
            return False

        # Warm-up: lazy start-up costs of every kind are paid before the
        # baseline is taken.
        churn(WARMUP_SECONDS)
        if not settle(None):
            self.fail(f"connections left after the warm-up: {hub.syns} SYN, {hub.fins} fin\n"
                      + diagnose_stuck(hub, all_churners, (a.port, b.port)))
        time.sleep(0.5)
        fds0, rss0, threads0 = hp.hub_fds(pid), hp.hub_rss_kb(pid), status_field(pid, "Threads")
        syns0 = hub.syns
        t0 = time.monotonic()
        churners = churn(CHURN_SECONDS)
        elapsed = time.monotonic() - t0
        settled = settle(fds0)
        stuck = "" if settled else diagnose_stuck(hub, all_churners, (a.port, b.port))
        fds1, rss1, threads1 = hp.hub_fds(pid), hp.hub_rss_kb(pid), status_field(pid, "Threads")
        arenas, arena_kb = hp.hub_arenas(pid)

        # The pair finishes what it sent and must have got all of it.
        pair.finish(20 * SCALE)

        cycles = {c.kind: c.cycles for c in churners}
        failures = {c.kind: c.failures for c in churners}
        print(f"\n  churn ({hp.sanitized_build() or 'plain'} build): {sum(cycles.values())} cycles in "
              f"{elapsed:.0f} s {cycles}, hub connections {hub.syns - syns0}, failed cycles {failures}"
              f"{' ' + str([e for c in churners for e in c.first_errors]) if any(failures.values()) else ''}\n"
              f"  steady pair: {pair.sent[b'A']} records TLS->WS, {pair.sent[b'B']} records WS->TLS, "
              f"got {pair.got_from[b'A'].count} and {pair.got_from[b'B'].count}; "
              f"longest wait for the window {pair.longest_wait:.2f} s; "
              f"churn openings relayed to it (late, so taken for raw peers): "
              f"{sum(len(r.foreign) for r in pair.got_from.values())}\n"
              f"  hub descriptors {fds0} -> {fds1}, resident memory {rss0} kB -> {rss1} kB "
              f"({rss1 - rss0:+d} kB), threads {threads0} -> {threads1}, "
              f"allocator arenas beside the main one {arenas} ({arena_kb} kB resident)\n"
              f"  warning lines: {len(hub.warnings)} {hub.warnings[:5]}\n"
              f"  console: {hub.log.name if hub.log else '-'}",
              file=sys.stderr)

        self.assertIsNone(hub.proc.poll(), "hub ended:\n" + hub.out[-3000:] + hub.err[-3000:])
        report = hp.sanitizer_report(hub.err)
        self.assertIsNone(report, report)
        self.assertIsNone(pair.error)
        self.assertTrue(pair.complete(), "steady pair lost records")
        foreign = sum(len(r.foreign) for r in pair.got_from.values())
        for r in pair.got_from.values():
            problem = r.check_foreign()
            self.assertIsNone(problem, problem)
        # Only a churning peer that failed can have been taken for a raw one.
        if foreign:
            self.assertGreater(sum(failures.values()), 0, f"{foreign} foreign messages, no failed cycle")
        for kind in hp.KINDS:
            self.assertGreater(cycles[kind], 0, f"no {kind} cycle completed")
        self.assertTrue(settled, f"descriptors {fds0} -> {fds1} (connections open: {hub.syns - hub.fins})\n"
                        + stuck)
        self.assertEqual(fds1, fds0)
        self.assertEqual(threads1, threads0)
        if not hp.sanitized_build():
            self.assertLess(rss1 - rss0, RSS_GROWTH_BOUND_KB, "resident memory grew")
            self.assertLessEqual(arenas, ARENAS_BESIDE_MAIN, "the slot threads spread over more arenas")
        # The console is kept only when something failed.
        hub.stop()
        os.remove(hub.log.name)

    def test_last_records_of_the_pair_arrive(self):
        """The last record each side of the pair sends arrives with nothing
        sent after it, also when the pair's last sends come after the stop
        was asked for (the gap before them widened)."""
        hub = Hub(BINARY, PORT, pem=hp.make_pem())
        self.addCleanup(hub.stop)
        self.addCleanup(os.kill, hub.proc.pid, signal.SIGCONT)
        hub.wait_for(r":: waiting for client connection\.\.\.", timeout=10)
        a = hp.join(hub, PORT, "TLS")
        b = hp.join(hub, PORT, "WS")
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        pair = GappedPair(a, b, hub.proc.pid)
        pair.start()
        deadline = time.monotonic() + 10 * SCALE
        while pair.sent[b"B"] < 1000 and pair.error is None and time.monotonic() < deadline:
            time.sleep(0.01)
        pair.widen.set()
        self.assertTrue(pair.in_gap.wait(5 * SCALE), "the pair never caught up")
        pair.finish(10 * SCALE)
        self.assertIsNone(pair.error)
        self.assertTrue(pair.complete(), f"sent {pair.sent[b'A']} TLS->WS and {pair.sent[b'B']} WS->TLS, got "
                        f"{pair.got_from[b'A'].count} and {pair.got_from[b'B'].count}")


if __name__ == "__main__":
    unittest.main()
