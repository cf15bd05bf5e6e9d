"""The hub on an open network: plain HTTP answered and never relayed, peers
per address, the kinds taken, client certificates, the certificate reload
on SIGHUP, and a receiver that takes nothing cut after the default bound.

Three variants: the default build (OPEN_PORT), one with two peers per
address (LIMIT_PORT), and one that takes only TLS and WSS peers with a
client certificate from a CA the test makes (CERT_PORT).
"""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import certs
import hardpeers as hp
from hubproc import Hub, HubTestCase, connect, expect_closed, read_until_closed, recv_exactly

SCALE = hp.time_scale()
OPEN_BINARY = os.environ["RELAYHUB"]
OPEN_PORT = int(os.environ["RELAYHUB_PORT"])
LIMIT_BINARY = os.environ["RELAYHUB_LIMIT"]
LIMIT_PORT = int(os.environ["RELAYHUB_LIMIT_PORT"])
CERT_BINARY = os.environ["RELAYHUB_CERT"]
CERT_PORT = int(os.environ["RELAYHUB_CERT_PORT"])

HTTP_LINE = r"\n:: http\(\d+\)  "
LIMIT_LINE = r"\n!! limit\(\d+\)  refused"
KIND_LINE = r"\n!! kind\(\d+\)  refused: "
CERT_LINE = r"\n!! tls\(\d+\)  client certificate refused: "


def openssl(cwd, *args):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_client_certs(folder):
    """ca.crt, client.crt/.key signed by it, and stranger.crt/.key signed by
    another CA, all EC P-256."""
    def key_and_csr(name, cn):
        openssl(folder, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", f"{name}.key", "-subj", f"/CN={cn}", "-out", f"{name}.csr")

    for ca in ("ca", "other-ca"):
        openssl(folder, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", f"{ca}.key", "-subj", f"/CN=relayhub test {ca}", "-days", "2", "-out", f"{ca}.crt")
    for name, ca in (("client", "ca"), ("stranger", "other-ca")):
        key_and_csr(name, name)
        openssl(folder, "x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
                "-CAcreateserial", "-days", "2", "-out", f"{name}.crt")


def http(port, request, tls=False, timeout=5.0):
    """Sends `request` and reads until the hub closes: (answer, closed)."""
    s = connect(port)
    if tls:
        s = hp.tls_context().wrap_socket(s)
    s.sendall(request)
    return read_until_closed(s, timeout * SCALE, (ConnectionResetError, ssl.SSLError))


def curl(*args):
    r = subprocess.run(["curl", "-s", "--max-time", str(int(10 * SCALE)), *args], capture_output=True, timeout=30)
    return r.returncode, r.stdout.decode("utf-8", "replace")


class HubTest(HubTestCase):
    """One hub per test class, peers closed after each test."""
    binary = OPEN_BINARY
    port = OPEN_PORT

    @classmethod
    def make_hub(cls):
        return Hub(cls.binary, cls.port, pem=certs.make_pem())

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        report = hp.sanitizer_report(cls.hub.err)
        if report:
            raise AssertionError(report)

    def setUp(self):
        # The last test's peers have ended, so this one's are labelled.
        self.hub.wait_empty(10 * SCALE)
        self.opened = []

    def tearDown(self):
        for p in self.opened:
            p.close()
        self.assertIsNone(self.hub.proc.poll(), "hub ended\n" + self.hub.out[-3000:] + self.hub.err[-3000:])

    def join(self, kind, port=None):
        p = hp.join(self.hub, port or self.port, kind)
        self.opened.append(p)
        return p

    def relays(self, a, b, text):
        a.send(text)
        self.assertEqual(b.read_payload(len(text)), text)


@unittest.skipUnless(shutil.which("curl"), "curl not installed")
class HttpAnswered(HubTest):

    def test_curl_gets_health_426_and_405_and_peers_get_nothing(self):
        raw = self.join("RAW")
        ws = self.join("WS")
        code, body = curl(f"http://127.0.0.1:{self.port}/health")
        self.assertEqual(code, 0)
        self.assertRegex(body, r'^\{"peers":2,"slots":32,"kinds":\["RAW","TLS","WS","WSS"\],"uptime_s":\d+\}\n$')
        code, body = curl("-k", f"https://127.0.0.1:{self.port}/health")
        self.assertEqual(code, 0)
        self.assertIn('"peers":2', body)
        code, head = curl("-I", f"http://127.0.0.1:{self.port}/health")
        self.assertIn("200 OK", head)
        self.assertIn("Content-Type: application/json", head)
        for args, status in ((["-i", f"http://127.0.0.1:{self.port}/"], "426 Upgrade Required"),
                             (["-ik", f"https://127.0.0.1:{self.port}/chat?x=1"], "426 Upgrade Required"),
                             (["-i", "-d", "hello", f"http://127.0.0.1:{self.port}/x"], "405 Method Not Allowed")):
            with self.subTest(args=args):
                code, answer = curl(*args)
                self.assertEqual(code, 0)
                self.assertIn(status, answer.splitlines()[0])
                self.assertIn("Connection: ", answer)
                self.assertIn("Content-Length: ", answer)
        hp.expect_only_marks([raw, ws])
        self.relays(raw, ws, b"still relaying")
        self.assertEqual(self.hub.count(r":: http\(\d+\)  (GET|HEAD) \"/health\"  200\n"), 3)

    def test_browser_form_post_split_over_reads_never_reaches_a_peer(self):
        raw = self.join("RAW")
        parts = [b"PO", b"ST /x HT", b"TP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n",
                 b"Content-Length: 6\r\n\r\n", b"hello\n"]
        s = connect(self.port)
        for p in parts:
            s.sendall(p)
            time.sleep(0.05)
        self.assertTrue(recv_exactly(s, 12).startswith(b"HTTP/1.1 405"))
        expect_closed(s)
        s.close()
        raw.expect_quiet(0.3)
        self.hub.wait_for(r":: http\(\d+\)  POST \"/x\"  405\n")

    def test_raw_streams_that_start_like_words_are_relayed(self):
        raw = self.join("RAW")
        for first in (b"hello world\n", b"POST it\n", b"PUT it there HTTP/1.1\n", b"x", b"HEADLINE"):
            with self.subTest(first=first):
                p = hp.Peer("RAW", connect(self.port))
                self.opened.append(p)
                p.send(first)
                self.assertEqual(raw.read_payload(len(first), timeout=3), first)

    def test_requests_inside_tls_in_several_records_are_read_like_plain_ones(self):
        raw = self.join("RAW")
        ws = self.join("WS")
        # /health in two records, the first in the flight of the client's
        # Finished, the second a moment later.
        t = hp.TlsOverSocket(connect(self.port), timeout=5 * SCALE)
        t.handshake(then=b"GET /he")
        time.sleep(0.05)
        t.send(b"alth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        answer = b""
        try:
            while b"}\n" not in answer:
                chunk = t.recv()
                if not chunk:
                    break
                answer += chunk
        except ConnectionError:
            pass
        t.sock.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertIn(b'{"peers":2,', answer)
        self.hub.wait_for(r":: http\(\d+\)  GET \"/health\"  200\n")

        # A WSS upgrade in three records is upgraded, then relays.
        req, key = hp.ws_request()
        t = hp.TlsOverSocket(connect(self.port), timeout=5 * SCALE)
        t.handshake()
        for piece in (req[:3], req[3:14], req[14:]):
            t.send(piece)
            time.sleep(0.05)
        rest = hp.read_upgrade_answer(lambda left: t.recv(left), key)
        self.assertEqual(rest, b"")
        hp.expect_quiet_all([raw, ws])
        t.send(hp.ws_frame(b"after the upgrade", opcode=1))
        self.assertEqual(raw.read_payload(17), b"after the upgrade")
        self.assertEqual(ws.read_payload(17), b"after the upgrade")
        t.sock.close()

    def test_request_that_never_ends_its_header_gets_400(self):
        raw = self.join("RAW")
        answer = http(self.port, b"GET /health HTTP/1.1\r\nHost: x\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer)
        raw.expect_quiet(0.2)

    def test_http_flood_is_answered_line_by_line_while_peers_relay(self):
        a = self.join("RAW")
        b = self.join("WS")
        before = self.hub.count(HTTP_LINE)
        n = 120
        answers = []

        def client(i):
            req = (b"GET /health HTTP/1.1\r\n\r\n" if i % 3 == 0 else
                   b"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" if i % 3 == 1 else
                   b"GET /" + b"x" * 3000 + b" HTTP/1.1\r\n" + b"X: y\r\n" * 100 + b"\r\n")
            answers.append(http(self.port, req)[:12])

        for start in range(0, n, 20):
            threads = [threading.Thread(target=client, args=(i,)) for i in range(start, start + 20)]
            for t in threads:
                t.start()
            self.relays(a, b, b"between %d" % start)
            for t in threads:
                t.join(30)
        self.assertEqual(len(answers), n)
        self.assertEqual(sorted(set(answers)), [b"HTTP/1.1 200", b"HTTP/1.1 405", b"HTTP/1.1 426"])
        # One line each: the line of a request sent after them all comes next.
        self.hub.wait_for(HTTP_LINE, count=before + n, timeout=10 * SCALE)
        self.assertTrue(http(self.port, b"GET /health HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 200"))
        self.hub.wait_for(HTTP_LINE, count=before + n + 1)
        self.assertEqual(self.hub.count(HTTP_LINE), before + n + 1)
        hp.expect_only_marks([a, b])
        self.relays(b, a, b"after the flood")


class CertificateReload(HubTest):
    """SIGHUP: a new mintara.pem for every later handshake, the old
    sessions go on; a broken file leaves the certificate in use."""

    @classmethod
    def make_hub(cls):
        return Hub(cls.binary, cls.port, pem=certs.make_pem(cn="first"))

    def served_subject(self):
        r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.port}"],
                           input=b"", capture_output=True, timeout=20)
        m = re.search(r"subject=\s*CN\s*=\s*(\S+)", r.stdout.decode())
        return m.group(1) if m else r.stdout.decode()[-400:]

    def write_pem(self, data):
        path = os.path.join(self.hub.workdir, "mintara.pem")
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.replace(path + ".new", path)

    def test_reload_takes_the_new_certificate_and_keeps_open_sessions(self):
        old_tls = self.join("TLS")
        old_wss = self.join("WSS")
        self.assertEqual(self.served_subject(), "first")

        self.write_pem(certs.make_pem(cn="second"))
        loaded = self.hub.count(r":: tls reload  certificate loaded, expires ")
        self.hub.proc.send_signal(signal.SIGHUP)
        self.hub.wait_for(r":: tls reload  certificate loaded, expires .* \(in \d+ days\)\n", count=loaded + 1)
        self.assertEqual(self.served_subject(), "second")
        self.relays(old_tls, old_wss, b"across the reload")
        new_wss = self.join("WSS")
        self.relays(old_tls, new_wss, b"old to new")

        for broken in (b"not a certificate\n", certs.make_pem(cn="second")[:300], b""):
            with self.subTest(broken=broken[:20]):
                failed = self.hub.count(r"!! tls reload  ")
                self.write_pem(broken)
                self.hub.proc.send_signal(signal.SIGHUP)
                self.hub.wait_for(r"!! tls reload  mintara\.pem: .+; the current certificate stays in use\n",
                                  count=failed + 1)
                self.assertEqual(self.served_subject(), "second")
        self.relays(new_wss, old_tls, b"still relaying")
        self.assertIsNone(self.hub.proc.poll())


class StuckReceiver(HubTest):
    """The default bound: a receiver that takes nothing for 5 s is cut, and
    the others see the flow again soon after."""

    def test_ws_peer_that_stops_reading_is_cut_and_the_flow_resumes(self):
        sender = self.join("RAW")
        readers = [self.join("WS") for _ in range(3)]
        mark = self.hub.mark()
        stuck = hp.open_peer("WS", self.port)
        stuck.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.opened.append(stuck)
        self.hub.wait_for(hp.syn_label(stuck.port, "WS"), timeout=5 * SCALE, since=mark)

        stop = threading.Event()
        gaps = [0.0] * len(readers)
        got = [0] * len(readers)

        def read(i, p):
            last = time.monotonic()
            while not stop.is_set():
                try:
                    p._recv_some(0.2)
                except socket.timeout:
                    pass
                if p.pending:
                    now = time.monotonic()
                    gaps[i] = max(gaps[i], now - last)
                    last = now
                    got[i] += len(p.pending)
                    p.pending.clear()

        threads = [threading.Thread(target=read, args=(i, p), daemon=True) for i, p in enumerate(readers)]
        for t in threads:
            t.start()
        fins = self.hub.count(r"\.fin  active")
        t0 = time.monotonic()
        chunk = b"f" * 2000
        sender.sock.settimeout(30 * SCALE)
        while time.monotonic() - t0 < 12 * SCALE:
            sender.sock.sendall(chunk)
        stop.set()
        for t in threads:
            t.join(5)
        self.hub.wait_for(r"\.fin  active", count=fins + 1, timeout=5 * SCALE)
        print(f"\n  longest gap seen by the readers: {max(gaps):.2f} s; bytes each: {got}")
        self.assertLess(max(gaps), (5.0 + 1.0) * SCALE + 0.5)
        self.assertTrue(all(g > 0 for g in got))
        # The stuck peer's connection is over: it reads what was queued,
        # then the end (through a receive buffer that takes the queue in
        # moments; the 4 KB one it stalled with takes minutes).
        stuck.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        stuck.sock.settimeout(5)
        try:
            while stuck.sock.recv(65536):
                pass
        except (ConnectionResetError, socket.timeout):
            pass


class PeersPerAddress(HubTest):
    binary = LIMIT_BINARY
    port = LIMIT_PORT

    def test_third_from_one_address_is_refused_another_address_is_served(self):
        a = self.join("RAW")
        b = self.join("WS")
        refused = self.hub.count(LIMIT_LINE)
        fins = self.hub.count(hp.FIN_LINE)
        third = connect(self.port)
        third.sendall(b"let me in")
        expect_closed(third, timeout=3 * SCALE)
        third.close()
        self.hub.wait_for(LIMIT_LINE, count=refused + 1)

        ws = connect(self.port)
        req, _ = hp.ws_request()
        ws.sendall(req)
        self.assertTrue(recv_exactly(ws, 12).startswith(b"HTTP/1.1 503"))
        expect_closed(ws)
        ws.close()
        self.hub.wait_for(LIMIT_LINE, count=refused + 2)
        self.hub.wait_for(hp.FIN_LINE, count=fins + 2)

        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.settimeout(5)
        mark = self.hub.mark()
        s.connect(("127.0.0.1", self.port))
        other = hp.Peer("RAW", s)
        self.opened.append(other)
        # A silent raw peer joins after the classification window.
        self.hub.wait_for(hp.syn_label(other.port, "RAW", "127.0.0.2"), timeout=5 * SCALE, since=mark)
        self.relays(other, a, b"from another address")
        self.assertEqual(b.read_payload(20), b"from another address")
        hp.expect_only_marks([a, b], [other])

        # A place given back is free again once its connection has ended.
        fins = self.hub.count(hp.FIN_LINE)
        b.close()
        self.opened.remove(b)
        self.hub.wait_for(hp.FIN_LINE, count=fins + 1)
        again = self.join("RAW")
        self.relays(again, a, b"after one left")

    def test_refused_flood_prints_one_line_each_and_holds_no_slot(self):
        a = self.join("RAW")
        b = self.join("RAW")
        refused = self.hub.count(LIMIT_LINE)
        n = 200
        for start in range(0, n, 25):
            socks = []
            for i in range(start, start + 25):
                s = connect(self.port)
                s.sendall(b"junk %d " % i * 50)
                socks.append(s)
            self.relays(a, b, b"during %d" % start)
            for s in socks:
                expect_closed(s, timeout=5 * SCALE)
                s.close()
        # One line each: the line of a connection refused after them all
        # comes next.
        self.hub.wait_for(LIMIT_LINE, count=refused + n, timeout=10 * SCALE)
        last = connect(self.port)
        expect_closed(last, timeout=5 * SCALE)
        last.close()
        self.hub.wait_for(LIMIT_LINE, count=refused + n + 1)
        self.assertEqual(self.hub.count(LIMIT_LINE), refused + n + 1)
        hp.expect_only_marks([a, b])
        self.relays(b, a, b"after the flood")
        self.hub.wait_for(r"active 02/32\n")


class ClientCertificates(HubTest):
    """TLS and WSS only, each peer with a certificate from the test's CA."""
    binary = CERT_BINARY
    port = CERT_PORT

    @classmethod
    def make_hub(cls):
        cls.folder = tempfile.mkdtemp(prefix="relayhub-client-ca-")
        make_client_certs(cls.folder)
        workdir = tempfile.mkdtemp(prefix="relayhub-")
        shutil.copy(os.path.join(cls.folder, "ca.crt"), os.path.join(workdir, "ca.pem"))
        return Hub(cls.binary, cls.port, workdir=workdir, pem=certs.make_pem())

    def context(self, who):
        ctx = hp.tls_context()
        if who:
            ctx.load_cert_chain(os.path.join(self.folder, f"{who}.crt"), os.path.join(self.folder, f"{who}.key"))
        return ctx

    def peer(self, kind, who):
        mark = self.hub.mark()
        sock = self.context(who).wrap_socket(connect(self.port))
        p = hp.Peer(kind, sock)
        self.opened.append(p)
        if kind == "WSS":
            rest = hp.upgrade(sock)
            if rest:
                p.parser.feed(rest)
        try:
            self.hub.wait_for(hp.syn_label(p.port, kind), timeout=5 * SCALE, since=mark)
        except AssertionError:
            # The label is left off when another connection came or went
            # meanwhile: the classification window is waited out instead.
            self.hub.wait_for(r"SYN from 127\.0\.0\.1:" + str(p.port) + " ", timeout=1, since=mark)
            time.sleep(1.5 * SCALE)
        return p

    def s_client(self, *args):
        proc = subprocess.Popen(["openssl", "s_client", "-quiet", "-connect", f"127.0.0.1:{self.port}", *args],
                                cwd=self.folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait(5)
            for f in (proc.stdin, proc.stdout, proc.stderr):
                f.close()
        self.addCleanup(end)
        return proc

    def test_banner_lists_only_tls_kinds(self):
        self.assertRegex(self.hub.out, r":: bind\(0\.0\.0\.0:\d+\)  TLS WSS  max connections")

    def test_s_client_with_a_certificate_relays_with_a_wss_peer(self):
        wss = self.peer("WSS", "client")
        labels = self.hub.count(r"active \d+/\d+  TLS\n")
        proc = self.s_client("-cert", "client.crt", "-key", "client.key")
        # A TLS peer that sends nothing joins after the classification window.
        self.hub.wait_for(r"active \d+/\d+  TLS\n", count=labels + 1, timeout=10 * SCALE)
        proc.stdin.write(b"from s_client\n")
        proc.stdin.flush()
        self.assertEqual(wss.read_payload(14), b"from s_client\n")
        wss.send(b"to s_client\n")
        self.assertEqual(proc.stdout.readline(), b"to s_client\n")

    def test_without_a_trusted_certificate_the_handshake_fails(self):
        for args in ((), ("-cert", "stranger.crt", "-key", "stranger.key")):
            with self.subTest(args=args):
                refused = self.hub.count(CERT_LINE)
                proc = self.s_client(*args)
                proc.stdin.close()
                proc.wait(20)
                self.assertRegex(proc.stderr.read().decode(), r"alert|error")
                self.hub.wait_for(CERT_LINE, count=refused + 1)
        with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
            p = self.peer("WSS", "stranger")
            p.read_payload(1, timeout=2)

    def test_raw_and_ws_peers_are_refused(self):
        wss = self.peer("WSS", "client")
        refused = self.hub.count(KIND_LINE + r"RAW not offered\n")
        raw = connect(self.port)
        raw.sendall(b"raw bytes")
        expect_closed(raw, timeout=5 * SCALE)
        self.hub.wait_for(KIND_LINE + r"RAW not offered\n", count=refused + 1)
        ws = connect(self.port)
        req, _ = hp.ws_request()
        ws.sendall(req)
        self.assertTrue(recv_exactly(ws, 12).startswith(b"HTTP/1.1 403"))
        expect_closed(ws)
        self.hub.wait_for(KIND_LINE + r"WS not offered\n")
        wss.expect_quiet(0.2)

    def test_unreadable_client_ca_stops_the_start(self):
        hub = Hub(self.binary, self.port + 10, pem=certs.make_pem())
        try:
            self.assertEqual(hub.exit_code(), 1)
            self.assertIn("!! client CA file ca.pem cannot be used: ", hub.out)
        finally:
            hub.stop()


if __name__ == "__main__":
    unittest.main()
