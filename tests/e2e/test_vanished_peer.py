"""A receiver that vanishes without closing (no FIN, no RST) holds up those
who send to it only for the hub's acknowledgement bound, not for the
kernel's retransmission limit; a receiver that keeps reading, however
slowly, keeps its connection.

The hub under test is built with a short bound (SEND_ACK_TIMEOUT_MS, 3 s)
so that the test stays short. The vanished peer lives in a network
namespace made by the test, joined to the host by a veth pair on a private
/30 of 10.213.77.0/24 that exists only for the test; a firewall rule inside the namespace
then drops its packets. The figures are printed, not judged, apart from
bounds far below the kernel's limit of many minutes.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import hardpeers as hp
from hubproc import Hub, connect
from netns import NETNS_REASON as _NETNS_REASON, Lines, NetNamespace

BINARY = os.environ["RELAYHUB"]
PORT = int(os.environ["RELAYHUB_PORT"])
ACK_BOUND_S = 3.0          # the variant's SEND_ACK_TIMEOUT_MS
SCALE = hp.time_scale()

RECORD = 1024
_PATTERN = bytes(range(256)) * 5


def record(seq):
    """A record that says where it belongs: its number and bytes made from it."""
    return struct.pack(">Q", seq) + _PATTERN[seq % 256:seq % 256 + RECORD - 8]


class Sender(threading.Thread):
    """Sends numbered records at a steady pace and times every send."""

    def __init__(self, sock, pace_s=0.005):
        super().__init__(daemon=True)
        self.sock = sock
        self.pace_s = pace_s
        self.stop = threading.Event()
        self.sent = 0
        self.longest_send_s = 0.0
        self.error = None

    def run(self):
        self.sock.settimeout(120)
        try:
            while not self.stop.is_set():
                t = time.monotonic()
                self.sock.sendall(record(self.sent))
                self.longest_send_s = max(self.longest_send_s, time.monotonic() - t)
                self.sent += 1
                if self.pace_s:
                    time.sleep(self.pace_s)
        except OSError as e:
            self.error = e


class Watcher(threading.Thread):
    """Reads records, checks each one's number and bytes, and keeps the
    time each arrived. `pace` slows it down: at most `chunk` bytes per
    `pace` seconds."""

    def __init__(self, sock, chunk=65536, pace=0.0):
        super().__init__(daemon=True)
        self.sock = sock
        self.chunk = chunk
        self.pace = pace
        self.stop = threading.Event()
        self.arrivals = []
        self.error = None
        self.closed = False

    def run(self):
        buf = bytearray()
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                data = self.sock.recv(self.chunk)
            except socket.timeout:
                continue
            except OSError as e:
                self.error = e
                return
            if not data:
                self.closed = True
                return
            buf += data
            now = time.monotonic()
            while len(buf) >= RECORD:
                seq = len(self.arrivals)
                if bytes(buf[:RECORD]) != record(seq):
                    self.error = AssertionError(f"record {seq} wrong: {bytes(buf[:16]).hex()}")
                    return
                del buf[:RECORD]
                self.arrivals.append(now)
            if self.pace:
                time.sleep(self.pace)

    def longest_gap(self, since):
        times = [since] + [t for t in self.arrivals if t >= since]
        return max((b - a for a, b in zip(times, times[1:])), default=0.0)


class HubCase(unittest.TestCase):
    def start_hub(self):
        self.hub = Hub(BINARY, PORT)
        self.addCleanup(self.hub.stop)
        self.hub.wait_ready()

    def check_sanitizer(self):
        report = hp.sanitizer_report(self.hub.err)
        self.assertIsNone(report, report)

    def steady_pair(self):
        """A joined sender and a joined watcher on loopback."""
        watcher = hp.join(self.hub, PORT, "RAW")
        sender = hp.join(self.hub, PORT, "RAW")
        for p in (watcher, sender):
            self.addCleanup(p.close)
        sender.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
        return Sender(sender.sock), Watcher(watcher.sock), watcher, sender

    def finish(self, sender, watcher, tail_s=1.5):
        """Lets the pair run on, stops the sender, and checks that the watcher
        got every record it sent, in order and intact."""
        time.sleep(tail_s)
        sender.stop.set()
        sender.join(30)
        self.assertFalse(sender.is_alive(), "sender still blocked")
        self.assertIsNone(sender.error, f"sender failed: {sender.error}")
        deadline = time.monotonic() + 20 * SCALE
        while len(watcher.arrivals) < sender.sent and time.monotonic() < deadline and watcher.error is None:
            time.sleep(0.05)
        watcher.stop.set()
        watcher.join(5)
        self.assertIsNone(watcher.error)
        self.assertEqual(len(watcher.arrivals), sender.sent, "records lost for the watcher")


# Runs inside the namespace: connects, then reads and drops everything,
# saying how much it has got.
VANISHING_PEER = r"""
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
s.settimeout(None)
print("connected", s.getsockname()[1], flush=True)
total, said = 0, 0.0
while True:
    d = s.recv(65536)
    if not d:
        print("closed", flush=True)
        break
    total += len(d)
    if time.monotonic() - said > 0.05:
        print("got", total, flush=True)
        said = time.monotonic()
"""


@unittest.skipIf(_NETNS_REASON, _NETNS_REASON)
class VanishedReceiver(HubCase):
    def setUp(self):
        self.ns = NetNamespace()
        self.ns.remove()
        self.addCleanup(self.ns.remove)
        self.ns.create()
        self.start_hub()
        self.peer_proc = None

    def tearDown(self):
        if self.peer_proc:
            if self.peer_proc.poll() is None:
                self.peer_proc.kill()
            self.peer_proc.wait(5)
            self.peer_proc.stdout.close()

    def test_vanished_receiver_holds_others_up_only_for_the_ack_bound(self):
        sender, watcher, _, _ = self.steady_pair()

        # The receiver in the namespace joins and takes what it is sent.
        mark = self.hub.mark()
        self.peer_proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns.name, sys.executable, "-c", VANISHING_PEER,
             NetNamespace.HOST_ADDR, str(PORT)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = Lines(self.peer_proc.stdout)
        first = lines.next(15).split()
        self.assertEqual(first[:1], ["connected"], first)
        slot = hp.slot_of(self.hub, NetNamespace.NS_ADDR, first[1], since=mark)
        # A silent raw peer joins after the classification window.
        self.hub.wait_for(hp.syn_label(first[1], "RAW", NetNamespace.NS_ADDR), timeout=5 * SCALE, since=mark)
        watcher.start()
        sender.start()
        line = lines.next(10 * SCALE).split()
        self.assertEqual(line[:1], ["got"], line)

        # Its packets are now dropped: no FIN, no RST, no acknowledgement.
        fins = self.hub.count(hp.fin_pattern(slot))
        how = self.ns.drop_everything()
        t_drop = time.monotonic()
        self.hub.wait_for(hp.fin_pattern(slot), timeout=30 * SCALE, count=fins + 1)
        t_fin = time.monotonic()

        self.finish(sender, watcher)
        held = watcher.longest_gap(t_drop)
        print(f"\n  vanished receiver ({how}): its slot ended {t_fin - t_drop:.2f} s after its packets "
              f"were dropped (bound {ACK_BOUND_S:.1f} s); the watcher was held up {held:.2f} s, the "
              f"sender's longest send took {sender.longest_send_s:.2f} s; {sender.sent} records relayed",
              file=sys.stderr)
        # Far below the kernel's retransmission limit, which is many minutes.
        self.assertLess(t_fin - t_drop, 20 * SCALE)
        self.assertLess(held, 20 * SCALE)
        self.assertFalse(watcher.closed)
        self.check_sanitizer()


class ReaderThatKeepsUp(HubCase):
    """On loopback: no namespace needed."""

    def setUp(self):
        self.start_hub()

    def test_slow_reader_keeps_its_connection_past_the_bound(self):
        sender, watcher, _, _ = self.steady_pair()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        sock.settimeout(5)
        mark = self.hub.mark()
        sock.connect(("127.0.0.1", PORT))
        self.addCleanup(sock.close)
        slot = hp.slot_of(self.hub, "127.0.0.1", sock.getsockname()[1], since=mark)
        self.hub.wait_for(hp.syn_label(sock.getsockname()[1], "RAW"), timeout=5 * SCALE, since=mark)
        slow = Watcher(sock, chunk=4096, pace=0.1)   # 40 KB/s, less than is sent to it
        sender.pace_s = 0.001
        fins = self.hub.count(hp.fin_pattern(slot))
        for t in (watcher, slow, sender):
            t.start()
        run_s = ACK_BOUND_S * 3
        time.sleep(run_s)
        # Held to the slow reader's pace all along, yet never dropped.
        self.assertEqual(self.hub.count(hp.fin_pattern(slot)), fins,
                         f"slow reader was dropped after {len(slow.arrivals)} records\n" + self.hub.out[-1500:])
        sender.stop.set()
        sender.join(60)
        self.assertIsNone(sender.error)
        slow.pace = 0.0
        deadline = time.monotonic() + 30
        while len(slow.arrivals) < sender.sent and time.monotonic() < deadline and slow.error is None:
            time.sleep(0.05)
        for w in (slow, watcher):
            w.stop.set()
            w.join(5)
            self.assertIsNone(w.error)
            self.assertEqual(len(w.arrivals), sender.sent, "records lost")
        self.assertFalse(slow.closed)
        self.assertEqual(self.hub.count(hp.fin_pattern(slot)), fins)
        print(f"\n  slow reader: {sender.sent} records in {run_s:.0f} s at its own pace "
              f"(the sender's longest send took {sender.longest_send_s:.2f} s), never dropped",
              file=sys.stderr)
        self.check_sanitizer()

    def test_reader_that_takes_nothing_for_the_whole_bound_is_dropped(self):
        sender, watcher, _, _ = self.steady_pair()
        mark = self.hub.mark()
        stalled = connect(PORT)
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        slot = hp.slot_of(self.hub, "127.0.0.1", stalled.getsockname()[1], since=mark)
        self.hub.wait_for(hp.syn_label(stalled.getsockname()[1], "RAW"), timeout=5 * SCALE, since=mark)
        fins = self.hub.count(hp.fin_pattern(slot))
        watcher.start()
        sender.start()
        t0 = time.monotonic()
        # It acknowledges every probe, but its window stays shut.
        self.hub.wait_for(hp.fin_pattern(slot), timeout=30 * SCALE, count=fins + 1)
        t_fin = time.monotonic()
        self.finish(sender, watcher)
        held = watcher.longest_gap(t0)
        print(f"\n  reader taking nothing: dropped {t_fin - t0:.2f} s after the sender began "
              f"(bound {ACK_BOUND_S:.1f} s); the watcher was held up {held:.2f} s",
              file=sys.stderr)
        self.assertLess(held, 20 * SCALE)
        self.check_sanitizer()


if __name__ == "__main__":
    unittest.main()
