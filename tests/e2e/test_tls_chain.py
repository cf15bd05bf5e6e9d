"""TLS with a real certificate chain: leaf, two RSA-4096 intermediates, root.

The server's first flight is larger than the hub's buffer; openssl s_client
and Python's ssl (verifying against the root) must complete the handshake
and relay with a raw peer. Also: the mandatory TLS 1.3 suite, and the
handshake-failure alert for a client with no cipher in common.
"""
import os
import socket
import ssl
import subprocess
import time
import unittest

from certs import make_chain
from hubproc import Hub, HubTestCase, connect, join_raw, recv_exactly, syn_label

BINARY = os.environ["RELAYHUB"]
PORT = int(os.environ["RELAYHUB_PORT"])
TLS_LABEL = r"active \d+/\d+  TLS\n"
FIN_LINE = r":: server_\d\d\.fin  active"


class ChainTest(HubTestCase):
    @classmethod
    def make_hub(cls):
        cls.pem, cls.root = make_chain()
        return Hub(BINARY, PORT, pem=cls.pem)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        assert "RAW TLS WS WSS" in cls.hub.out

    def setUp(self):
        # The last test's peers end in its cleanups: once they have, the
        # next peers' SYN lines get their kinds.
        self.hub.wait_empty()

    def s_client(self, *args):
        before = self.hub.count(r":: SYN from ")
        p = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{PORT}", "-quiet", "-nocommands",
                              "-CAfile", self.root, "-verify_return_error", *args],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (p.kill(), p.wait(5)))
        self.hub.wait_for(r":: SYN from ", count=before + 1)
        return p

    def relay_with_s_client(self, *args):
        raw = join_raw(self.hub, PORT, 1)[0]
        self.addCleanup(raw.close)
        labels = self.hub.count(TLS_LABEL)
        p = self.s_client(*args)
        # The handshake, then the 500 ms look for "GET ": then it joins.
        self.hub.wait_for(TLS_LABEL, count=labels + 1)
        p.stdin.write(b"from s_client\n")
        p.stdin.flush()
        self.assertEqual(recv_exactly(raw, 14), b"from s_client\n")
        raw.sendall(b"to s_client\n")
        os.set_blocking(p.stdout.fileno(), True)
        got = b""
        deadline = time.monotonic() + 5
        while len(got) < 12 and time.monotonic() < deadline:
            got += os.read(p.stdout.fileno(), 12 - len(got))
        self.assertEqual(got, b"to s_client\n")

    def test_s_client_completes_both_versions_and_the_mandatory_suite(self):
        for args in (["-tls1_2"], ["-tls1_3"], ["-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"]):
            with self.subTest(args=args):
                self.relay_with_s_client(*args)

    def test_python_ssl_verifies_the_chain_and_relays_both_ways(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                raw = join_raw(self.hub, PORT, 1)[0]
                self.addCleanup(raw.close)
                ctx = ssl.create_default_context(cafile=self.root)
                ctx.minimum_version = ctx.maximum_version = version
                mark = self.hub.mark()
                s = ctx.wrap_socket(connect(PORT), server_hostname="localhost")
                self.addCleanup(s.close)
                self.assertEqual(s.version(), "TLSv1.3" if version == ssl.TLSVersion.TLSv1_3 else "TLSv1.2")
                self.hub.wait_for(syn_label(s.getsockname()[1], "TLS"), since=mark)
                s.sendall(b"python over the chain")
                self.assertEqual(recv_exactly(raw, 21), b"python over the chain")
                raw.sendall(b"back to python")
                self.assertEqual(recv_exactly(s, 14), b"back to python")

    def test_no_common_cipher_gets_a_handshake_failure_alert_and_the_hub_goes_on(self):
        ctx = ssl.create_default_context(cafile=self.root)
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("AES128-SHA")   # the hub offers no AES-128 suite for TLS 1.2
        fins = self.hub.count(FIN_LINE)
        with self.assertRaises(ssl.SSLError) as caught:
            ctx.wrap_socket(connect(PORT), server_hostname="localhost")
        self.assertIn("HANDSHAKE_FAILURE", str(caught.exception).upper())
        # Its slot is free again before the next peers come.
        self.hub.wait_for(FIN_LINE, count=fins + 1)
        # The hub still serves.
        a, b = join_raw(self.hub, PORT, 2)
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        a.sendall(b"still here")
        self.assertEqual(recv_exactly(b, 10), b"still here")


if __name__ == "__main__":
    unittest.main()
