"""The hub as an operator meets it: descriptors running out, a port already
taken, stopping it by signal (also when the parent ignores SIGINT, and in
client mode), and secure WebSocket peers leaving while traffic flows.
"""
import os
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

from certs import make_pem
from hubproc import Hub, connect, join_raw, recv_exactly

BINARY = os.environ["RELAYHUB"]
PORT = int(os.environ["RELAYHUB_PORT"])
CLIENT = os.environ["RELAYHUB_CLIENT"]
SLOW = 3 if os.environ.get("RELAY_SANITIZE") else 1

ACCEPT_REPORT = r"!! server \d\d  accept\("


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class DescriptorExhaustion(unittest.TestCase):
    def test_the_hub_serves_on_once_descriptors_are_free_again(self):
        with Hub(BINARY, PORT) as hub:
            hub.wait_ready()
            baseline = open_fds(hub.proc.pid)
        # Started under the limit: a reader blocked in accept holds a
        # descriptor number already, so about eight of them can accept and
        # the others meet "too many open files" at once.
        limit = baseline + 8
        with Hub("prlimit", PORT, argv=[f"--nofile={limit}:{limit}", BINARY]) as hub:
            hub.wait_ready()
            hub.wait_for(ACCEPT_REPORT, timeout=5 * SLOW)
            hub.wait_for(r"\^ERROR: 24, Too many open files")
            x, y = join_raw(hub, PORT, 2)
            burst = [connect(PORT) for _ in range(16)]
            time.sleep(1.5)
            # Peers already joined are served throughout; one report for the
            # whole episode, however many readers retried meanwhile.
            x.sendall(b"during the shortage")
            self.assertEqual(recv_exactly(y, 19), b"during the shortage")
            self.assertEqual(hub.count(ACCEPT_REPORT), 1)

            for s in burst:
                s.close()
            # The burst's connections end (those still in the backlog are
            # accepted and end too); then a fresh pair relays.
            hub.wait_for(r":: server_\d\d\.fin", count=16, timeout=10 * SLOW)
            a, b = join_raw(hub, PORT, 2)
            a.sendall(b"after the shortage")
            self.assertEqual(recv_exactly(b, 18, timeout=5), b"after the shortage")
            self.assertIsNone(hub.proc.poll())
            for s in (a, b, x, y):
                s.close()


class ExitCodes(unittest.TestCase):
    def test_port_taken_prints_the_bind_error_and_exits_1(self):
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("0.0.0.0", PORT))
        taken.listen(1)
        try:
            with Hub(BINARY, PORT) as hub:
                self.assertEqual(hub.exit_code(5 * SLOW), 1)
                self.assertRegex(hub.out, r":: bind\(0\.0\.0\.0:\d+\)  \nbind\(so, \(sockaddr \*\) &addr_local, "
                                          r"sizeof\(addr_local\)\)\n   \^ERROR: 10048, ")
        finally:
            taken.close()

    def test_sigint_stops_in_order_even_when_the_parent_ignores_it(self):
        ignore = lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)  # noqa: E731
        with Hub(BINARY, PORT, preexec_fn=ignore) as hub:
            hub.wait_ready()
            a, b = join_raw(hub, PORT, 2)
            hub.proc.send_signal(signal.SIGINT)
            self.assertEqual(hub.exit_code(5 * SLOW), 0)
            self.assertEqual(hub.count(r":: server_\d\d\.fin  active"), 2)
            for s in (a, b):
                s.settimeout(5)
                self.assertEqual(s.recv(16), b"")
                s.close()

    def test_client_mode_closes_its_connections_and_exits_0(self):
        with Hub(BINARY, PORT) as hub:
            hub.wait_ready()
            with Hub(CLIENT) as client:
                client.wait_for(r":: client_\d\d\.working", count=3)
                client.proc.send_signal(signal.SIGTERM)
                self.assertEqual(client.exit_code(5 * SLOW), 0)
                self.assertEqual(client.count(r":: client_\d\d\.fin"), 3)
            hub.wait_for(r":: server_\d\d\.fin", count=3)


def wss_peer(port, ctx):
    """A secure WebSocket peer (Python's ssl, an RFC 6455 upgrade)."""
    s = ctx.wrap_socket(connect(port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise AssertionError("closed during the upgrade")
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head[:64]
    return s


class StopWithSecureWebSocketPeers(unittest.TestCase):
    def test_1001_then_close_notify_then_eof(self):
        """A WSS peer that answers the 1001 close, and one that never does
        (the stop's bound), both get the TLS closing alert before the
        connection ends: Python's ssl, told not to forgive a bare EOF, reads
        the end of the session rather than an EOF in violation of the
        protocol."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with Hub(BINARY, PORT, pem=make_pem()) as hub:
            hub.wait_ready()
            peers = []
            for i in range(2):
                s = ctx.wrap_socket(connect(PORT), suppress_ragged_eofs=False)
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                peers.append(s)
                hub.wait_for(r"WSS\n", count=i + 1)
            hub.proc.send_signal(signal.SIGTERM)
            for answers, s in zip((True, False), peers):
                with self.subTest(answers=answers):
                    got = b""
                    s.settimeout(5 * SLOW)
                    while not got.endswith(b"\x88\x02\x03\xe9"):
                        chunk = s.recv(4096)
                        self.assertTrue(chunk, f"ended before the 1001 close: {got[-16:]!r}")
                        got += chunk
                    if answers:
                        s.sendall(b"\x88\x82\x00\x00\x00\x00\x03\xe9")  # close 1001, mask key 0
                    # b"" is the closing alert; a bare EOF raises SSLEOFError.
                    self.assertEqual(s.recv(4096), b"")
                    s.close()
            self.assertEqual(hub.exit_code(6 * SLOW), 0)
            self.assertEqual(hub.count(r":: server_\d\d\.fin  active"), 2)


class SecurePeersLeavingUnderLoad(unittest.TestCase):
    def test_no_failure_line_without_an_error_code(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with Hub(BINARY, PORT, pem=make_pem()) as hub:
            hub.wait_ready()
            sender, sink = join_raw(hub, PORT, 2)
            done = threading.Event()

            def flood():
                msg = bytes(range(256)) * 4
                while not done.is_set():
                    try:
                        sender.sendall(msg)
                    except OSError:
                        return

            def drain():
                sink.settimeout(0.2)
                while not done.is_set():
                    try:
                        if not sink.recv(65536):
                            return
                    except socket.timeout:
                        pass
                    except OSError:
                        return

            threads = [threading.Thread(target=flood), threading.Thread(target=drain)]
            for t in threads:
                t.start()
            try:
                deadline = time.monotonic() + 20
                for i in range(40):
                    if time.monotonic() > deadline:
                        break
                    peers = [wss_peer(PORT, ctx) for _ in range(3)]
                    time.sleep(0.05)
                    for k, p in enumerate(peers):
                        p.settimeout(2)
                        try:
                            p.recv(8192)
                        except (socket.timeout, ssl.SSLError):
                            pass
                        if (i + k) % 2:
                            p.sendall(b"\x88\x82abcd" + bytes([0x03 ^ 0x61, 0xE8 ^ 0x62]))  # close 1000, masked
                        p.close()
            finally:
                done.set()
                for t in threads:
                    t.join(5)
            time.sleep(0.5)
            self.assertIsNone(hub.proc.poll())
            self.assertNotIn("ERROR: 0,", hub.out)
            self.assertNotIn("send_packet()", hub.out)
            sender.close()
            sink.close()


if __name__ == "__main__":
    unittest.main()
