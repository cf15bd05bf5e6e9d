"""Hubs joined into one room through NATS: the built relaybridge between
built hubs and nats-server processes of the test's own, on loopback.

Peers are real clients: plain sockets (raw) and the websocket-client package
(WebSocket and secure WebSocket), so this module runs on Debian's python3.
"""
import json
import os
import random
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import websocket

from hardpeers import make_pem
from hubproc import Hub, expect_silence, join_raw, recv_exactly

HUB_A = os.environ["RELAYHUB_A"]
HUB_B = os.environ["RELAYHUB_B"]
HUB_C = os.environ["RELAYHUB_C"]
BRIDGE = os.environ["RELAYBRIDGE"]
PORT_A = int(os.environ["HUB_PORT_A"])
PORT_B = int(os.environ["HUB_PORT_B"])
PORT_C = int(os.environ["HUB_PORT_C"])
# Hubs built with a 1 s keepalive interval, on three consecutive ports.
HUBS_KA = [os.environ["RELAYHUB_KA_A"], os.environ["RELAYHUB_KA_B"], os.environ["RELAYHUB_KA_C"]]
PORT_KA = int(os.environ["HUB_PORT_KA"])
KEEPALIVE_S = 1.0
# NATS: client ports, cluster ports and monitoring ports of the test's own.
NATS_1, NATS_2 = 18581, 18582
CLUSTER_1, CLUSTER_2 = 18591, 18592
MONITOR_1, MONITOR_2 = 18595, 18596
# Sanitizer builds run several times slower: waits stretch with them.
SLOW = 3 if os.environ.get("RELAY_SANITIZE") else 1
# The longest message a WebSocket client sends the built-in hub in one
# frame: its 4095-byte receive less a masked frame's 8-byte header.
MESSAGE_MAX = 4087


class Proc(Hub):
    """Any program with arguments, its console collected as Hub collects a hub's."""

    def __init__(self, argv):
        self.binary, self.port = argv[0], None
        self.workdir = tempfile.mkdtemp(prefix="relaybridge-")
        self.out, self.err = "", ""
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self.proc = subprocess.Popen(argv, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, "out"), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, "err"), daemon=True)]
        for t in self._threads:
            t.start()


def nats_server(port, cluster=None, monitor=None, routes=None):
    argv = ["nats-server", "-a", "127.0.0.1", "-p", str(port)]
    if monitor:
        argv += ["-m", str(monitor)]
    if cluster:
        argv += ["--cluster_name", "relaytest", "--cluster", f"nats://127.0.0.1:{cluster}"]
    if routes:
        argv += ["--routes", ",".join(f"nats://127.0.0.1:{r}" for r in routes)]
    srv = Proc(argv)
    srv.wait_for(r"Server is ready", 10 * SLOW, stream="err")
    return srv


def wait_for_route(monitor, timeout):
    """Polls /routez until the server has a route (bounded)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{monitor}/routez", timeout=2) as r:
                if json.load(r).get("num_routes", 0) >= 1:
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError(f"no route on the server monitored at {monitor} after {timeout} s")


class NatsClient:
    """A NATS client of the test's own over a plain socket (the text protocol,
    headers included), to see what the bridges publish and to publish with
    headers of our choosing."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5 * SLOW)
        self.buf = b""
        if not self._line().startswith(b"INFO "):
            raise AssertionError("no INFO from nats-server")
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false,"headers":true,"no_responders":false}\r\n')
        self.flush()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("nats-server closed the test's connection")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _take(self, n):
        while len(self.buf) < n + 2:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def flush(self):
        """PING, then wait for the PONG: the server has handled all before it."""
        self.sock.sendall(b"PING\r\n")
        while True:
            line = self._line()
            if line == b"PONG":
                return
            if line.startswith(b"-ERR"):
                raise AssertionError(line)

    def sub(self, subject, sid=1):
        self.sock.sendall(f"SUB {subject} {sid}\r\n".encode())
        self.flush()

    def pub(self, subject, payload, headers=None):
        if headers is None:
            self.sock.sendall(f"PUB {subject} {len(payload)}\r\n".encode() + payload + b"\r\n")
            return
        head = b"NATS/1.0\r\n" + b"".join(f"{k}: {v}\r\n".encode() for k, v in headers.items()) + b"\r\n"
        self.sock.sendall(f"HPUB {subject} {len(head)} {len(head) + len(payload)}\r\n".encode() + head + payload
                          + b"\r\n")

    def next_msg(self, timeout=None):
        """The next message as (headers dict, payload); PINGs answered."""
        self.sock.settimeout(timeout or 5 * SLOW)
        while True:
            words = self._line().split()
            if words[0] == b"PING":
                self.sock.sendall(b"PONG\r\n")
            elif words[0] == b"MSG":
                return {}, self._take(int(words[-1]))
            elif words[0] == b"HMSG":
                hlen, total = int(words[-2]), int(words[-1])
                data = self._take(total)
                headers = {}
                for line in data[:hlen].split(b"\r\n")[1:]:
                    if line:
                        k, v = line.split(b":", 1)
                        headers[k.decode()] = v.strip().decode()
                return headers, data[hlen:]

    def close(self):
        self.sock.close()


def last_stats(bridge):
    """The counts of the bridge's latest stats line, as a dict."""
    lines = re.findall(r":: stats  (.*)\n", bridge.out)
    if not lines:
        raise AssertionError(f"no stats line yet\n{bridge.out}")
    return {k: int(v) for k, v in re.findall(r"([a-z>\- ]+?) (\d+)(?:  |$)", lines[-1])}


class RawPeer:
    def __init__(self, hub, port):
        self.sock = join_raw(hub, port, 1)[0]

    def send(self, data):
        self.sock.sendall(data)

    def expect(self, data):
        return recv_exactly(self.sock, len(data), 5 * SLOW) == data

    def silent(self):
        expect_silence(self.sock, 0.5)

    def close(self):
        self.sock.close()


class WsPeer:
    def __init__(self, port, secure=False):
        url = f"{'wss' if secure else 'ws'}://127.0.0.1:{port}/"
        self.ws = websocket.create_connection(url, timeout=5 * SLOW,
                                              sslopt={"cert_reqs": ssl.CERT_NONE} if secure else None)

    def send(self, data):
        self.ws.send_binary(data)

    def recv(self, timeout=None):
        self.ws.settimeout(timeout or 5 * SLOW)
        data = self.ws.recv()
        return data.encode() if isinstance(data, str) else data

    def expect(self, data):
        return self.recv() == data

    def silent(self):
        self.ws.settimeout(0.5)
        try:
            data = self.ws.recv()
        except websocket.WebSocketTimeoutException:
            return
        raise AssertionError(f"unexpected message {data[:64]!r}")

    def close(self):
        self.ws.close()


class Federation(unittest.TestCase):
    """Each test builds its own hubs, NATS servers and bridges, all ended by cleanups."""

    pem = None

    @classmethod
    def setUpClass(cls):
        cls.pem = make_pem()

    def proc(self, p):
        def end():
            p.stop()
            p.proc.stdout.close()
            p.proc.stderr.close()
        self.addCleanup(end)
        return p

    def hub(self, binary, port):
        h = self.proc(Hub(binary, port, pem=self.pem))
        h.wait_ready(10 * SLOW)
        return h

    def bridge(self, port, nats_ports, room="lobby", tls=False, wait=True):
        argv = [BRIDGE, "--hub", f"127.0.0.1:{port}", "--nats",
                ",".join(f"nats://127.0.0.1:{p}" for p in nats_ports), "--room", room, "--stats", "1"]
        if tls:
            argv += ["--tls", "--insecure"]
        b = self.proc(Proc(argv))
        if wait:
            b.wait_for(r":: nats connected", 10 * SLOW)
            b.wait_for(r":: hub 127\.0\.0\.1:\d+ connected  WSS?\n", 10 * SLOW)
        return b

    def peer(self, p):
        self.addCleanup(p.close)
        return p

    def lobby(self):
        """Hubs A and B, one NATS server, one bridge each (B's over TLS)."""
        self.nats = self.proc(nats_server(NATS_1))
        self.hub_a = self.hub(HUB_A, PORT_A)
        self.hub_b = self.hub(HUB_B, PORT_B)
        self.bridge_a = self.bridge(PORT_A, [NATS_1])
        self.bridge_b = self.bridge(PORT_B, [NATS_1], tls=True)

    def assert_flows(self, a, b, tag):
        """A message from a reaches b and one from b reaches a, bounded."""
        for src, dst in ((a, b), (b, a)):
            msg = f"{tag} {id(src)}".encode()
            src.send(msg)
            self.assertTrue(dst.expect(msg))

    def test_four_peers_on_two_hubs_hear_each_other_never_themselves(self):
        self.lobby()
        raw_a = self.peer(RawPeer(self.hub_a, PORT_A))
        ws_a = self.peer(WsPeer(PORT_A))
        wss_b = self.peer(WsPeer(PORT_B, secure=True))
        raw_b = self.peer(RawPeer(self.hub_b, PORT_B))
        peers = {"raw-a": raw_a, "ws-a": ws_a, "wss-b": wss_b, "raw-b": raw_b}
        # One message at a time, so raw streams stay apart: each reaches the
        # three others, in the order sent.
        for i in range(3):
            for name, sender in peers.items():
                msg = f"{name} says {i}".encode()
                sender.send(msg)
                for other, receiver in peers.items():
                    if other != name:
                        self.assertTrue(receiver.expect(msg), f"{other} did not get {msg!r}")
        # An empty message crosses as one; raw peers have nothing to get.
        ws_a.send(b"")
        self.assertTrue(wss_b.expect(b""))
        wss_b.send(b"")
        self.assertTrue(ws_a.expect(b""))
        for p in peers.values():
            p.silent()

    def test_hubs_that_ping_every_second_stay_joined_through_silence(self):
        """Each bridge's link answers its hub's pings, so hubs built with a
        short interval never close it: after a silence of four intervals
        the three hubs still relay to each other over the same links."""
        self.nats = self.proc(nats_server(NATS_1))
        hubs, bridges, peers = [], [], []
        for i, binary in enumerate(HUBS_KA):
            port = PORT_KA + i
            hubs.append(self.hub(binary, port))
            bridges.append(self.bridge(port, [NATS_1], tls=i == 1))
            peers.append(self.peer(RawPeer(hubs[-1], port)))
        time.sleep(4.5 * KEEPALIVE_S * SLOW)
        for h, b in zip(hubs, bridges):
            self.assertEqual(h.count(r"!! ws\(|\.fin  active"), 0, h.out[-2000:])
            self.assertEqual(b.count(r":: hub 127\.0\.0\.1:\d+ connected"), 1, b.out[-2000:])
        for i, sender in enumerate(peers):
            msg = f"after the silence from hub {i}".encode()
            sender.send(msg)
            for j, receiver in enumerate(peers):
                if j != i:
                    self.assertTrue(receiver.expect(msg), f"hub {j} did not get {msg!r}")

    def test_a_thousand_messages_of_mixed_sizes_each_way_arrive_whole_once_in_order(self):
        self.lobby()
        recv_a = self.peer(WsPeer(PORT_A))
        recv_b = self.peer(WsPeer(PORT_B, secure=True))
        send_a = self.peer(WsPeer(PORT_A))
        send_b = self.peer(WsPeer(PORT_B))
        count = 1000
        rng = random.Random(16)
        sizes = [rng.choice((1, 2, 7, 125, 126, 127, 1000, MESSAGE_MAX)) if i % 4 == 0 else rng.randint(5, MESSAGE_MAX)
                 for i in range(count)]
        sizes[0], sizes[-1] = MESSAGE_MAX, MESSAGE_MAX

        def message(sender, seq):
            head = bytes([sender]) + seq.to_bytes(4, "big")
            body = bytes((sender * 31 + seq + k) & 0xFF for k in range(sizes[seq]))
            return (head + body)[:sizes[seq]] if sizes[seq] >= 5 else bytes([sender]) * sizes[seq]

        # Every peer reads (a peer that stops reading holds its hub up): the
        # receivers hear both senders, one local and one across the bridges;
        # each sender hears the other.
        hears = [(recv_a, "hub A", (1, 2)), (recv_b, "hub B", (1, 2)),
                 (send_a, "sender 1", (2,)), (send_b, "sender 2", (1,))]
        got = {id(peer): {1: [], 2: []} for peer, _, _ in hears}
        failures = []

        def receive(peer, senders):
            deadline = time.monotonic() + 120 * SLOW
            mine = got[id(peer)]
            try:
                while sum(len(mine[s]) for s in senders) < count * len(senders) and time.monotonic() < deadline:
                    data = peer.recv(30 * SLOW)
                    mine[data[0]].append(data)
            except Exception as e:  # reported below with what arrived
                failures.append(repr(e))

        def send(peer, sender):
            for seq in range(count):
                peer.send(message(sender, seq))

        threads = [threading.Thread(target=receive, args=(p, senders)) for p, _, senders in hears]
        threads += [threading.Thread(target=send, args=(send_a, 1)), threading.Thread(target=send, args=(send_b, 2))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180 * SLOW)
        for peer, where, senders in hears:
            for sender in (1, 2):
                msgs = got[id(peer)][sender]
                want = count if sender in senders else 0
                self.assertEqual(len(msgs), want, f"{where} from sender {sender}: {len(msgs)} ({failures})")
                for seq, data in enumerate(msgs):
                    self.assertEqual(data, message(sender, seq), f"{where}, sender {sender}, message {seq}")
            peer.silent()

    def test_a_raw_receive_too_long_for_the_far_hub_crosses_in_pieces_and_the_link_stays(self):
        # A raw receive reaches the bridge as one frame of up to 4092 bytes,
        # more than the far hub takes in one masked frame (4087): the far
        # bridge cuts it at a character boundary instead of being closed
        # with 1009.
        self.lobby()
        raw_a = self.peer(RawPeer(self.hub_a, PORT_A))
        ws_b = self.peer(WsPeer(PORT_B, secure=True))
        text = ("\u00e9" * 2046).encode()
        raw_a.send(text)
        got = b""
        while len(got) < len(text):
            got += ws_b.recv()
        self.assertEqual(got, text)
        self.assert_flows(raw_a, ws_b, "after the long receive")
        self.assertEqual(self.hub_b.count(r"close 1009"), 0)
        self.assertEqual(self.bridge_b.count(r"lost: "), 0)

    def test_two_node_cluster_each_bridge_on_its_own_node(self):
        self.proc(nats_server(NATS_1, CLUSTER_1, MONITOR_1, routes=[CLUSTER_2]))
        self.proc(nats_server(NATS_2, CLUSTER_2, MONITOR_2, routes=[CLUSTER_1]))
        # "Server is ready" comes before the route: wait for the route itself.
        wait_for_route(MONITOR_1, 15 * SLOW)
        wait_for_route(MONITOR_2, 15 * SLOW)
        hub_a, hub_b = self.hub(HUB_A, PORT_A), self.hub(HUB_B, PORT_B)
        self.bridge(PORT_A, [NATS_1])
        self.bridge(PORT_B, [NATS_2])
        raw_a = self.peer(RawPeer(hub_a, PORT_A))
        ws_b = self.peer(WsPeer(PORT_B))
        # The bridges' subscriptions reach the other node over the route
        # shortly after they connect: the first message is retried briefly.
        deadline = time.monotonic() + 10 * SLOW
        while True:
            raw_a.send(b"first")
            try:
                if ws_b.recv(0.5) == b"first":
                    break
            except websocket.WebSocketTimeoutException:
                if time.monotonic() > deadline:
                    raise
        self.assert_flows(raw_a, ws_b, "across the route")

    def test_nats_server_restarted_both_bridges_reconnect_and_messages_flow(self):
        self.lobby()
        raw_a = self.peer(RawPeer(self.hub_a, PORT_A))
        ws_b = self.peer(WsPeer(PORT_B))
        self.assert_flows(raw_a, ws_b, "before")
        self.nats.stop()
        for b in (self.bridge_a, self.bridge_b):
            b.wait_for(r":: nats disconnected", 10 * SLOW)
        time.sleep(1)
        self.nats = self.proc(nats_server(NATS_1))
        for b in (self.bridge_a, self.bridge_b):
            b.wait_for(r":: nats reconnected nats://127\.0\.0\.1:%d" % NATS_1, 5 * SLOW)
            self.assertIsNone(b.proc.poll())
        self.assert_flows(raw_a, ws_b, "after")

    def test_hub_restarted_its_bridge_rejoins_and_counts_what_it_could_not_hand_on(self):
        self.lobby()
        ws_a = self.peer(WsPeer(PORT_A))
        raw_b = self.peer(RawPeer(self.hub_b, PORT_B))
        self.assert_flows(ws_a, raw_b, "before")
        ws_a.close()
        self.hub_a.stop()
        self.bridge_a.wait_for(r":: hub 127\.0\.0\.1:%d lost: closed by the hub" % PORT_A, 5 * SLOW)
        # While hub A is away its bridge cannot hand on what arrives for it.
        raw_b.send(b"nobody on A hears this")
        self.bridge_a.wait_for(r"lost nats>hub 1 ", 5 * SLOW)
        # Let the back-off grow for a few attempts, then bring the hub back:
        # the bridge rejoins within the longest back-off (5 s) and a margin.
        time.sleep(2)
        self.hub_a = self.hub(HUB_A, PORT_A)
        t0 = time.monotonic()
        self.bridge_a.wait_for(r":: hub 127\.0\.0\.1:%d reconnected  WS\n" % PORT_A, 5 + 2 * SLOW)
        self.assertLess(time.monotonic() - t0, 5 + 2 * SLOW)
        self.assertIsNone(self.bridge_a.proc.poll())
        ws_a = self.peer(WsPeer(PORT_A))
        self.assert_flows(ws_a, raw_b, "after")

    def test_two_rooms_on_one_server_do_not_see_each_other(self):
        self.lobby()
        self.hub(HUB_C, PORT_C)
        self.bridge(PORT_C, [NATS_1], room="other")
        ws_a, ws_b, ws_c = (self.peer(WsPeer(p)) for p in (PORT_A, PORT_B, PORT_C))
        ws_c.send(b"only room other")
        ws_a.send(b"only the lobby")
        self.assertTrue(ws_b.expect(b"only the lobby"))
        for p in (ws_a, ws_b, ws_c):
            p.silent()

    def test_bad_command_lines_exit_2_and_the_certificate_is_checked(self):
        base = [BRIDGE, "--hub", "127.0.0.1:1", "--nats", "nats://127.0.0.1:1"]
        cases = {
            "room with a dot": (base + ["--room", "a.b"], "room name"),
            "wildcard >": (base + ["--room", ">"], "room name"),
            "wildcard *": (base + ["--room", "*"], "room name"),
            "blank inside": (base + ["--room", "a b"], "room name"),
            "empty room": (base + ["--room", ""], "room name"),
            "65 characters": (base + ["--room", "r" * 65], "room name"),
            "no room": (base, "--room"),
            "no port": ([BRIDGE, "--hub", "127.0.0.1", "--nats", "nats://x", "--room", "a"], "--hub"),
            "insecure without tls": (base + ["--room", "a", "--insecure"], "--insecure"),
            "unknown option": (base + ["--room", "a", "--loud"], "unknown option"),
        }
        for name, (argv, said) in cases.items():
            with self.subTest(name):
                r = subprocess.run(argv, capture_output=True, timeout=10 * SLOW)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(said.encode(), r.stderr)
        r = subprocess.run([BRIDGE, "--help"], capture_output=True, timeout=10 * SLOW)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"--room NAME", r.stdout)
        # Without --insecure a self-signed hub is refused, and retried.
        self.proc(nats_server(NATS_1))
        self.hub(HUB_B, PORT_B)
        b = self.proc(Proc([BRIDGE, "--hub", f"127.0.0.1:{PORT_B}", "--tls", "--nats",
                             f"nats://127.0.0.1:{NATS_1}", "--room", "lobby"]))
        b.wait_for(r"not reached: certificate refused: self-signed certificate, retrying in \d+ ms", 10 * SLOW)

    def test_every_published_message_carries_its_origin_and_the_next_sequence(self):
        self.lobby()
        spy = self.peer(NatsClient(NATS_1))
        spy.sub("relayhub.room.lobby")
        origin_a = self.bridge_a.wait_for(r"  origin ([0-9a-f]{16})\n")[0]
        origin_b = self.bridge_b.wait_for(r"  origin ([0-9a-f]{16})\n")[0]
        self.assertNotEqual(origin_a, origin_b)
        ws_a = self.peer(WsPeer(PORT_A))
        raw_b = self.peer(RawPeer(self.hub_b, PORT_B))
        for i in range(1, 6):
            ws_a.send(b"from a %d" % i)
            self.assertTrue(raw_b.expect(b"from a %d" % i))
        raw_b.send(b"from b")
        self.assertTrue(ws_a.expect(b"from b"))
        for i in range(1, 6):
            self.assertEqual(spy.next_msg(), ({"Relay-Origin": origin_a, "Relay-Seq": str(i)}, b"from a %d" % i))
        self.assertEqual(spy.next_msg(), ({"Relay-Origin": origin_b, "Relay-Seq": "1"}, b"from b"))

    def test_gaps_in_a_publishers_numbers_are_counted_restarts_and_strangers_are_not(self):
        self.proc(nats_server(NATS_1))
        self.hub_a = self.hub(HUB_A, PORT_A)
        bridge = self.bridge(PORT_A, [NATS_1])
        own = bridge.wait_for(r"  origin ([0-9a-f]{16})\n")[0]
        ws = self.peer(WsPeer(PORT_A))
        pub = self.peer(NatsClient(NATS_1))
        subject = "relayhub.room.lobby"
        one, two = "00000000000000aa", "BB000000000000bb"
        sent = [
            ({"Relay-Origin": one, "Relay-Seq": "1"}, b"one 1", True),
            ({"Relay-Origin": one, "Relay-Seq": "2"}, b"one 2", True),
            ({"Relay-Origin": one, "Relay-Seq": "4"}, b"one 4", True),  # 3 lost
            ({"Relay-Origin": one, "Relay-Seq": "1"}, b"one restarted", True),
            ({"Relay-Origin": one, "Relay-Seq": "2"}, b"one again 2", True),
            (None, b"a stranger without headers", True),
            ({"Relay-Origin": one}, b"no sequence", True),
            ({"Relay-Origin": "xyz", "Relay-Seq": "9"}, b"no origin of ours", True),
            ({"Relay-Origin": own, "Relay-Seq": "9"}, b"our own origin", False),
            ({"Relay-Origin": two, "Relay-Seq": "7"}, b"two 7", True),
            ({"Relay-Origin": two, "Relay-Seq": "8"}, b"two 8", True),
            ({"Relay-Origin": two, "Relay-Seq": "10"}, b"two 10", True),  # 9 lost
            ({"Relay-Origin": two, "Relay-Seq": "13"}, b"two 13", True),  # 11, 12 lost
        ]
        for headers, payload, relayed in sent:
            pub.pub(subject, payload, headers)
        pub.flush()
        for headers, payload, relayed in sent:
            if relayed:
                self.assertEqual(ws.recv(), payload)
        ws.silent()
        bridge.wait_for(r":: lost in transit 1 from origin 00000000000000aa\n", 5 * SLOW)
        # The second origin's gaps come within a second of the first line:
        # summed into one line (or two, if a second has passed meanwhile).
        bridge.wait_for(r"lost in transit 4\n", 5 * SLOW)
        bridge.wait_for(r"origin bb000000000000bb\n", 5 * SLOW)
        lines = re.findall(r":: lost in transit (\d+) (?:from|in)", bridge.out)
        self.assertEqual(sum(int(n) for n in lines), 4, bridge.out)

    def test_nats_server_killed_mid_flow_lost_in_transit_is_what_the_peers_missed(self):
        self.lobby()
        send_a = self.peer(WsPeer(PORT_A))
        recv_b = self.peer(WsPeer(PORT_B, secure=True))
        send_a.send(b"warm-up")  # bridge B has heard bridge A's origin
        self.assertTrue(recv_b.expect(b"warm-up"))
        count, sent_markers, got = 1000, [], []
        done = threading.Event()

        def receive():
            deadline = time.monotonic() + 60 * SLOW
            while not done.is_set() and time.monotonic() < deadline:
                try:
                    got.append(recv_b.recv(0.5))
                except websocket.WebSocketTimeoutException:
                    pass

        def send():
            for i in range(count):
                send_a.send(b"m%d" % i)
                time.sleep(0.003)

        threads = [threading.Thread(target=receive), threading.Thread(target=send)]
        for t in threads:
            t.start()
        time.sleep(0.8)
        self.nats.proc.kill()
        for b in (self.bridge_a, self.bridge_b):
            b.wait_for(r":: nats disconnected", 10 * SLOW)
        time.sleep(0.5)
        self.nats = self.proc(nats_server(NATS_1))
        for b in (self.bridge_a, self.bridge_b):
            b.wait_for(r":: nats reconnected", 10 * SLOW)
        threads[1].join(60 * SLOW)
        # A last message closes any gap at the end of the flow; it is sent
        # again (as a new message) until one arrives.
        deadline = time.monotonic() + 10 * SLOW
        while not any(g.startswith(b"end") for g in got) and time.monotonic() < deadline:
            sent_markers.append(b"end %d" % len(sent_markers))
            send_a.send(sent_markers[-1])
            time.sleep(0.5)
        # A stats line (one a second) after the last message arrived.
        lines = self.bridge_b.count(r":: stats  ")
        self.bridge_b.wait_for(r":: stats  ", 5 * SLOW, count=lines + 1)
        done.set()
        threads[0].join(10 * SLOW)
        sent = [b"m%d" % i for i in range(count)] + sent_markers
        self.assertEqual(got, [m for m in sent if m in set(got)], "duplicated or out of order")
        stats = last_stats(self.bridge_b)
        missed = len(sent) - len(got)
        # A publish the library refused at the moment the server went away
        # (lost hub>nats on A) kept its number: B counts it in transit too.
        print(f"\nnats-server killed mid-flow: {missed} of {len(sent)} missed, bridge B counts "
              f"lost in transit {stats['lost in transit']} (bridge A: lost hub>nats "
              f"{last_stats(self.bridge_a)['lost hub>nats']})", file=sys.stderr)
        self.assertEqual(stats["slow-consumer drops"], 0)
        self.assertEqual(stats["lost in transit"], missed, self.bridge_b.out)

    def test_sigterm_during_a_flood_stops_in_order_and_nothing_taken_is_lost(self):
        self.lobby()
        send_a = self.peer(WsPeer(PORT_A))
        recv_b = self.peer(WsPeer(PORT_B, secure=True))
        send_a.send(b"warm-up")
        self.assertTrue(recv_b.expect(b"warm-up"))
        fins = self.hub_a.count(r"\.fin  active")
        stop, got = threading.Event(), []

        def receive():
            deadline = time.monotonic() + 60 * SLOW
            while time.monotonic() < deadline:
                try:
                    got.append(recv_b.recv(2 * SLOW))
                except websocket.WebSocketTimeoutException:
                    if stop.is_set():
                        return

        def send():
            for i in range(50000):
                if stop.is_set():
                    return
                send_a.send(b"f%d" % i)

        threads = [threading.Thread(target=receive), threading.Thread(target=send)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        t0 = time.monotonic()
        self.bridge_a.proc.send_signal(signal.SIGTERM)
        code = self.bridge_a.exit_code(10 * SLOW)
        took = time.monotonic() - t0
        stop.set()
        self.assertEqual(code, 0, self.bridge_a.out + self.bridge_a.err)
        for t in threads:
            t.join(70 * SLOW)
        self.assertLess(took, 5 * SLOW, self.bridge_a.out)
        # The hub saw a closing handshake the bridge began: a fin line and
        # no close of its own.
        self.hub_a.wait_for(r"\.fin  active", 5 * SLOW, count=fins + 1)
        self.assertEqual(self.hub_a.count(r"close 10\d\d"), 0, self.hub_a.out)
        self.assertIn(":: hub 127.0.0.1:%d left: closed in order" % PORT_A, self.bridge_a.out)
        final = last_stats(self.bridge_a)
        print(f"\nSIGTERM mid-flood: exit 0 after {took:.2f} s, {final['hub>nats']} published, {len(got)} + 1 "
              f"received across", file=sys.stderr)
        self.assertEqual(final["lost hub>nats"], 0)
        # Everything the bridge took from its hub reached the far peer, once
        # and in order.
        self.assertEqual(got, [b"f%d" % i for i in range(final["hub>nats"] - 1)], self.bridge_a.out)
        self.assertIn(":: stopped\n", self.bridge_a.out)


if __name__ == "__main__":
    unittest.main()
