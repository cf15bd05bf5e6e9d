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

    def wait_for(self, pattern, timeout=10.0, stream="out", count=1):
        """Waits until `pattern` (regex) occurs `count` times; returns the matches."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = rx.findall(getattr(self, stream))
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

    def exit_code(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"hub did not exit\n--- stdout ---\n{self.out}")

    def stop(self):
        """Ends the hub we started: SIGTERM, and SIGKILL if it outstays its stop."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        for t in self._threads:
            t.join(2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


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


# The end of a raw peer's SYN line once it is in the room.
RAW_LABEL = r"active \d+/\d+  RAW\n"


def join_raw(hub, port, n, prefix=b""):
    """Opens n raw peers and waits until the hub has labelled each one.

    A raw peer that sends nothing is labelled after the classification
    window (two 500 ms peeks); `prefix` is sent first when given.
    """
    peers = []
    before = hub.count(r":: SYN from ")
    labelled = hub.count(RAW_LABEL)
    for _ in range(n):
        s = connect(port)
        if prefix:
            s.sendall(prefix)
        peers.append(s)
    hub.wait_for(r":: SYN from ", count=before + n)
    # A peer's kind ends its SYN line once it is in the room. Peers accepted
    # together may not get it printed (the count moved), so the wait for the
    # labels is bounded by the window plus a margin, longer under the
    # sanitizers, which slow the hub's classification down.
    window = (0.2 if prefix else 1.4) * (3 if os.environ.get("RELAY_SANITIZE") else 1)
    try:
        hub.wait_for(RAW_LABEL, timeout=window, count=labelled + n)
    except AssertionError:
        pass
    return peers
