"""The kind of every message, through the built hub, with Debian's
python3-websockets: a WebSocket peer's text arrives as text and its binary
as binary, empty or not, U+0000 or not; a raw peer's bytes arrive as text
while they are UTF-8 without a zero byte and as binary for good after.

The echo cases are those of the usual WebSocket conformance run, where the
suite's client talks through the hub to a second peer that echoes every
message: an empty binary message, a thousand of them and binary messages of
every size up to the largest one frame carries, and a text message of the
single character U+0000. They run against the default build and one with
1 MiB buffers. Run by /usr/bin/python3, where Debian installs websockets.
"""
import asyncio
import os
import re
import time
import unittest

import websockets

from hubproc import Hub, join_raw, recv_exactly, syn_label

BUILDS = [
    # (binary, port, the largest masked one-frame message: L - 9 up to
    # L = 65544, L - 15 beyond)
    (os.environ["RELAYHUB"], int(os.environ["RELAYHUB_PORT"]), 4096 - 9),
    (os.environ["RELAYHUB_1M"], int(os.environ["RELAYHUB_1M_PORT"]), 1048576 - 15),
]


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


class Room:
    """A hub of one build and helpers to join it."""

    def __init__(self, binary, port):
        self.port = port
        self.url = f"ws://127.0.0.1:{port}/"
        self.hub = Hub(binary, port)
        self.hub.wait_ready()

    def stop(self):
        self.hub.stop()

    def empty(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not re.search(r"active 00/32\n$", self.hub.out):
            time.sleep(0.05)

    async def ws_peer(self):
        """A WebSocket peer the hub has put in the relay (its SYN line names its kind)."""
        mark = self.hub.mark()
        ws = await websockets.connect(self.url, max_size=None, compression=None)
        label = syn_label(ws.transport.get_extra_info("sockname")[1], "WS")
        await asyncio.get_running_loop().run_in_executor(None, lambda: self.hub.wait_for(label, since=mark))
        return ws


class WsKinds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rooms = [Room(b, p) for b, p, _ in BUILDS]

    @classmethod
    def tearDownClass(cls):
        for r in cls.rooms:
            r.stop()

    def tearDown(self):
        for r in self.rooms:
            r.empty()

    def test_every_message_arrives_with_its_kind(self):
        room = self.rooms[0]
        raw, = join_raw(room.hub, room.port, 1)

        async def go():
            a = await room.ws_peer()
            b = await room.ws_peer()

            async def relayed(send, want):
                await send()
                got = await asyncio.wait_for(b.recv(), 3)
                self.assertEqual(type(got), type(want), f"{want!r} arrived as {got!r}")
                self.assertEqual(got, want)

            for m in ["hello", b"hello", "", b"", '{"t":"a\u0000b"}', "\u0000"]:
                await relayed(lambda: a.send(m), m)
            # The text with U+0000 left b's raw text as text ...
            await relayed(lambda: asyncio.to_thread(raw.sendall, b"plain\n"), "plain\n")
            # ... a zero byte from the raw peer is binary, and so is the raw
            # peer's text from then on, while a's text stays text.
            await relayed(lambda: asyncio.to_thread(raw.sendall, b"a\x00b"), b"a\x00b")
            await relayed(lambda: asyncio.to_thread(raw.sendall, b"more"), b"more")
            await relayed(lambda: a.send("still text"), "still text")
            await a.close()
            await b.close()
        try:
            run(go())
            # The raw peer got every message of a as its bytes (empty ones
            # are nothing on a byte stream).
            want = b"hello" + b"hello" + '{"t":"a\u0000b"}'.encode() + b"\x00" + b"still text"
            self.assertEqual(recv_exactly(raw, len(want)), want)
        finally:
            raw.close()

    def test_echo_cases_of_the_conformance_run(self):
        for (binary, _, largest), room in zip(BUILDS, self.rooms):
            with self.subTest(build=os.path.basename(binary)):
                run(self.echo_cases(room, largest))

    async def echo_cases(self, room, largest):
        echo = await room.ws_peer()
        client = await room.ws_peer()

        async def echoing():
            async for m in echo:
                await echo.send(m)
        task = asyncio.create_task(echoing())

        async def round_trip(m):
            await client.send(m)
            got = await asyncio.wait_for(client.recv(), 10)
            self.assertEqual(type(got), type(m), f"{len(m)} bytes sent as {type(m).__name__}")
            self.assertEqual(got, m)

        try:
            # An empty binary message.
            await round_trip(b"")
            # A thousand of them, then binary messages of growing sizes up to
            # the largest one frame carries, each of them text-looking bytes
            # too, which must not turn them into text.
            for _ in range(1000):
                await round_trip(b"")
            for n in [16, 64, 256, 1024, 4096, 65536, largest]:
                if n <= largest:
                    await round_trip(b"x" * n)
                    await round_trip(bytes(range(256)) * (n // 256) + bytes(n % 256))
            # A text message of the single character U+0000.
            await round_trip("\u0000")
            await round_trip("after \u0000")
        finally:
            task.cancel()
            await client.close()
            await echo.close()


if __name__ == "__main__":
    unittest.main()
