"""Bad input through the built hub: every case ends only the offending
connection, never reaches the steady peers corrupted, and leaves a hub in
which a fresh pair of peers relays as before.

Steady peers of all four kinds stay joined through each case; what they
receive is checked byte for byte (and, for WebSocket peers, frame kind).
"""
import os
import socket
import ssl
import threading
import time
import unittest

import hardpeers as hp
from hubproc import Hub, HubTestCase, connect, expect_closed

BINARY = os.environ["RELAYHUB"]
PORT = int(os.environ["RELAYHUB_PORT"])
SCALE = hp.time_scale()


def peer_closed(sock, timeout=5.0):
    """True when the hub ends `sock` (FIN, reset or TLS failure) within
    `timeout`; payload that still arrives meanwhile is dropped."""
    deadline = time.monotonic() + timeout * SCALE
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            return False
        except (ConnectionError, ssl.SSLError, OSError):
            return True
    return False


def send_quietly(sock, data):
    """Sends what the hub still takes; a hub that closes early is expected."""
    try:
        sock.sendall(data)
    except (ConnectionError, ssl.SSLError, OSError):
        pass


class BadInput(HubTestCase):
    @classmethod
    def make_hub(cls):
        return Hub(BINARY, PORT, pem=hp.make_pem())

    def setUp(self):
        self.err_mark = self.hub.mark("err")
        self.opened = []
        self.steady = [hp.join(self.hub, PORT, k) for k in hp.KINDS]
        self.opened += self.steady

    def tearDown(self):
        for p in self.opened:
            p.close()
        # The hub is left empty for the next case.
        deadline = time.monotonic() + 10 * SCALE
        while time.monotonic() < deadline and self.hub.count(r":: SYN from ") > self.hub.count(hp.FIN_LINE):
            time.sleep(0.05)
        self.assertIsNone(self.hub.proc.poll(), "hub ended\n" + self.hub.out[-3000:] + self.hub.err[-3000:])
        # Only this case's reports: a sanitizer names each fault once.
        report = hp.sanitizer_report(self.hub.err[self.err_mark:])
        self.assertIsNone(report, report)

    # --- helpers -----------------------------------------------------------

    def fins(self):
        return self.hub.count(hp.FIN_LINE)

    def wait_fins(self, count):
        self.hub.wait_for(hp.FIN_LINE, timeout=10 * SCALE, count=count)

    def peer(self, kind):
        p = hp.join(self.hub, PORT, kind)
        self.opened.append(p)
        return p

    def steady_get(self, data, except_peer=None):
        """Every steady peer (but the sender) receives exactly `data` next."""
        for p in self.steady:
            if p is not except_peer:
                self.assertEqual(p.read_payload(len(data)), data, f"{p.kind} steady peer")

    def steady_quiet(self, also=()):
        """Nothing more reached the steady peers (nor `also`): two of them
        send a mark each, and every other peer gets it next."""
        hp.expect_only_marks(self.steady[:2], self.steady[2:] + list(also))

    def still_relays(self, tag):
        """A fresh pair of raw peers relays both ways, and the steady peers
        get exactly the pair's messages."""
        try:
            self._still_relays(tag)
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- hub stdout (end) ---\n{self.hub.out[-4000:]}") from None

    def _still_relays(self, tag):
        b = self.peer("RAW")
        a = hp.Peer("RAW", connect(PORT))
        self.opened.append(a)
        probe_a = f"fresh pair A after {tag}\n".encode()
        a.send(probe_a)   # sent at once, so `a` joins without the window
        self.assertEqual(b.read_payload(len(probe_a)), probe_a)
        self.steady_get(probe_a)
        probe_b = f"fresh pair B after {tag}\n".encode()
        b.send(probe_b)
        self.assertEqual(a.read_payload(len(probe_b)), probe_b)
        self.steady_get(probe_b)
        self.steady_quiet(also=(a, b))
        a.close()
        b.close()

    # --- cases -------------------------------------------------------------

    def steady_get_stream(self, data, except_peer=None, whole=True):
        """The steady peers' share of a raw stream `data` whose receive
        boundaries the hub chose: all of it for raw and TLS receivers (a
        prefix unless `whole`); for WebSocket receivers, its pieces in order
        (see check_pieces)."""
        peers = [p for p in self.steady if p is not except_peer]
        marks = {p: len(p.frames) for p in peers}
        drained = hp.drain_all(peers)
        for p in peers:
            mark, got = marks[p], drained[p]
            if p.parser:
                hp.check_pieces(self, p.frames[mark:], data, whole=whole)
            elif whole:
                self.assertEqual(got, data, f"{p.kind} steady peer")
            else:
                self.assertEqual(got, data[:len(got)], f"{p.kind} got bytes that were never sent")

    def test_garbage_connections_are_relayed_as_their_own_bytes(self):
        rng = hp.seeded(9)
        for size in (1, 5, 6, 7, 100, 4086, 4095, 4096, 20_000):
            data = bytearray(rng.randbytes(size))
            data[0] = data[0] if data[0] not in (0x16, ord("G")) else 0x17
            data = bytes(data)
            fins = self.fins()
            s = connect(PORT)
            s.sendall(data)
            s.close()
            self.wait_fins(fins + 1)
            if size <= hp.ws_frame_room():
                self.steady_get(data)
            else:
                self.steady_get_stream(data)
        self.steady_quiet()
        self.still_relays("garbage")

    def test_garbage_that_looks_like_a_handshake_is_never_relayed(self):
        rng = hp.seeded(10)
        cases = [
            # A TLS handshake record header, then noise: the TLS handshake
            # fails and the connection is closed.
            (bytes([0x16, 0x03, 0x01, 0x00, 0x80, 0x01]) + rng.randbytes(0x80 - 2), True),
            (bytes([0x16, 0x03, 0x03, 0xFF, 0xFF, 0x01]) + rng.randbytes(3000), True),
            # "GET " and noise without a header block: judged when the
            # request window has passed, refused, consumed; the peer stays.
            (b"GET " + rng.randbytes(700).replace(b"\r\n\r\n", b"xxxx"), False),
        ]
        for data, closed in cases:
            fins = self.fins()
            s = connect(PORT)
            send_quietly(s, data)
            self.assertEqual(peer_closed(s, 1.5), closed, data[:8])
            s.close()
            self.wait_fins(fins + 1)
            self.steady_quiet()
        self.still_relays("handshake-like garbage")

    def test_truncated_client_hello_is_closed_unrelayed(self):
        hello = hp.client_hello_bytes()
        self.assertEqual((hello[0], hello[5]), (0x16, 0x01))
        for cut in (6, 11, len(hello) // 2, len(hello) - 1):
            for then_fin in (False, True):
                fins = self.fins()
                s = connect(PORT)
                s.sendall(hello[:cut])
                if then_fin:
                    s.shutdown(socket.SHUT_WR)
                # The hub ends the handshake that never completes by itself.
                self.assertTrue(peer_closed(s, 5), f"cut {cut}: still open")
                s.close()
                self.wait_fins(fins + 1)
        self.steady_quiet()
        self.still_relays("truncated ClientHello")

    def test_client_hello_then_garbage_is_closed_unrelayed(self):
        rng = hp.seeded(11)
        for wait_for_server in (False, True):
            for garbage in (rng.randbytes(300), b"\x17\x03\x03\x00\x10" + rng.randbytes(16),
                            b"GET / HTTP/1.1\r\n\r\n"):
                fins = self.fins()
                s = connect(PORT)
                s.sendall(hp.client_hello_bytes())
                if wait_for_server:
                    s.settimeout(5 * SCALE)
                    self.assertEqual(s.recv(1)[:1], b"\x16")  # the server's flight began
                send_quietly(s, garbage)
                self.assertTrue(peer_closed(s, 5), "still open")
                s.close()
                self.wait_fins(fins + 1)
        self.steady_quiet()
        self.still_relays("ClientHello and garbage")

    def test_junk_records_after_a_good_tls_handshake_end_that_peer(self):
        rng = hp.seeded(12)
        junk = {
            "application data of random bytes": b"\x17\x03\x03\x00\x40" + rng.randbytes(64),
            "a record longer than TLS allows": b"\x17\x03\x03\xFF\xFF" + rng.randbytes(512),
            "no record at all": b"\x00\x01\x02\x03\x04\x05" + rng.randbytes(100),
            "a handshake record of noise": b"\x16\x03\x03\x00\x20" + rng.randbytes(32),
        }
        for name, bad in junk.items():
            with self.subTest(name):
                fins, errors = self.fins(), self.hub.count(hp.TLS_ERROR_LINE)
                mark = self.hub.mark()
                s = connect(PORT)
                t = hp.TlsOverSocket(s, timeout=5 * SCALE)
                t.handshake()
                self.hub.wait_for(hp.syn_label(s.getsockname()[1], "TLS"), timeout=5 * SCALE, since=mark)
                good = f"good message before {name}".encode()
                t.send(good)
                self.steady_get(good)
                send_quietly(s, bad)
                self.assertTrue(peer_closed(s, 5), "still open")
                s.close()
                self.wait_fins(fins + 1)
                self.hub.wait_for(hp.TLS_ERROR_LINE, timeout=5 * SCALE, count=errors + 1)
                self.steady_quiet()
        self.still_relays("junk TLS records")

    def test_frames_that_can_never_be_relayed_end_only_their_connection(self):
        bad_frames = {
            "RSV1": hp.ws_frame(b"rsv1", rsv=4),
            "RSV2": hp.ws_frame(b"rsv2", rsv=2),
            "RSV3": hp.ws_frame(b"rsv3", rsv=1),
            "reserved data opcode 3": hp.ws_frame(b"op3", opcode=3),
            "reserved data opcode 7": hp.ws_frame(b"op7", opcode=7),
            "reserved control opcode 0xB": hp.ws_frame(b"opB", opcode=0xB),
            "reserved control opcode 0xF": hp.ws_frame(b"opF", opcode=0xF),
            "close without FIN": hp.ws_frame(b"", opcode=8, fin=False),
            "continuation first": hp.ws_frame(b"cont", opcode=0),
            "16-bit length beyond the buffer": hp.ws_frame(b"x" * 200, length=60_000),
            "64-bit length beyond the buffer": hp.ws_frame(b"x" * 200, length=1 << 31, form=64),
            "64-bit length, high half set": hp.ws_frame(b"hello", length=(1 << 32) + 5, form=64),
            "64-bit length, all ones": hp.ws_frame(b"hello", length=(1 << 64) - 1, form=64),
        }
        for kind in ("WS", "WSS"):
            for name, bad in bad_frames.items():
                with self.subTest(kind=kind, frame=name):
                    p = self.peer(kind)
                    before = f"{kind} before {name}".encode()
                    p.send(before)
                    self.steady_get(before)
                    fins = self.fins()
                    after = hp.ws_frame(f"{kind} after {name}".encode())
                    send_quietly(p.sock, bad + after)
                    self.assertTrue(peer_closed(p.sock, 5), "still open")
                    self.wait_fins(fins + 1)
                    self.steady_quiet()
        self.still_relays("bad frames")

    def test_control_frames_are_skipped_and_empty_messages_relayed(self):
        for kind in ("WS", "WSS"):
            p = self.peer(kind)
            frames = (hp.ws_frame(b"are you there", opcode=9) + hp.ws_frame(b"", opcode=10)
                      + hp.ws_frame(b"", opcode=1) + hp.ws_frame(b"", opcode=2)
                      + hp.ws_frame(b"", opcode=9, mask=False))
            msg = f"{kind} message after control frames".encode()
            marks = {id(q): len(q.frames) for q in self.steady if q.parser}
            p.sock.sendall(frames + hp.ws_frame(msg, opcode=1))
            self.steady_get(msg, except_peer=p)
            # WebSocket receivers get the two empty messages before it; a
            # byte stream cannot carry one.
            for q in self.steady:
                if q.parser:
                    self.assertEqual(q.frames[marks[id(q)]:], [b"", b"", msg], q.kind)
            # The connection stays and keeps relaying.
            p.send(b"and one more")
            self.steady_get(b"and one more")
        self.steady_quiet()
        self.still_relays("control frames")

    def test_text_that_is_not_utf8_ends_only_its_sender_with_1007(self):
        surrogate = bytes([0xCE, 0xBA, 0xE1, 0xBD, 0xB9, 0xCF, 0x83, 0xCE, 0xBC, 0xCE, 0xB5, 0xED, 0xA0, 0x80])
        cases = {
            "surrogate": hp.ws_frame(surrogate, opcode=1),
            "second fragment overlong": hp.ws_frame(b"fine ", opcode=1, fin=False)
            + hp.ws_frame(b"\xc0\xaf", opcode=0, fin=False),
        }
        for kind in ("WS", "WSS"):
            for name, data in cases.items():
                with self.subTest(kind=kind, case=name):
                    p = self.peer(kind)
                    fins = self.fins()
                    lines = self.hub.count(r"!! ws\(\d+\)  close 1007: invalid UTF-8")
                    send_quietly(p.sock, data)
                    deadline = time.monotonic() + 5 * SCALE
                    closed = False
                    while not closed and time.monotonic() < deadline:
                        try:
                            p._recv_some(0.2)
                        except socket.timeout:
                            pass
                        except (ConnectionError, ssl.SSLError, OSError):
                            closed = True
                    self.assertTrue(closed, "still open")
                    closes = [f for op, f in zip(p.opcodes, p.frames) if op == 8]
                    self.assertEqual(closes[:1], [b"\x03\xef"], "close 1007 first")
                    self.wait_fins(fins + 1)
                    self.assertEqual(self.hub.count(r"!! ws\(\d+\)  close 1007: invalid UTF-8"), lines + 1)
        self.steady_quiet()
        self.still_relays("text that is not UTF-8")

    def test_invalid_utf8_from_a_raw_peer_reaches_websocket_peers_as_binary(self):
        raw = self.peer("RAW")
        ws_steady = [p for p in self.steady if p.kind in ("WS", "WSS")]
        for data, opcode in ((b"valid text \xc3\xa9", 1), (b"\xff\xfe\x00 not text \xc0\xaf", 2),
                             (b"text again, but the receiver stays binary", 2)):
            seen = {id(p): len(p.opcodes) for p in ws_steady}
            raw.send(data)
            self.steady_get(data)
            for p in ws_steady:
                self.assertEqual(p.opcodes[seen[id(p)]:], [opcode], f"{p.kind} frame kind for {data!r}")
        # The WebSocket receivers are still connected and relay.
        for p in ws_steady:
            msg = f"{p.kind} still connected".encode()
            p.send(msg, opcode=1)
            self.assertEqual(raw.read_payload(len(msg)), msg)
            self.steady_get(msg, except_peer=p)
        self.steady_quiet()
        self.still_relays("invalid UTF-8")

    def test_draft76_requests_that_cannot_be_answered_are_refused_unrelayed(self):
        def request(key1=b"4 @1  46546xW%0l 1 5", key2=b"12998 5 Y3 1  .P00",
                    origin=b"http://example.com", host=b"example.com"):
            return (b"GET /demo HTTP/1.1\r\nHost: " + host + b"\r\nConnection: Upgrade\r\n"
                    b"Sec-WebSocket-Key2: " + key2 + b"\r\nSec-WebSocket-Protocol: sample\r\n"
                    b"Upgrade: WebSocket\r\nSec-WebSocket-Key1: " + key1 + b"\r\nOrigin: " + origin
                    + b"\r\n\r\n^n:ds[4U")
        cases = {
            "keys without spaces": request(key1=b"12345678", key2=b"87654321"),
            "key1 without spaces": request(key1=b"4@146546xW%0l15"),
            "over-long Origin": request(origin=b"http://" + b"o" * 300 + b".example"),
            "over-long Host": request(host=b"h" * 300 + b".example.com"),
            "over-long key digits": request(key1=b"1 " + b"9" * 200),
        }
        for name, req in cases.items():
            with self.subTest(name):
                refused = self.hub.count(hp.INVALID_UPGRADE)
                mark = self.hub.mark()
                s = connect(PORT)
                s.sendall(req)
                self.hub.wait_for(hp.INVALID_UPGRADE, timeout=5 * SCALE, count=refused + 1)
                # No answer, and the connection goes on as a raw peer: it
                # joins, and the first bytes it gets are a steady peer's.
                self.hub.wait_for(hp.syn_label(s.getsockname()[1], r"\n\t" + hp.INVALID_UPGRADE + r"\nRAW"),
                                  timeout=5 * SCALE, since=mark)
                p = hp.Peer("RAW", s)
                self.opened.append(p)
                hp.expect_only_marks(self.steady[:1], [p] + self.steady[1:])
                after = f"raw after {name}".encode()
                p.send(after)
                self.steady_get(after)
                # Its end is seen before the next case connects: a FIN while
                # that one is classified would leave the kind off its line.
                fins = self.fins()
                p.close()
                self.wait_fins(fins + 1)
        self.steady_quiet()
        self.assertNotIn("101 WebSocket Protocol Handshake", self.hub.out)
        self.still_relays("draft-76")

    def test_request_with_64k_of_headers_is_closed_never_relayed(self):
        fill = b"".join(b"X-Fill-%05d: %s\r\n" % (i, b"v" * 48) for i in range(1000))
        fill = fill[:64 * 1024 - 200]
        cases = {
            "plain headers": b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fill + b"\r\n",
            "an upgrade with 64 KB of cookies": hp.ws_request(extra=b"Cookie: " + b"c" * 200 + b"\r\n" + fill)[0],
        }
        for name, req in cases.items():
            with self.subTest(name):
                fins = self.fins()
                s = connect(PORT)
                t = threading.Thread(target=send_quietly, args=(s, req), daemon=True)
                t.start()
                self.assertTrue(peer_closed(s, 5), "still open")
                t.join(5)
                s.close()
                self.wait_fins(fins + 1)
                self.steady_quiet()
        self.still_relays("64 KB of headers")

    def test_every_slot_held_by_silent_peers_then_released(self):
        kinds = ("RAW", "WS", "TLS", "WSS")
        holders = []
        syns = self.hub.count(r":: SYN from ")
        for i in range(32 - len(self.steady)):
            holders.append(hp.open_peer(kinds[i % 4], PORT))
        self.opened += holders
        self.hub.wait_for(r":: SYN from ", timeout=10 * SCALE, count=syns + len(holders))
        time.sleep(1.5 * SCALE)  # the silent raw peers' classification window
        # A further peer is refused at once: closed, its bytes never relayed.
        late = connect(PORT)
        late.sendall(b"late peer's first bytes")
        expect_closed(late, 5 * SCALE)
        late.close()
        self.assertEqual(self.hub.count(r":: SYN from "), syns + len(holders))
        # The full hub still relays between the peers it serves.
        msg = b"while every slot is taken"
        self.steady[0].send(msg)
        self.steady_get(msg, except_peer=self.steady[0])
        for h in holders:
            self.assertEqual(h.read_payload(len(msg), timeout=10), msg, h.kind)
        # Release them: half close, half reset.
        fins = self.fins()
        for i, h in enumerate(holders):
            (h.reset if i % 2 else h.close)()
        self.wait_fins(fins + len(holders))
        self.steady_quiet()
        self.still_relays("full hub")

    def test_peers_that_reset_in_the_middle_of_a_message(self):
        rng = hp.seeded(13)
        mark = self.hub.mark()
        # A raw sender reset mid-stream: the others get a prefix of its bytes.
        blob = rng.randbytes(300_000)
        p = self.peer("RAW")
        fins = self.fins()
        p.sock.sendall(blob[:150_000])
        p.reset()
        self.wait_fins(fins + 1)
        self.steady_get_stream(blob[:150_000], whole=False)

        # WebSocket and TLS senders reset inside a frame or record: a message
        # before it arrives, nothing of the cut one does.
        for kind in ("WS", "WSS", "TLS"):
            with self.subTest(kind):
                fins = self.fins()
                if kind == "TLS":
                    mark = self.hub.mark()
                    s = connect(PORT)
                    t = hp.TlsOverSocket(s, timeout=5 * SCALE)
                    t.handshake()
                    self.hub.wait_for(hp.syn_label(s.getsockname()[1], "TLS"), timeout=5 * SCALE, since=mark)
                    t.send(b"TLS whole message")
                    self.steady_get(b"TLS whole message")
                    t.obj.write(b"cut" * 3000)
                    record = t.outgoing.read()
                    s.sendall(record[:len(record) // 2])
                    p = hp.Peer("TLS", s)
                else:
                    p = self.peer(kind)
                    whole = f"{kind} whole message".encode()
                    p.send(whole)
                    self.steady_get(whole)
                    cut = hp.ws_frame(rng.randbytes(3000))
                    p.sock.sendall(cut[:1500])
                time.sleep(0.2)
                p.reset()
                self.wait_fins(fins + 1)
                self.steady_quiet()

        # A receiver reset while a long message is on its way to it: the
        # sender and every other receiver go on, nothing is lost for them.
        receiver = self.peer("RAW")
        fins = self.fins()
        big = rng.randbytes(1_000_000)
        sender = self.steady[0]
        t = threading.Thread(target=sender.sock.sendall, args=(big,), daemon=True)
        t.start()
        receiver.read_payload(20_000, timeout=10)
        receiver.reset()
        self.steady_get_stream(big, except_peer=sender)
        t.join(10)
        self.wait_fins(fins + 1)
        self.steady_quiet()
        # A peer gone by reset is no failure worth a line.
        self.assertNotIn("!! recv", self.hub.out[mark:])
        self.assertNotIn("^ERROR", self.hub.out[mark:])
        self.still_relays("resets")


if __name__ == "__main__":
    unittest.main()
