"""IPv6 through the built binaries: a hub built with RELAY_IP_LOCAL=:: takes
peers of both families in every kind and relays between them; the default
build stays IPv4 only; client mode reaches an IPv6 server.

Run as a script (not through `-m unittest`): it exits 77, which CTest shows as
skipped, with the reason on the console, where the machine has no IPv6
loopback. Debian's /usr/bin/python3, for its python3-websocket module.
"""
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import unittest

import websocket

from certs import make_pem
from hubproc import Hub, HubTestCase, recv_exactly

DUAL = os.environ["RELAYHUB_DUAL"]          # IP_LOCAL=::, port DUAL_PORT
DUAL_PORT = int(os.environ["DUAL_PORT"])
V4 = os.environ["RELAYHUB_V4"]              # the default address (IPv4 any), port V4_PORT
V4_PORT = int(os.environ["V4_PORT"])
CLIENT = os.environ["RELAYHUB_CLIENT_V6"]   # client mode, 2 connections to [::1]:SERVER_PORT
SERVER_PORT = int(os.environ["V6_SERVER_PORT"])
BRIDGE = os.environ["RELAYBRIDGE"]
NATS_PORT = int(os.environ["V6_NATS_PORT"])


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Peer:
    """One peer of a kind on one address, with the same send and receive."""

    def __init__(self, kind, host, port):
        self.kind = kind
        if kind in ("WS", "WSS"):
            scheme = "wss" if kind == "WSS" else "ws"
            where = f"[{host}]" if ":" in host else host
            self.ws = websocket.create_connection(f"{scheme}://{where}:{port}/", timeout=5,
                                                  sslopt={"cert_reqs": ssl.CERT_NONE})
            self.sock = self.ws.sock
        else:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            s = socket.socket(family, socket.SOCK_STREAM)
            s.settimeout(5)
            s.connect((host, port))
            if kind == "TLS":
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                s = ctx.wrap_socket(s)
            self.sock = s
        self.local_port = self.sock.getsockname()[1]

    def send(self, text):
        if self.kind in ("WS", "WSS"):
            self.ws.send(text)
        else:
            self.sock.sendall(text.encode())

    def recv(self, n):
        if self.kind in ("WS", "WSS"):
            return self.ws.recv()
        return recv_exactly(self.sock, n).decode()

    def close(self):
        (self.ws if self.kind in ("WS", "WSS") else self.sock).close()


class DualStack(HubTestCase):
    @classmethod
    def make_hub(cls):
        return Hub(DUAL, DUAL_PORT, pem=make_pem())

    def join(self, kind, host):
        """A peer of `kind` on `host`; waits until its SYN line names its kind
        (a silent raw peer's after the classification window)."""
        before = self.hub.count(r":: SYN from ")
        p = Peer(kind, host, DUAL_PORT)
        self.hub.wait_for(r":: SYN from ", count=before + 1)
        shown = f"[{host}]:{p.local_port}" if ":" in host else f"{host}:{p.local_port}"
        self.hub.wait_for(re.escape(f":: SYN from {shown}  ") + r".*" + kind + r"\n")
        return p

    def test_bind_line_names_the_any_address_of_both_families(self):
        self.assertIn(f":: bind([::]:{DUAL_PORT})  RAW TLS WS WSS", self.hub.out)

    def test_ipv6_and_ipv4_peers_relay_to_each_other_in_every_kind(self):
        for kind in ("RAW", "TLS", "WS", "WSS"):
            with self.subTest(kind=kind):
                a = self.join(kind, "::1")
                b = self.join(kind, "127.0.0.1")
                try:
                    a.send(f"{kind} from six")
                    self.assertEqual(b.recv(len(f"{kind} from six")), f"{kind} from six")
                    b.send(f"{kind} from four")
                    self.assertEqual(a.recv(len(f"{kind} from four")), f"{kind} from four")
                finally:
                    fins = self.hub.count(r"\.fin  active")
                    a.close()
                    b.close()
                    self.hub.wait_for(r"\.fin  active", count=fins + 2)
        # No IPv4 peer was shown in its ::ffff: form.
        self.assertNotIn("::ffff:", self.hub.out)


    @unittest.skipUnless(shutil.which("nats-server"), "nats-server is not installed")
    def test_bridge_reaches_hub_and_nats_by_ipv6_literals(self):
        nats = subprocess.Popen(["nats-server", "-a", "::1", "-p", str(NATS_PORT)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            six_ws = r":: SYN from \[::1\]:\d+  .*WS\n"
            before = self.hub.count(six_ws)
            with Hub(BRIDGE, argv=("--hub", f"[::1]:{DUAL_PORT}", "--nats", f"nats://[::1]:{NATS_PORT}",
                                   "--room", "six")) as bridge:
                bridge.wait_for(re.escape(f":: nats connected nats://[::1]:{NATS_PORT}\n"), timeout=15)
                bridge.wait_for(re.escape(f":: hub [::1]:{DUAL_PORT} connected  WS\n"), timeout=15)
                self.hub.wait_for(six_ws, count=before + 1)
        finally:
            nats.terminate()
            nats.wait(5)


class DefaultBuild(unittest.TestCase):
    def test_an_ipv6_peer_is_refused_and_ipv4_is_served(self):
        with Hub(V4, V4_PORT) as hub:
            hub.wait_ready()
            self.assertIn(f":: bind(0.0.0.0:{V4_PORT})  ", hub.out)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("::1", V4_PORT), timeout=5)
            with socket.create_connection(("127.0.0.1", V4_PORT), timeout=5):
                hub.wait_for(r":: SYN from 127\.0\.0\.1:\d+  ")


class ClientToIPv6Server(unittest.TestCase):
    def test_client_connections_reach_an_ipv6_server(self):
        srv = socket.create_server(("::1", SERVER_PORT), family=socket.AF_INET6, backlog=4)
        srv.settimeout(10)
        try:
            with Hub(CLIENT) as client:
                conns = [srv.accept() for _ in range(2)]
                client.wait_for(re.escape(f":: connecting to server ([::1]:{SERVER_PORT})\n"))
                client.wait_for(r":: client_\d\d\.working  active \d\d  RAW\n", count=2)
                for c, addr in conns:
                    self.assertEqual(addr[0], "::1")
                    c.close()
                self.assertEqual(client.exit_code(10), 0)
        finally:
            srv.close()


if __name__ == "__main__":
    if not ipv6_loopback():
        print("no IPv6 loopback (::1) on this machine: IPv6 tests skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
