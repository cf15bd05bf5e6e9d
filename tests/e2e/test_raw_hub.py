"""Raw peers relaying through the built hub on loopback."""
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

from hubproc import RAW_LABEL, HubTestCase, connect, expect_closed, join_raw, recv_exactly, syn_label

BINARY = os.environ["RELAYHUB"]
PORT = int(os.environ["RELAYHUB_PORT"])


class RawHub(HubTestCase):
    binary, port = BINARY, PORT

    def tearDown(self):
        # Every test leaves the hub empty.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if re.search(r"active 00/32\n$", self.hub.out) or self.hub.count(":: SYN") == 0:
                break
            time.sleep(0.05)

    def test_each_message_reaches_every_other_peer_never_the_sender(self):
        peers = join_raw(self.hub, PORT, 3)
        try:
            # What each sender gets next is the next sender's message: an
            # echo of its own would come first. The first speaks last again.
            for i, p in enumerate(peers + peers[:1]):
                msg = f"message {i}\n".encode()
                p.sendall(msg)
                for q in peers:
                    if q is not p:
                        self.assertEqual(recv_exactly(q, len(msg)), msg)
        finally:
            for p in peers:
                p.close()

    def test_burst_larger_than_receive_buffer_arrives_whole_in_order(self):
        a, b = join_raw(self.hub, PORT, 2)
        try:
            blob = bytes((i * 7 + i // 251) & 0xFF for i in range(300_000))
            t = threading.Thread(target=a.sendall, args=(blob,))
            t.start()
            self.assertEqual(recv_exactly(b, len(blob), timeout=20), blob)
            t.join(10)
        finally:
            a.close()
            b.close()

    def test_close_and_reset_end_only_their_own_slot_silently(self):
        a, b, c, d = join_raw(self.hub, PORT, 4)
        fins = self.hub.count(r"\.fin  active")
        a.close()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()  # RST
        self.hub.wait_for(r"\.fin  active", count=fins + 2)
        b.sendall(b"still here")
        self.assertEqual(recv_exactly(d, 10), b"still here")
        d.sendall(b"and here")
        self.assertEqual(recv_exactly(b, 8), b"and here")
        self.assertNotIn("!! recv", self.hub.out)
        self.assertNotIn("^ERROR", self.hub.out)
        b.close()
        d.close()

    def test_thirty_third_peer_is_refused_and_the_next_is_served_once_a_slot_frees(self):
        # Each sends a byte first, so it joins at once.
        peers = join_raw(self.hub, PORT, 32, prefix=b".")
        try:
            syns = self.hub.count(":: SYN from ")
            late = connect(PORT)
            late.sendall(b"early bytes")
            expect_closed(late, 5)   # refused at once, never relayed
            late.close()
            self.assertEqual(self.hub.count(":: SYN from "), syns)
            self.hub.wait_for(r"!! full  refused 127\.0\.0\.1:\d+: all 32 slots are taken", timeout=2)
            # Its bytes were not relayed: what the others get next was sent
            # after them.
            peers[0].sendall(b"still 32")
            for p in peers[1:]:
                self.assertEqual(recv_exactly(p, 8), b"still 32")
            peers[0].close()
            self.hub.wait_for(r"\.fin  active 31/32")
            mark = self.hub.mark()
            late = connect(PORT)
            late.sendall(b"now served")   # its first bytes: it joins at once
            self.hub.wait_for(syn_label(late.getsockname()[1], "RAW"), since=mark)
            for p in peers[1:]:
                self.assertEqual(recv_exactly(p, 10), b"now served")
            late.close()
        finally:
            for p in peers:
                p.close()

    def test_slow_receiver_slows_its_sender_but_loses_nothing(self):
        a, slow, fast = join_raw(self.hub, PORT, 3)
        try:
            a.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
            blob = os.urandom(12_000_000)
            sent = threading.Event()

            def send():
                a.settimeout(60)
                a.sendall(blob)
                sent.set()

            t = threading.Thread(target=send, daemon=True)
            t.start()
            # While the slow peer reads nothing, the sender is held up.
            time.sleep(1.0)
            self.assertFalse(sent.is_set())
            got_fast = []
            tf = threading.Thread(target=lambda: got_fast.append(recv_exactly(fast, len(blob), timeout=30)))
            tf.start()
            self.assertEqual(recv_exactly(slow, len(blob), timeout=30), blob)
            tf.join(30)
            self.assertEqual(got_fast[0], blob)
            t.join(10)
        finally:
            a.close()
            slow.close()
            fast.close()

    def test_console_lines(self):
        syns = self.hub.count(":: SYN from ")
        fins = self.hub.count(r"\.fin  active")
        s = connect(PORT)
        s.sendall(b"x")
        line = self.hub.wait_for(r"\r:: SYN from 127\.0\.0\.1:(\d+)  :: server_(\d\d)\.working  active (\d\d)/32  ",
                                 count=syns + 1)[-1]
        port = s.getsockname()[1]
        s.close()
        fin = self.hub.wait_for(r":: server_(\d\d)\.fin  active (\d\d)/32\n", count=fins + 1)[-1]
        self.assertEqual(int(line[0]), port)
        self.assertEqual(line[1], fin[0])

    @unittest.skipUnless(shutil.which("ncat"), "ncat not installed")
    def test_ncat_peer_relays_both_ways(self):
        labels = self.hub.count(RAW_LABEL)
        nc = subprocess.Popen(["ncat", "127.0.0.1", str(PORT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            # ncat sends nothing: it joins after the classification window.
            self.hub.wait_for(RAW_LABEL, count=labels + 1)
            (py,) = join_raw(self.hub, PORT, 1)
            nc.stdin.write(b"from ncat\n")
            nc.stdin.flush()
            self.assertEqual(recv_exactly(py, 10), b"from ncat\n")
            py.sendall(b"to ncat\n")
            self.assertEqual(nc.stdout.read(8), b"to ncat\n")
            py.close()
        finally:
            nc.stdin.close()
            nc.terminate()
            nc.wait(5)
            nc.stdout.close()


if __name__ == "__main__":
    unittest.main()
