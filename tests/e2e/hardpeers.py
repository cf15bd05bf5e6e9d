"""Peers of every kind for the hardening tests, and what they check.

Raw, WebSocket (an RFC 6455 client written here, so that malformed frames
can be sent on purpose), TLS (Python's ssl) and secure WebSocket peers share
one interface: `send` one message, `read_payload` a count of relayed bytes
whatever the framing, `expect_quiet`. Every wait is bounded.
"""
import base64
import hashlib
import os
import random
import re
import select
import socket
import ssl
import struct
import threading
import time

from certs import make_pem  # noqa: F401  (the tests call hardpeers.make_pem)
from hubproc import connect, sanitized_build, syn_label, time_scale  # noqa: F401  (also called as hp.NAME)

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

# Console patterns.
FIN_LINE = r":: server_\d\d\.fin  active \d\d/\d\d\n"
INVALID_UPGRADE = r"Invalid or unsupported WebSocket handshake from the client!"
TLS_ERROR_LINE = r"!! recv\(\d+\)  TLS error -?\d+\n"

# What a sanitizer or a fatal runtime check leaves on standard error.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:", "ERROR: ThreadSanitizer", "SUMMARY: UndefinedBehaviorSanitizer")


def sanitizer_report(text):
    """The first sanitizer report found in `text`, or None."""
    for mark in SANITIZER_MARKS:
        i = text.find(mark)
        if i >= 0:
            return text[max(0, i - 200):i + 4000]
    return None


# ---------------------------------------------------------------------------
# Certificates and TLS
# ---------------------------------------------------------------------------

def tls_context():
    """A client context that accepts the hub's self-signed certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class TlsOverSocket:
    """A TLS client over a plain socket through memory buffers, so a test can
    also write bytes of its own choosing on the socket after the handshake,
    and can have its ClientHello ready before it connects."""

    def __init__(self, sock, timeout=5.0, context=None):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.obj = (context or tls_context()).wrap_bio(self.incoming, self.outgoing, server_side=False)
        self.timeout = timeout

    def hello(self):
        """The ClientHello this session sends, taken out without sending it."""
        try:
            self.obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        return self.outgoing.read()

    def handshake(self, then=b""):
        """Completes the handshake; `then` leaves in the same flight as the
        client's Finished."""
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                self.obj.do_handshake()
                if then:
                    self.obj.write(then)
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                self._fill(deadline)

    def send(self, data):
        self.obj.write(data)
        self._flush()

    def recv(self, timeout=None):
        """Some plaintext (b"" when the peer closed the session)."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            try:
                return self.obj.read(65536)
            except ssl.SSLWantReadError:
                self._fill(deadline)
            except ssl.SSLZeroReturnError:
                return b""

    def close_notify(self):
        try:
            self.obj.unwrap()
        except (ssl.SSLWantReadError, ssl.SSLError):
            pass
        self._flush()

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("TLS peer timed out")
        self.sock.settimeout(left)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed by the hub")
        self.incoming.write(data)


def client_hello_bytes():
    """A real ClientHello record (or records) as a TLS client opens with."""
    a, b = socket.socketpair()
    try:
        return TlsOverSocket(a).hello()
    finally:
        a.close()
        b.close()


# ---------------------------------------------------------------------------
# WebSocket frames
# ---------------------------------------------------------------------------

def ws_request(key=None, path="/", extra=b""):
    key = key or base64.b64encode(os.urandom(16))
    return (b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n"
            + extra + b"\r\n"), key


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key + WS_GUID).digest())


def ws_frame(payload, opcode=2, fin=True, rsv=0, mask=True, length=None, form=None):
    """One client frame. `length` overrides the length field (a lie about
    the payload); `form` forces the 7, 16 or 64-bit length form."""
    n = len(payload) if length is None else length
    b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
    if form is None:
        form = 7 if n < 126 else 16 if n < 65536 else 64
    if form == 7:
        head = bytes([b0, (0x80 if mask else 0) | n])
    elif form == 16:
        head = bytes([b0, (0x80 if mask else 0) | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, (0x80 if mask else 0) | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


class FrameParser:
    """Splits the hub's (unmasked) frames out of a byte stream."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        frames = []
        while True:
            f = self._one()
            if f is None:
                return frames
            frames.append(f)

    def _one(self):
        b = self.buf
        if len(b) < 2:
            return None
        n, i = b[1] & 0x7F, 2
        if n == 126:
            if len(b) < 4:
                return None
            n, i = struct.unpack(">H", b[2:4])[0], 4
        elif n == 127:
            if len(b) < 10:
                return None
            n, i = struct.unpack(">Q", b[2:10])[0], 10
        key = None
        if b[1] & 0x80:
            if len(b) < i + 4:
                return None
            key, i = bytes(b[i:i + 4]), i + 4
        if len(b) < i + n:
            return None
        payload = bytes(b[i:i + n])
        if key:
            payload = bytes(c ^ key[j % 4] for j, c in enumerate(payload))
        head = b[0]
        del b[:i + n]
        return head, payload


# ---------------------------------------------------------------------------
# Peers
# ---------------------------------------------------------------------------

KINDS = ("RAW", "WS", "TLS", "WSS")


class Peer:
    """One connection of a given kind. Messages are whole frames for
    WebSocket peers and byte strings on a stream for the others."""

    def __init__(self, kind, sock):
        self.kind = kind
        self.sock = sock
        self.parser = FrameParser() if kind in ("WS", "WSS") else None
        self.pending = bytearray()  # payload bytes read ahead
        self.opcodes = []           # opcode of every frame received
        self.frames = []            # payload of every frame received

    @property
    def port(self):
        return self.sock.getsockname()[1]

    def send(self, data, opcode=2):
        if self.parser:
            self.sock.sendall(ws_frame(data, opcode=opcode))
        else:
            self.sock.sendall(data)

    def _recv_some(self, timeout):
        if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
            timeout = max(timeout, 0.001)
        self.sock.settimeout(timeout)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError(f"{self.kind} peer closed by the hub")
        if not self.parser:
            self.pending += data
            return
        for head, payload in self.parser.feed(data):
            self.opcodes.append(head & 0x0F)
            self.frames.append(payload)
            self.pending += payload

    def read_payload(self, n, timeout=5.0):
        """The next n relayed payload bytes, whatever the framing."""
        deadline = time.monotonic() + timeout * time_scale()
        while len(self.pending) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.kind} peer got {len(self.pending)} of {n} bytes: "
                                     f"{bytes(self.pending[:64])!r}")
            try:
                self._recv_some(left)
            except socket.timeout:
                continue
        out = bytes(self.pending[:n])
        del self.pending[:n]
        return out

    def drain(self, quiet=0.5, limit=10.0):
        """Everything that arrives until `quiet` seconds pass without bytes."""
        deadline = time.monotonic() + limit * time_scale()
        while time.monotonic() < deadline:
            try:
                self._recv_some(quiet)
            except socket.timeout:
                break
        out = bytes(self.pending)
        self.pending.clear()
        return out

    def expect_quiet(self, seconds=0.3):
        if self.pending:
            raise AssertionError(f"{self.kind} peer has unexpected bytes {bytes(self.pending[:64])!r}")
        if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
            raise AssertionError(f"{self.kind} peer has unexpected TLS data")
        r, _, _ = select.select([self.sock], [], [], seconds)
        if r:
            try:
                self._recv_some(0.5)
            except socket.timeout:
                return  # TLS bytes that carried no data (a ticket)
            if self.pending:
                raise AssertionError(f"{self.kind} peer got unexpected bytes {bytes(self.pending[:64])!r}")

    def reset(self):
        """Ends the connection with a reset (no FIN)."""
        raw = self.sock
        try:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        raw.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def expect_quiet_all(peers, seconds=0.3):
    """Nothing arrives on any of `peers` for `seconds` (waited once)."""
    for p in peers:
        p.expect_quiet(0)
    r, _, _ = select.select([p.sock for p in peers], [], [], seconds)
    for p in peers:
        if p.sock in r:
            p.expect_quiet(0)


def expect_only_marks(senders, others=()):
    """Nothing reached `senders` or `others` beyond what the test has read:
    each sender in turn sends a mark, and the next payload every other peer
    gets is that mark (whatever the hub relayed before it comes first)."""
    everyone = list(senders) + list(others)
    for sender in senders:
        mark = f"mark from {sender.kind} :{sender.port}".encode()
        sender.send(mark)
        for p in everyone:
            if p is not sender:
                got = p.read_payload(len(mark))
                if got != mark:
                    raise AssertionError(f"{p.kind} peer got {got!r} where the mark {mark!r} was due")


def drain_all(peers, quiet=0.5, limit=30.0):
    """Drains every peer at once (the hub relays to each receiver in turn,
    so one peer left unread would stall the others): {peer: bytes}."""
    out, errors = {}, []

    def run(p):
        try:
            out[p] = p.drain(quiet, limit)
        except Exception as e:  # reported below, on the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(p,), daemon=True) for p in peers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(limit * time_scale() + 5)
    if errors:
        raise errors[0]
    return out


def read_upgrade_answer(recv, key, timeout=5.0):
    """Reads the answer to an upgrade request through `recv(timeout)` and
    checks it; returns the bytes that followed it."""
    deadline = time.monotonic() + timeout * time_scale()
    resp = b""
    while b"\r\n\r\n" not in resp:
        if len(resp) >= 12 and not resp.startswith(b"HTTP/1.1 101"):
            raise AssertionError(f"no upgrade answer: {resp[:64]!r}")
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no upgrade answer: {resp[:64]!r}")
        chunk = recv(left)
        if not chunk:
            raise ConnectionError(f"closed during the upgrade: {resp[:64]!r}")
        resp += chunk
    head, rest = resp.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 101") or b"Sec-WebSocket-Accept: " + accept_value(key) not in head:
        raise AssertionError(f"bad upgrade answer: {resp!r}")
    return rest


def upgrade(sock, timeout=5.0):
    """Sends an RFC 6455 upgrade request and checks the 101 answer."""
    req, key = ws_request()
    sock.sendall(req)

    def recv(left):
        sock.settimeout(left)
        return sock.recv(4096)
    return read_upgrade_answer(recv, key, timeout)


def open_peer(kind, port, timeout=5.0):
    """Connects a peer of `kind` and completes its handshakes (not waiting
    for the hub to let it join the relay)."""
    sock = connect(port, timeout=timeout * time_scale())
    if kind in ("TLS", "WSS"):
        sock = tls_context().wrap_socket(sock, server_hostname=None)
    peer = Peer(kind, sock)
    if kind in ("WS", "WSS"):
        rest = upgrade(sock, timeout)
        if rest:
            peer.parser.feed(rest)
    return peer


def slot_of(hub, host, port, timeout=10, since=0):
    """The slot (two digits) whose SYN line names the peer at host:port,
    printed from `since` on (see syn_label)."""
    line = hub.wait_for(r":: SYN from " + re.escape(host) + ":" + str(port) + r"  :: server_(\d\d)\.working",
                        timeout=timeout * time_scale(), since=since)
    return line[-1]


def fin_pattern(slot):
    return r":: server_" + slot + r"\.fin  active"


def join(hub, port, kind, timeout=5.0):
    """A peer of `kind` that has joined the relay. Waits for the label on its
    own SYN line, which the hub prints once the slot has joined; when
    other connections came or went meanwhile the label is left out, and the
    classification window is waited out instead."""
    mark = hub.mark()
    peer = open_peer(kind, port, timeout)
    try:
        hub.wait_for(syn_label(peer.port, kind), timeout=timeout * time_scale(), since=mark)
    except AssertionError:
        hub.wait_for(r"SYN from 127\.0\.0\.1:" + str(peer.port) + " ", timeout=1, since=mark)
        time.sleep(1.5 * time_scale())
    return peer


# A WebSocket receiver gets each relayed message as one frame when the frame
# fits one send buffer (packet_length_r bytes) with the header it needs; a
# longer message reaches it as several frames, cut at character boundaries.
def ws_header_size(n):
    """Header of an unmasked frame with `n` payload bytes."""
    return 2 if n < 126 else (4 if n < 65536 else 10)


def ws_frame_room(packet_length_r=4096):
    """Largest message one frame carries to a WebSocket receiver: the
    largest n whose frame, header included, fits the send buffer."""
    n = packet_length_r - 2
    while n > 0 and ws_header_size(n) + n > packet_length_r:
        n -= 1
    return n


def check_pieces(testcase, frames, data, room=None, whole=True):
    """Frames a WebSocket receiver got for the stream `data`: each one a
    piece of it, in order, nothing altered; a gap is only ever whole
    messages too long for a frame (at least `room` + 1 bytes)."""
    room = room or ws_frame_room()
    pos = 0
    for i, f in enumerate(frames):
        testcase.assertLessEqual(len(f), room, f"frame {i} longer than a send buffer allows")
        if data[pos:pos + len(f)] == f:
            at = pos
        else:
            at = data.find(f, pos + room + 1)
            testcase.assertGreaterEqual(at, 0, f"frame {i} ({len(f)} bytes) is no piece of what was sent")
        testcase.assertTrue(at == pos or at - pos > room, f"gap of {at - pos} bytes before frame {i}")
        pos = at + len(f)
    gap = len(data) - pos
    if whole:
        testcase.assertTrue(gap == 0 or gap > room, f"{gap} bytes missing at the end")
    return len(data) - sum(len(f) for f in frames)


def hub_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def hub_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
    return int(m.group(1)) if m else -1


ARENA_SPAN = 64 << 20


def hub_arenas(pid):
    """(count, resident kB) of the allocator arenas beside the main one. glibc
    reserves each as one 64 MiB-aligned anonymous range of 64 MiB: the part
    in use readable and writable, the rest inaccessible."""
    maps, cur = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ (\d+)\s*(.*)$", line)
            if m:
                cur = [int(m[1], 16), int(m[2], 16), m[3] == "0" and not m[4], 0]
                maps.append(cur)
            elif line.startswith("Rss:") and cur:
                cur[3] = int(line.split()[1])
    count = rss = 0
    for i, (lo, hi, anon, kb) in enumerate(maps):
        if not anon or lo % ARENA_SPAN:
            continue
        end, j = hi, i + 1
        while j < len(maps) and maps[j][2] and maps[j][0] == end and end - lo < ARENA_SPAN:
            end, kb, j = maps[j][1], kb + maps[j][3], j + 1
        if end - lo == ARENA_SPAN:
            count, rss = count + 1, rss + kb
    return count, rss


def seeded(seed):
    return random.Random(seed)
