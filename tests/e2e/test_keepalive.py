"""Keepalive: a peer that vanished gives its slot back, a quiet link stays up,
and a full room says so.

The hub under test is built with a 2 s keepalive interval and a 3 s
acknowledgement bound (KEEPALIVE_MS=2000, SEND_ACK_TIMEOUT_MS=3000). Peers
vanish inside a network namespace of the test's own (netns.py: every packet
to and from them dropped, no FIN, no RST). Live clients are real ones that
answer pings by themselves: python3-websockets and Node's ws, beside
hand-made frames where the test needs to see every ping. Times are printed;
the bounds asserted are generous for a loaded machine, far below what the
kernel alone would take (about 15 minutes of retransmissions, or forever for
an idle peer).
"""
import asyncio
import json
import os
import re
import select
import ssl
import subprocess
import sys
import threading
import time
import unittest

import hardpeers as hp
from hubproc import Hub, connect, expect_closed, expect_silence, join_raw, recv_exactly
from netns import NETNS_REASON, Lines, NetNamespace

BINARY = os.environ["RELAYHUB"]
PORT = int(os.environ["RELAYHUB_PORT"])
INTERVAL_S = 2.0      # the variant's KEEPALIVE_MS
SCALE = hp.time_scale()
HERE = os.path.dirname(os.path.abspath(__file__))


# What the hub prints when it cuts one connection: the kernel's cut (no
# keepalive answer, data unacknowledged), the WebSocket silence close, or a
# send that failed.
def cut_pattern(slot):
    n = str(int(slot))
    return r"!! tcp\(" + n + r"\)  cut|!! ws\(" + n + r"\)  close 1001|\^ERROR"


def health(port, timeout=5.0):
    """GET /health over a plain socket: (status line, body)."""
    s = connect(port, timeout=timeout)
    try:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = b""
        s.settimeout(timeout)
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], body


def health_peers(port):
    status, body = health(port)
    assert status.startswith(b"HTTP/1.1 200"), status
    return json.loads(body)["peers"]


class PingAnswerer(threading.Thread):
    """A hand-made WebSocket client that answers every ping with a pong and
    keeps the time of each ping and every other frame it gets."""

    def __init__(self, peer):
        super().__init__(daemon=True)
        self.peer = peer
        self.stop = threading.Event()
        self.pings = []
        self.frames = []
        self.closed = False

    def run(self):
        sock = self.peer.sock
        while not self.stop.is_set():
            # A TLS socket may hold decrypted bytes select cannot see.
            buffered = isinstance(sock, ssl.SSLSocket) and sock.pending()
            r, _, _ = select.select([sock], [], [], 0 if buffered else 0.1)
            if not r and not buffered:
                continue
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.closed = True
                return
            for head, payload in self.peer.parser.feed(data):
                if head & 0x0F == 9:
                    self.pings.append(time.monotonic())
                    sock.sendall(hp.ws_frame(payload, opcode=10))
                else:
                    self.frames.append((head, payload))


# A Node ws client: says "open", each ping, each message; ends when its
# standard input closes.
NODE_CLIENT = r"""
const WebSocket = require('ws');
const ws = new WebSocket(process.argv[1]);
ws.on('open', () => console.log('open'));
ws.on('ping', () => console.log('ping'));
ws.on('message', (d) => console.log('message ' + d.toString()));
ws.on('close', (code) => { console.log('close ' + code); process.exit(0); });
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
"""


class WebsocketsClient(threading.Thread):
    """python3-websockets with its own pings off, so only the hub's pings
    keep the link busy; the library answers them by itself."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url = url
        self.opened = threading.Event()
        self.got = []
        self.error = None
        self.to_send = []
        self.done = threading.Event()

    def run(self):
        try:
            asyncio.run(self.main())
        except Exception as e:  # reported by the test
            self.error = e
            self.opened.set()

    async def main(self):
        import websockets
        async with websockets.connect(self.url, ping_interval=None, close_timeout=1) as ws:
            self.opened.set()
            deadline = time.monotonic() + 60
            while not self.done.is_set() and time.monotonic() < deadline:
                while self.to_send:
                    await ws.send(self.to_send.pop(0))
                try:
                    msg = await asyncio.wait_for(ws.recv(), 0.1)
                except asyncio.TimeoutError:
                    continue
                self.got.append(msg)


class HubCase(unittest.TestCase):
    pem = None  # a certificate for TLS and WSS peers, where a case needs one

    def setUp(self):
        self.hub = Hub(BINARY, PORT, pem=self.pem)

        def end():
            self.hub.stop()
            self.hub.proc.stdout.close()
            self.hub.proc.stderr.close()
        self.addCleanup(end)
        self.hub.wait_ready()

    def check_sanitizer(self):
        report = hp.sanitizer_report(self.hub.err)
        self.assertIsNone(report, report)


class LiveAndFrozenClients(HubCase):
    """On loopback: no namespace needed."""

    pem = hp.make_pem()

    def test_clients_that_answer_pings_stay_in_a_silent_room_and_see_a_ping_every_interval(self):
        raw = hp.join(self.hub, PORT, "RAW")
        self.addCleanup(raw.close)
        # Hand-made clients that answer every ping, plain and over TLS: a
        # secure WebSocket's session outlives the reader's timed-out waits.
        answerers = []
        for kind in ("WS", "WSS"):
            hand = hp.join(self.hub, PORT, kind)
            self.addCleanup(hand.close)
            answerers.append(PingAnswerer(hand))
            answerers[-1].start()
            self.addCleanup(answerers[-1].stop.set)

        node = subprocess.Popen(["node", "-e", NODE_CLIENT, f"ws://127.0.0.1:{PORT}/"], cwd=HERE,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

        def end_node():
            node.stdin.close()
            try:
                node.wait(5)
            except subprocess.TimeoutExpired:
                node.kill()
                node.wait(5)
            node.stdout.close()
        self.addCleanup(end_node)
        node_lines = Lines(node.stdout)
        self.assertEqual(node_lines.next(10 * SCALE).strip(), "open")

        py = WebsocketsClient(f"ws://127.0.0.1:{PORT}/")
        py.start()
        self.addCleanup(py.done.set)
        self.assertTrue(py.opened.wait(10 * SCALE))
        self.assertIsNone(py.error)
        # Both library clients have their answer; the hub lets them join right after it.
        time.sleep(0.5 * SCALE)

        fins = self.hub.count(r"\.fin  active")
        silent_s = 3.5 * INTERVAL_S
        t0 = time.monotonic()
        time.sleep(silent_s)
        self.assertEqual(self.hub.count(r"\.fin  active"), fins, self.hub.out[-2000:])
        self.assertEqual(self.hub.count(r"!! ws\("), 0, self.hub.out[-2000:])

        # Every interval a ping, to the hand-made clients and to Node's.
        node_pings = 0
        while True:
            try:
                line = node_lines.q.get_nowait()
            except Exception:
                break
            node_pings += line.strip() == "ping"
        for kind, answerer in zip(("WS", "WSS"), answerers):
            pings = [t for t in answerer.pings if t >= t0]
            gaps = [b - a for a, b in zip(pings, pings[1:])]
            print(f"\n  {silent_s:.0f} s of silence: the hand-made {kind} client got {len(pings)} pings, gaps "
                  f"{', '.join(f'{g:.2f}' for g in gaps)} s", file=sys.stderr)
            self.assertGreaterEqual(len(pings), 2, kind)
            for g in gaps:
                self.assertGreater(g, 0.5 * INTERVAL_S)
                self.assertLess(g, 3 * INTERVAL_S * SCALE)
            self.assertEqual(answerer.frames, [], "only pings in a silent room")
        print(f"  Node's ws got {node_pings} pings since it opened", file=sys.stderr)
        self.assertGreaterEqual(node_pings, 2)

        # Still joined: a raw line reaches all three, a library's message the raw peer.
        raw.send(b"still here")
        self.assertEqual(node_lines.next(5 * SCALE).strip(), "message still here")
        deadline = time.monotonic() + 5 * SCALE
        while (not py.got or not all(a.frames for a in answerers)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(py.got, ["still here"])
        for answerer in answerers:
            self.assertEqual(answerer.frames, [(0x81, b"still here")])
            self.assertFalse(answerer.closed)
        py.to_send.append("hello from websockets")
        self.assertEqual(raw.read_payload(len("hello from websockets")), b"hello from websockets")
        self.check_sanitizer()

    def test_a_client_that_answers_no_ping_is_closed_after_two_intervals(self):
        for kind in ("WS", "WSS"):
            with self.subTest(kind=kind):
                self.frozen(kind)
        self.check_sanitizer()

    def frozen(self, kind):
        mark = self.hub.mark()
        frozen = hp.join(self.hub, PORT, kind)
        self.addCleanup(frozen.close)
        t0 = time.monotonic()
        slot = hp.slot_of(self.hub, "127.0.0.1", frozen.port, since=mark)
        line = r"\n!! ws\(" + str(int(slot)) + r"\)  close 1001: nothing received for 4000 ms"
        self.hub.wait_for(line, timeout=12 * SCALE)
        t_close = time.monotonic() - t0
        self.hub.wait_for(hp.fin_pattern(slot), timeout=5 * SCALE)
        # What it was sent while it read nothing: a ping, then the close.
        frames = []
        frozen.sock.settimeout(5)
        while True:
            try:
                data = frozen.sock.recv(65536)
            except ssl.SSLError:  # no closing alert: the hub did not wait for the socket
                break
            if not data:
                break
            frames += frozen.parser.feed(data)
        print(f"\n  a {kind} client answering no ping: closed {t_close:.2f} s after it joined "
              f"(two intervals: {2 * INTERVAL_S:.0f} s); frames {frames}", file=sys.stderr)
        self.assertGreater(t_close, 1.5 * INTERVAL_S)
        self.assertEqual(frames, [(0x89, b""), (0x88, b"\x03\xe9")])
        self.assertEqual(len(re.findall(cut_pattern(slot), self.hub.out[mark:])), 1)


class FullRoom(HubCase):
    def test_a_full_room_refuses_at_once_and_serves_the_next_client_when_a_slot_frees(self):
        # Each sends a byte first (read off the others by join_raw), so it
        # joins at once; each is in the room once join_raw returns.
        peers = join_raw(self.hub, PORT, 32, prefix=b".")
        for s in peers:
            self.addCleanup(s.close)
        self.hub.wait_for(r"active 32/32", timeout=10 * SCALE)
        syns = self.hub.count(r":: SYN from ")

        # A WebSocket client and an HTTP request are told 503, quickly.
        req, _ = hp.ws_request()
        for what, request in (("WebSocket", req), ("HTTP", b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")):
            s = connect(PORT)
            t0 = time.monotonic()
            s.sendall(request)
            answer = recv_exactly(s, 12, timeout=5 * SCALE)
            took = time.monotonic() - t0
            expect_closed(s, 5 * SCALE)
            s.close()
            print(f"\n  full room: a {what} request got {answer!r} after {took * 1000:.0f} ms", file=sys.stderr)
            self.assertEqual(answer, b"HTTP/1.1 503")
            self.assertLess(took, 3 * SCALE)
        # A raw client that sends nothing is closed.
        s = connect(PORT)
        t0 = time.monotonic()
        expect_closed(s, 5 * SCALE)
        print(f"  full room: a silent raw client closed after {(time.monotonic() - t0) * 1000:.0f} ms",
              file=sys.stderr)
        s.close()
        # One line per refusal, at most one a second.
        self.hub.wait_for(r"!! full  refused", timeout=2)
        said = self.hub.count(r"\n!! full  refused 127\.0\.0\.1:\d+: all 32 slots are taken")
        self.assertGreaterEqual(said, 1)
        self.assertLessEqual(said, 3)

        # A flood: one line a second at most, the rest counted.
        lines = self.hub.count(r"!! full  refused")
        t0 = time.monotonic()
        for _ in range(20):
            s = connect(PORT)
            s.sendall(b"x")
            expect_closed(s, 5 * SCALE)
            s.close()
        flood_s = time.monotonic() - t0
        said = self.hub.count(r"!! full  refused") - lines
        self.assertLessEqual(said, 2 + int(flood_s))
        # Nothing reached the room, and no slot was touched.
        self.assertEqual(self.hub.count(r":: SYN from "), syns)
        for s in peers[:4]:
            expect_silence(s, 0.1)

        # A slot frees: the next client is served.
        fins = self.hub.count(r"\.fin  active")
        peers[0].close()
        self.hub.wait_for(r"\.fin  active 31/32", count=1, timeout=5 * SCALE)
        self.assertEqual(self.hub.count(r"\.fin  active"), fins + 1)
        newcomer = join_raw(self.hub, PORT, 1)[0]
        self.addCleanup(newcomer.close)
        self.hub.wait_for(r"active 32/32", count=2, timeout=5 * SCALE)
        newcomer.sendall(b"in at last")
        self.assertEqual(recv_exactly(peers[1], 10, 5 * SCALE), b"in at last")
        self.check_sanitizer()


# Runs inside the namespace: a raw peer that reads and says what it got, or
# a WebSocket peer (hand-made, RFC 6455) that answers every ping.
NS_PEER = r"""
import base64, os, socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
print("connected", s.getsockname()[1], flush=True)
kind, buf = sys.argv[3], b""
if kind == "WS":
    key = base64.b64encode(os.urandom(16))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    buf = buf.split(b"\r\n\r\n", 1)[1]
s.settimeout(None)
while True:
    d = s.recv(65536)
    if not d:
        print("closed", flush=True)
        break
    if kind != "WS":
        print("got", len(d), flush=True)
        continue
    buf += d
    while len(buf) >= 2 and len(buf) >= 2 + (buf[1] & 0x7F):
        op, n = buf[0] & 0x0F, buf[1] & 0x7F
        payload, buf = buf[2:2 + n], buf[2 + n:]
        if op == 9:
            s.sendall(bytes([0x8A, 0x80 | n]) + b"\0\0\0\0" + payload)
            print("ping", flush=True)
"""


@unittest.skipIf(NETNS_REASON, NETNS_REASON)
class VanishedPeers(HubCase):
    def setUp(self):
        self.ns = NetNamespace()
        self.ns.remove()
        self.addCleanup(self.ns.remove)
        self.ns.create()
        super().setUp()

    def ns_peer(self, kind):
        """A peer of `kind` in the namespace; returns (its lines, its slot)."""
        mark = self.hub.mark()
        proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns.name, sys.executable, "-c", NS_PEER, NetNamespace.HOST_ADDR,
             str(PORT), kind], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait(5)
            proc.stdout.close()
        self.addCleanup(end)
        lines = Lines(proc.stdout)
        first = lines.next(15 * SCALE).split()
        self.assertEqual(first[:1], ["connected"], first)
        return lines, hp.slot_of(self.hub, NetNamespace.NS_ADDR, first[1], since=mark)

    def vanish_and_wait(self, slots, bound_s):
        """Drops the namespace's packets; returns how, and seconds to each fin."""
        fins = {slot: self.hub.count(hp.fin_pattern(slot)) for slot in slots}
        how = self.ns.drop_everything()
        t_drop = time.monotonic()
        took = {}
        for slot in slots:
            self.hub.wait_for(hp.fin_pattern(slot), timeout=bound_s * SCALE, count=fins[slot] + 1)
            took[slot] = time.monotonic() - t_drop
        return how, took

    def test_idle_raw_and_websocket_peers_that_vanish_give_their_slots_back(self):
        _, raw_slot = self.ns_peer("RAW")
        ws_lines, ws_slot = self.ns_peer("WS")
        # The WebSocket peer answers a ping: alive, and pinged.
        self.assertEqual(ws_lines.next(3 * INTERVAL_S * SCALE).strip(), "ping")
        time.sleep(1.5 * SCALE)  # the raw peer past its classification window
        self.assertEqual(health_peers(PORT), 2)

        how, took = self.vanish_and_wait([raw_slot, ws_slot], 12)
        print(f"\n  vanished idle peers ({how}): raw slot free after {took[raw_slot]:.2f} s, WebSocket "
              f"after {took[ws_slot]:.2f} s (interval {INTERVAL_S:.0f} s)", file=sys.stderr)
        self.assertEqual(health_peers(PORT), 0)
        for slot in (raw_slot, ws_slot):
            self.assertEqual(self.hub.count(cut_pattern(slot)), 1, self.hub.out[-2000:])
        self.check_sanitizer()

    def test_a_raw_peer_that_vanishes_in_a_talking_room_is_cut_with_one_line_and_the_room_goes_on(self):
        watcher = hp.join(self.hub, PORT, "RAW")
        talker = hp.join(self.hub, PORT, "RAW")
        for p in (watcher, talker):
            self.addCleanup(p.close)
        lines, slot = self.ns_peer("RAW")
        time.sleep(1.5 * SCALE)  # past its classification window

        stop = threading.Event()
        sent = []

        def talk():
            while not stop.is_set() and len(sent) < 200:
                line = f"line {len(sent):03d}\n".encode()
                talker.sock.sendall(line)
                sent.append(line)
                stop.wait(0.5)
        t = threading.Thread(target=talk, daemon=True)
        t.start()
        self.addCleanup(stop.set)
        self.assertEqual(lines.next(5 * SCALE).split()[:1], ["got"])

        mark = self.hub.mark()
        how, took = self.vanish_and_wait([slot], 12)
        time.sleep(1.5)
        stop.set()
        t.join(5)
        got = recv_exactly(watcher.sock, sum(len(x) for x in sent), 10 * SCALE)
        reports = re.findall(cut_pattern(slot), self.hub.out[mark:])
        print(f"\n  vanished raw peer in a talking room ({how}): cut after {took[slot]:.2f} s "
              f"(bound 3 s), reports {reports}; the watcher got all {len(sent)} lines", file=sys.stderr)
        self.assertEqual(got, b"".join(sent))
        self.assertEqual(len(reports), 1, self.hub.out[mark:])
        self.assertLess(took[slot], 12 * SCALE)
        self.check_sanitizer()


if __name__ == "__main__":
    unittest.main()
