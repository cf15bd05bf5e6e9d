"""The hub behind a balancer and under a scraper, with Debian's haproxy and
nginx in front of it as processes of the test's own (config files in a temp
folder, free loopback ports, ended by PID).

The hub is built with RELAY_PROXY_FROM=127.0.0.1 and RELAY_MAX_PER_ADDRESS=2:
haproxy and nginx connect to it from 127.0.0.1; clients bind their own
source addresses (127.0.0.9, 127.0.0.10) so the hub can tell them apart,
and a client that connects directly binds 127.0.0.2 or 127.0.0.3, which are
not trusted. /metrics answers 127.0.0.1 (the default RELAY_METRICS_FROM)
and is parsed by python3-prometheus-client's parser.
"""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import certs
import hardpeers as hp
from hubproc import Hub, end_process, expect_closed, read_until_closed, recv_exactly

BINARY = os.environ["RELAYHUB"]
PORT = int(os.environ["RELAYHUB_PORT"])
# The same hub with the built-in defaults (no proxy trusted).
DEFAULT_BINARY = os.environ["RELAYHUB_DEFAULT"]
DEFAULT_PORT = int(os.environ["RELAYHUB_DEFAULT_PORT"])
SCALE = hp.time_scale()

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # pragma: no cover - the package is in tools/install_deps.sh
    text_string_to_metric_families = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect_from(source, port, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout * SCALE, source_address=(source, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def ws_from(source, port, extra=b""):
    """A WebSocket peer from `source` through whatever listens on `port`."""
    sock = connect_from(source, port)
    req, key = hp.ws_request(extra=extra)
    sock.sendall(req)

    def recv(left):
        sock.settimeout(left)
        return sock.recv(4096)
    rest = hp.read_upgrade_answer(recv, key)
    peer = hp.Peer("WS", sock)
    if rest:
        for head, payload in peer.parser.feed(rest):
            peer.pending += payload
    return peer


def http_from(source, port, request):
    """Sends `request` from `source` and reads until the other side closes."""
    s = connect_from(source, port)
    s.sendall(request)
    return read_until_closed(s, 5 * SCALE)


class Proc:
    """haproxy or nginx, started by the test and ended by its PID."""

    def __init__(self, argv, ready_port, workdir):
        self.log = open(os.path.join(workdir, "proc.log"), "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     cwd=workdir)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", ready_port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError(f"{argv[0]} did not start: " + open(self.log.name).read())
                time.sleep(0.05)

    def stop(self):
        end_process(self.proc)
        self.log.close()


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def start_haproxy(workdir, v2_port, v1_port):
    cfg = os.path.join(workdir, "haproxy.cfg")
    with open(cfg, "w") as f:
        f.write(f"""global
    maxconn 200
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend v2
    bind 127.0.0.1:{v2_port}
{f"    bind [::1]:{v2_port}" if ipv6_loopback() else ""}
    default_backend hub_v2
backend hub_v2
    server hub 127.0.0.1:{PORT} send-proxy-v2
frontend v1
    bind 127.0.0.1:{v1_port}
    default_backend hub_v1
backend hub_v1
    server hub 127.0.0.1:{PORT} send-proxy
""")
    return Proc(["haproxy", "-db", "-f", cfg], v2_port, workdir)


def start_nginx(workdir, port):
    cfg = os.path.join(workdir, "nginx.conf")
    for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(workdir, d), exist_ok=True)
    with open(cfg, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
master_process on;
user root;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log info;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {workdir}/body;
    proxy_temp_path {workdir}/proxy;
    fastcgi_temp_path {workdir}/fastcgi;
    uwsgi_temp_path {workdir}/uwsgi;
    scgi_temp_path {workdir}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://127.0.0.1:{PORT};
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_read_timeout 60s;
        }}
    }}
}}
""")
    return Proc(["nginx", "-c", cfg, "-p", workdir], port, workdir)


def syn_from(address, port):
    return r"\r:: SYN from " + re.escape(address) + ":" + str(port) + r"  :: server_\d\d\.working"


def metrics(source="127.0.0.1", port=PORT):
    """/metrics parsed by Prometheus's own parser: {(name, labels): value}."""
    answer = http_from(source, port, b"GET /metrics HTTP/1.1\r\nHost: hub\r\n\r\n")
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head
    assert b"Content-Type: text/plain; version=0.0.4" in head, head
    out = {}
    for family in text_string_to_metric_families(body.decode()):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def value(m, name, **labels):
    return m[(name, tuple(sorted(labels.items())))]


@unittest.skipUnless(shutil.which("haproxy") and shutil.which("nginx") and text_string_to_metric_families,
                     "needs haproxy, nginx and python3-prometheus-client (tools/install_deps.sh test)")
class Balancer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="relayhub-balancer-")
        self.hub = Hub(BINARY, PORT, pem=certs.make_pem())
        self.hub.wait_ready()
        self.procs = []
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        for p in self.procs:
            p.stop()
        self.hub.stop()
        self.assertFalse(hp.sanitizer_report(self.hub.err), self.hub.err)
        shutil.rmtree(self.dir, ignore_errors=True)

    def keep(self, peer):
        self.socks.append(peer.sock)
        return peer

    def haproxy(self):
        v2, v1 = free_port(), free_port()
        self.procs.append(start_haproxy(self.dir, v2, v1))
        # The probe that saw haproxy listening reached the hub through it.
        self.hub.wait_for(r":: server_\d\d\.fin", timeout=5 * SCALE)
        return v2, v1

    def joined(self, source, port, kind, since):
        """Waits until the peer from `source`:`port` is in the room: its SYN
        line, printed from `since` on, ends with its kind, or (when other
        connections came or went meanwhile and the kind was left off) the
        classification window has passed."""
        try:
            self.hub.wait_for(syn_from(source, port) + r"  active \d\d/\d\d  " + kind + r"\n", timeout=3 * SCALE,
                              since=since)
        except AssertionError:
            self.hub.wait_for(syn_from(source, port), timeout=1, since=since)
            time.sleep(1.5 * SCALE)

    def nginx(self):
        port = free_port()
        self.procs.append(start_nginx(self.dir, port))
        return port

    def test_haproxy_v1_and_v2_name_the_clients_and_they_relay(self):
        v2, v1 = self.haproxy()
        mark = self.hub.mark()
        raw = self.keep(hp.Peer("RAW", connect_from("127.0.0.9", v2)))
        self.joined("127.0.0.9", raw.port, "RAW", mark)
        mark = self.hub.mark()
        ws = self.keep(ws_from("127.0.0.10", v1))
        self.joined("127.0.0.10", ws.port, "WS", mark)
        mark = self.hub.mark()
        tls_sock = hp.tls_context().wrap_socket(connect_from("127.0.0.9", v2))
        tls = self.keep(hp.Peer("TLS", tls_sock))
        self.joined("127.0.0.9", tls.port, "TLS", mark)
        time.sleep(0.1)
        raw.send(b"from raw")
        self.assertEqual(ws.read_payload(8), b"from raw")
        self.assertEqual(tls.read_payload(8), b"from raw")
        ws.send(b"from ws", opcode=1)
        self.assertEqual(raw.read_payload(7), b"from ws")
        self.assertEqual(tls.read_payload(7), b"from ws")
        tls.send(b"from tls")
        self.assertEqual(raw.read_payload(8), b"from tls")
        self.assertEqual(ws.read_payload(8), b"from tls")
        if ipv6_loopback():
            # An IPv6 client prints in brackets.
            mark = self.hub.mark()
            s6 = socket.create_connection(("::1", v2), timeout=5 * SCALE)
            six = self.keep(hp.Peer("RAW", s6))
            self.joined("[::1]", six.port, "RAW", mark)
            six.send(b"from ::1")
            self.assertEqual(ws.read_payload(8), b"from ::1")
            self.assertEqual(raw.read_payload(8), b"from ::1")
            self.assertEqual(tls.read_payload(8), b"from ::1")
        # Nothing of a header reached anybody.
        hp.expect_quiet_all([raw, ws, tls])

    def test_the_address_limit_counts_the_clients_behind_the_balancer(self):
        v2, _ = self.haproxy()
        peers = []
        for source in ("127.0.0.9", "127.0.0.9", "127.0.0.10"):
            mark = self.hub.mark()
            p = self.keep(hp.Peer("RAW", connect_from(source, v2)))
            self.joined(source, p.port, "RAW", mark)
            peers.append(p)
        third = connect_from("127.0.0.9", v2)
        self.socks.append(third)
        self.hub.wait_for(r"!! limit\(\d+\)  refused: the address holds 2 peers already", timeout=5 * SCALE)
        expect_closed(third)
        peers[0].send(b"still here")
        for p in peers[1:]:
            self.assertEqual(p.read_payload(10), b"still here")

    def test_nginx_forwards_websockets_with_the_rightmost_address(self):
        port = self.nginx()
        # The client's own X-Forwarded-For is left of what nginx adds.
        a = self.keep(ws_from("127.0.0.9", port, extra=b"X-Forwarded-For: 6.6.6.6\r\n"))
        self.hub.wait_for(r"\n:: proxy\(\d+\)  client 127\.0\.0\.9 \(X-Forwarded-For\)  WS\n", timeout=5 * SCALE)
        b = self.keep(ws_from("127.0.0.9", port))
        c = self.keep(ws_from("127.0.0.10", port))
        self.hub.wait_for(r"client 127\.0\.0\.9 \(X-Forwarded-For\)  WS\n", count=2, timeout=5 * SCALE)
        self.hub.wait_for(r"client 127\.0\.0\.10 \(X-Forwarded-For\)  WS\n", timeout=5 * SCALE)
        self.assertNotIn("6.6.6.6", self.hub.out)
        time.sleep(0.1)
        a.send(b"through nginx", opcode=1)
        self.assertEqual(b.read_payload(13), b"through nginx")
        self.assertEqual(c.read_payload(13), b"through nginx")
        # Counted for the limit: a third from 127.0.0.9 is told 503.
        s = connect_from("127.0.0.9", port)
        self.socks.append(s)
        s.sendall(hp.ws_request()[0])
        s.settimeout(5 * SCALE)
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 503 "))
        self.hub.wait_for(r"!! limit\(\d+\)  refused", timeout=5 * SCALE)
        # /health through nginx answers as directly (from an address with
        # room: a plain request is counted for the limit too).
        answer = http_from("127.0.0.11", port, b"GET /health HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer[:80])
        self.assertIn(b'"peers":3', answer)

    def test_untrusted_clients_cannot_name_an_address(self):
        # A raw peer in the room, direct from an untrusted address.
        mark = self.hub.mark()
        r = self.keep(hp.Peer("RAW", connect_from("127.0.0.3", PORT)))
        self.joined("127.0.0.3", r.port, "RAW", mark)
        # X-Forwarded-For from a client that connects directly is ignored.
        mark = self.hub.mark()
        w = self.keep(ws_from("127.0.0.2", PORT, extra=b"X-Forwarded-For: 127.0.0.9\r\n"))
        self.joined("127.0.0.2", w.port, "WS", mark)
        self.assertNotIn("X-Forwarded-For)", self.hub.out)
        # A PROXY header, either version, from an untrusted address: refused,
        # nothing of it relayed.
        v2 = b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c\x7f\x00\x00\x09\x7f\x00\x00\x01\x10\x00\x00\x51"
        for header in (b"PROXY TCP4 127.0.0.9 127.0.0.1 4096 81\r\n", v2):
            s = connect_from("127.0.0.2", PORT)
            self.socks.append(s)
            s.sendall(header + b"spoofed")
            expect_closed(s)
        self.hub.wait_for(r"!! proxy\(\d+\)  refused: PROXY header from an address not in RELAY_PROXY_FROM",
                          count=2, timeout=5 * SCALE)
        hp.expect_quiet_all([r, w], seconds=0.5)
        self.assertNotIn("127.0.0.9", self.hub.out)
        # From the trusted address a connection without a header is refused.
        s = connect_from("127.0.0.1", PORT)
        self.socks.append(s)
        s.sendall(b"no header here\r\n")
        expect_closed(s)
        self.hub.wait_for(r"!! proxy\(\d+\)  refused: no PROXY header\n", timeout=5 * SCALE)
        s = connect_from("127.0.0.1", PORT)
        self.socks.append(s)
        s.sendall(b"PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n")
        expect_closed(s)
        self.hub.wait_for(r"!! proxy\(\d+\)  refused: v1: an address does not parse\n", timeout=5 * SCALE)
        hp.expect_quiet_all([r, w], seconds=0.3)

    def test_headers_written_by_hand_from_the_trusted_address(self):
        mark = self.hub.mark()
        r = self.keep(hp.Peer("RAW", connect_from("127.0.0.3", PORT)))
        self.joined("127.0.0.3", r.port, "RAW", mark)
        # An IPv6 client prints in brackets; the header's bytes, cut in two
        # sends, never reach the room.
        mark = self.hub.mark()
        s = connect_from("127.0.0.1", PORT)
        self.socks.append(s)
        s.sendall(b"PROXY TCP6 2001:db8::7 ::1 4")
        time.sleep(0.2)
        s.sendall(b"43 81\r\n")
        self.joined("[2001:db8::7]", 443, "RAW", mark)
        s.sendall(b"after the header")
        self.assertEqual(r.read_payload(16), b"after the header")
        # Version 2 LOCAL (a balancer's health check) keeps the proxy's own
        # address.
        mark = self.hub.mark()
        local = connect_from("127.0.0.1", PORT)
        self.socks.append(local)
        local.sendall(b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00")
        self.joined("127.0.0.1", local.getsockname()[1], "RAW", mark)
        local.sendall(b"from local")
        self.assertEqual(r.read_payload(10), b"from local")
        hp.expect_quiet_all([r], seconds=0.3)

    def test_the_defaults_take_no_header_and_answer_metrics_locally(self):
        with Hub(DEFAULT_BINARY, DEFAULT_PORT, pem=certs.make_pem()) as hub:
            hub.wait_ready()
            a = hp.Peer("RAW", connect_from("127.0.0.1", DEFAULT_PORT))
            self.socks.append(a.sock)
            a.send(b"x")
            b = hp.Peer("RAW", connect_from("127.0.0.1", DEFAULT_PORT))
            self.socks.append(b.sock)
            hub.wait_for(r"SYN from 127\.0\.0\.1:" + str(b.port), timeout=5 * SCALE)
            time.sleep(1.5 * SCALE)
            # A PROXY line is a raw peer's data, as before.
            line = b"PROXY TCP4 10.9.9.9 127.0.0.1 1 2\r\n"
            b.send(line)
            self.assertEqual(a.read_payload(len(line)), line)
            self.assertNotIn("10.9.9.9", hub.out)
            self.assertEqual(value(metrics(port=DEFAULT_PORT), "relayhub_peers", kind="RAW"), 2)
            answer = http_from("127.0.0.2", DEFAULT_PORT, b"GET /metrics HTTP/1.1\r\nHost: hub\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 403 Forbidden"), answer[:80])
            # Inside TLS as in plain.
            t = hp.tls_context().wrap_socket(connect_from("127.0.0.1", DEFAULT_PORT))
            self.socks.append(t)
            t.sendall(b"GET /metrics HTTP/1.1\r\nHost: hub\r\n\r\n")
            got = b""
            while b"relayhub_build_info" not in got:
                chunk = t.recv(65536)
                if not chunk:
                    break
                got += chunk
            self.assertTrue(got.startswith(b"HTTP/1.1 200 OK"), got[:80])
            self.assertIn(b"relayhub_tls_handshakes_total{result=\"ok\"} 1\n", got)
            self.assertFalse(hp.sanitizer_report(hub.err), hub.err)

    def test_metrics_count_known_traffic_and_answer_only_listed_scrapers(self):
        before = metrics()
        w1 = self.keep(ws_from("127.0.0.3", PORT))
        w2 = self.keep(ws_from("127.0.0.3", PORT))
        mark = self.hub.mark()
        raw = self.keep(hp.Peer("RAW", connect_from("127.0.0.2", PORT)))
        self.joined("127.0.0.2", raw.port, "RAW", mark)
        start = metrics()
        self.assertEqual(value(start, "relayhub_peers", kind="WS"), 2)
        self.assertEqual(value(start, "relayhub_peers", kind="RAW"), 1)
        self.assertEqual(value(start, "relayhub_peers", kind="WSS"), 0)
        self.assertEqual(value(start, "relayhub_slots"), 32)
        # The three peers and the scrape before (curl-like requests count as
        # accepted connections too).
        self.assertEqual(value(start, "relayhub_accepted_total") - value(before, "relayhub_accepted_total"), 4)
        for i in range(10):
            w1.send(bytes([65 + i]) * 100, opcode=1)
        for p in (w2, raw):
            self.assertEqual(len(p.read_payload(1000)), 1000)
        raw.send(b"z" * 1000)
        for p in (w1, w2):
            self.assertEqual(p.read_payload(1000), b"z" * 1000)
        end = metrics()

        def delta(name):
            return end[(name, ())] - start[(name, ())]
        self.assertEqual(delta("relayhub_received_bytes_total"), 2000)
        self.assertEqual(delta("relayhub_delivered_bytes_total"), 4000)
        raw_receives = delta("relayhub_received_messages_total") - 10
        self.assertGreaterEqual(raw_receives, 1)
        self.assertEqual(delta("relayhub_delivered_messages_total"), 20 + 2 * raw_receives)
        self.assertEqual(value(end, "relayhub_build_info", version=value_version(end)), 1)
        self.assertGreater(value(end, "relayhub_certificate_expiry_timestamp_seconds"), time.time())
        self.assertGreater(value(end, "process_resident_memory_bytes"), 1 << 20)
        self.assertGreater(value(end, "process_open_fds"), 3)
        self.assertLessEqual(value(end, "process_start_time_seconds"), time.time())
        for reason in ("origin", "address_limit", "kind", "client_certificate", "proxy", "full"):
            self.assertIn(("relayhub_refused_total", (("reason", reason),)), end)
        for reason in ("send_stall", "keepalive", "protocol_error", "invalid_utf8", "too_big"):
            self.assertIn(("relayhub_cut_total", (("reason", reason),)), end)
        self.assertIn(("relayhub_tls_handshakes_total", (("result", "ok"),)), end)
        # Another address is refused, with one line; HEAD gets the headers.
        answer = http_from("127.0.0.2", PORT, b"GET /metrics HTTP/1.1\r\nHost: hub\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 403 Forbidden"), answer[:80])
        self.hub.wait_for(r':: http\(\d+\)  GET "/metrics"  403\n', timeout=5 * SCALE)
        head = http_from("127.0.0.1", PORT, b"HEAD /metrics HTTP/1.1\r\nHost: hub\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"))
        self.assertTrue(head.endswith(b"\r\n\r\n"), head[-40:])
        # None of the scrapes reached the room.
        hp.expect_quiet_all([w1, w2, raw], seconds=0.3)


def value_version(m):
    return next(dict(labels)["version"] for (name, labels) in m if name == "relayhub_build_info")


if __name__ == "__main__":
    unittest.main()
