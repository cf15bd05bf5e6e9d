"""Runs a built hub binary in a working folder of its own and reads its console.

Every wait here is bounded: a test never hangs on a hub that misbehaves.
"""
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest


class Hub:
    """A hub process started from `binary` in a fresh working folder.

    Standard output and standard error are collected by reader threads;
    `wait_for` finds a pattern in what arrived so far or waits for it.
    """

    def __init__(self, binary, port=None, workdir=None, pem=None, env=None, preexec_fn=None, argv=()):
        self.binary = binary
        self.port = port
        self.workdir = workdir or tempfile.mkdtemp(prefix="relayhub-")
        if pem:
            with open(os.path.join(self.workdir, "mintara.pem"), "wb") as f:
                f.write(pem)
        self.out = ""
        self.err = ""
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self.proc = subprocess.Popen(
            [binary, *argv], cwd=self.workdir, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, preexec_fn=preexec_fn)
        self._threads = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, "out"), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, "err"), daemon=True),
        ]
        for t in self._threads:
            t.start()

    def _pump(self, stream, name):
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(1)
            if not chunk:
                break
            with self._cond:
                setattr(self, name, getattr(self, name) + chunk.decode("utf-8", "replace"))
                self._cond.notify_all()

    def mark(self, stream="out"):
        """Where the console stands now: pass it as `since` to wait only for
        what the hub prints from here on."""
        with self._lock:
            return len(getattr(self, stream))

    def wait_for(self, pattern, timeout=10.0, stream="out", count=1, since=0):
        """Waits until `pattern` (regex) occurs `count` times in what the hub
        printed from offset `since` on; returns the matches."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = rx.findall(getattr(self, stream), since)
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"timed out waiting for {pattern!r} x{count}\n--- stdout ---\n{self.out}\n--- stderr ---\n{self.err}")
                self._cond.wait(min(left, 0.2))

    def count(self, pattern, stream="out"):
        with self._lock:
            return len(re.findall(pattern, getattr(self, stream)))

    def wait_ready(self, timeout=10.0):
        self.wait_for(r":: waiting for client connection\.\.\.", timeout)

    def wait_empty(self, timeout=10.0):
        """Waits until every connection the hub has taken so far has its fin line."""
        self.wait_for(r":: server_\d\d\.fin  active", timeout, count=self.count(r":: SYN from "))

    def exit_code(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"hub did not exit\n--- stdout ---\n{self.out}")

    def stop(self):
        """Ends the hub we started: SIGTERM, and SIGKILL if it outstays its stop."""
        end_process(self.proc)
        for t in self._threads:
            t.join(2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class HubTestCase(unittest.TestCase):
    """Tests that share one hub: started before the class's first test,
    stopped after its last. A class sets `binary` and `port`, or overrides
    `make_hub` for a hub that needs more (a certificate, a working folder).
    """
    binary = None
    port = None

    @classmethod
    def make_hub(cls):
        return Hub(cls.binary, cls.port)

    @classmethod
    def setUpClass(cls):
        cls.hub = cls.make_hub()
        try:
            cls.hub.wait_ready()
        except BaseException:
            # tearDownClass does not run after a failed setUpClass.
            cls.hub.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.hub.stop()


def end_process(proc):
    """Ends a process the test started: SIGTERM, and SIGKILL if it
    outstays 5 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def read_until_closed(sock, timeout, tolerated=(ConnectionResetError,)):
    """Everything `sock` receives until the other side closes (or resets,
    or an error of `tolerated`), each read waiting at most `timeout`; closes
    the socket."""
    sock.settimeout(timeout)
    out = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            out += chunk
    except tolerated:
        pass
    sock.close()
    return out


def connect(port, host="127.0.0.1", timeout=5.0):
    s = socket.create_connection((host, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exactly(sock, n, timeout=5.0):
    """Reads n bytes or fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    buf = bytearray()
    while len(buf) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"got {len(buf)} of {n} bytes: {bytes(buf[:64])!r}...")
        sock.settimeout(left)
        try:
            chunk = sock.recv(n - len(buf))
        except socket.timeout:
            continue
        if not chunk:
            raise AssertionError(f"closed after {len(buf)} of {n} bytes")
        buf += chunk
    return bytes(buf)


def expect_silence(sock, seconds=0.3):
    """Asserts that nothing arrives on `sock` for `seconds`."""
    r, _, _ = select.select([sock], [], [], seconds)
    if r:
        data = sock.recv(65536)
        raise AssertionError(f"unexpected bytes: {data[:64]!r}")


def expect_closed(sock, timeout=5.0):
    """Asserts that the peer closes (or resets) `sock` within `timeout`."""
    sock.settimeout(timeout)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
    except ConnectionResetError:
        return
    except socket.timeout:
        raise AssertionError("connection still open")


def sanitized_build():
    """The sanitizer the hub under test was built with ('' for none)."""
    return os.environ.get("RELAY_SANITIZE", "")


def time_scale():
    """How much slower than a plain build the hub runs: waits grow by it."""
    return {"address": 2.0, "thread": 5.0}.get(sanitized_build(), 1.0)


def syn_label(port, kind, host="127.0.0.1"):
    """The SYN line of the peer from `host`:`port` once the hub has labelled
    it `kind`: the hub prints the kind once the slot has joined the relay,
    so what is sent from then on reaches that peer. The label is left off
    when another connection came or went while this one was classified (the
    count on the line would be stale).

    The client port of an ended connection is soon used again: a wait for
    this pattern must look only at what the hub printed after the peer
    connected (`since` a `Hub.mark()` taken before connecting), or an
    earlier connection's line from the same port answers it."""
    return (r"\r:: SYN from " + re.escape(host) + ":" + str(port) +
            r"  :: server_\d\d\.working  active \d\d/\d\d  " + kind + r"\n")


# The end of a raw peer's SYN line once it is in the room.
RAW_LABEL = r"active \d+/\d+  RAW\n"

# A raw peer that sends nothing is labelled after the classification window:
# two 500 ms looks (for a ClientHello, then for a request line).
RAW_WINDOW_S = 1.0


def join_raw(hub, port, n, prefix=b""):
    """Opens n raw peers one after another and waits until the hub has
    labelled each one; fails, naming the peer, when it does not.

    One at a time, because the hub leaves the label off a peer when another
    connection comes or goes during its classification: the caller keeps the
    hub otherwise still meanwhile. A silent peer is labelled after the
    classification window. `prefix`, when given, is each peer's first bytes
    (so it is labelled at once): the peers joined before it receive them,
    and they are read off those peers here, so every peer starts with
    nothing unread.
    """
    peers = []
    try:
        for i in range(n):
            mark = hub.mark()
            s = connect(port)
            peers.append(s)
            if prefix:
                s.sendall(prefix)
            local = s.getsockname()[1]
            try:
                hub.wait_for(syn_label(local, "RAW"), timeout=(RAW_WINDOW_S + 4.0) * time_scale(), since=mark)
            except AssertionError as e:
                raise AssertionError(f"the hub did not label raw peer 127.0.0.1:{local} ({i + 1} of {n}): "
                                     f"its SYN line never ended in RAW\n{e}") from None
            for earlier in peers[:i] if prefix else ():
                got = recv_exactly(earlier, len(prefix), timeout=5.0 * time_scale())
                if got != prefix:
                    raise AssertionError(f"a joined raw peer got {got!r}, not the next peer's {prefix!r}")
    except BaseException:
        for s in peers:
            s.close()
        raise
    return peers
