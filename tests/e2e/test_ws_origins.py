"""The allowed-origin list, through a hub built with one: a browser's
upgrade request from a listed origin joins and relays; one from any other
origin gets 403 Forbidden, is closed and relays nothing; a client that sends
no Origin (not a browser) and raw peers are not affected.

Driven by Debian's python3-websockets (it sends Origin when given `origin`)
and hand-made requests; run by /usr/bin/python3, where Debian installs it.
"""
import asyncio
import os
import time
import unittest

import websockets
from websockets.exceptions import InvalidStatusCode

from hubproc import HubTestCase, connect, expect_closed, expect_silence, join_raw, recv_exactly, syn_label

BINARY = os.environ["RELAYHUB"]
PORT = int(os.environ["RELAYHUB_PORT"])
URL = f"ws://127.0.0.1:{PORT}/"
# The variant's list (tests/e2e/CMakeLists.txt).
GOOD = "http://good.example"
GOOD_WITH_PORT = "http://localhost:18182"
EVIL = "http://evil.example"
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


class WsOrigins(HubTestCase):
    binary, port = BINARY, PORT

    def fins(self):
        return self.hub.count(r"\.fin  active")

    def tearDown(self):
        # Every test leaves the hub empty.
        self.hub.wait_for(r"active 00/32\n$", timeout=10)

    async def ws_peer(self, **kw):
        """A WebSocket peer the hub has put in the relay (its SYN line names its kind)."""
        mark = self.hub.mark()
        ws = await websockets.connect(URL, **kw)
        label = syn_label(ws.transport.get_extra_info("sockname")[1], "WS")
        await asyncio.get_running_loop().run_in_executor(None, lambda: self.hub.wait_for(label, since=mark))
        return ws

    def test_listed_origins_and_clients_without_origin_join_and_relay(self):
        refusals = self.hub.count(r"403: origin not allowed")
        raw = join_raw(self.hub, PORT, 1, b"hello from raw")[0]

        async def go():
            listed = await self.ws_peer(origin=GOOD)
            other_case = await self.ws_peer(origin="HTTP://Good.Example")
            with_port = await self.ws_peer(origin=GOOD_WITH_PORT)
            no_origin = await self.ws_peer()
            peers = [listed, other_case, with_port, no_origin]
            for i, sender in enumerate(peers):
                await sender.send(f"from {i}")
                loop = asyncio.get_running_loop()
                got = await loop.run_in_executor(None, recv_exactly, raw, 6)
                self.assertEqual(got, f"from {i}".encode())
                for j, receiver in enumerate(peers):
                    if j != i:
                        self.assertEqual(await asyncio.wait_for(receiver.recv(), 5), f"from {i}")
            raw.sendall(b"to all")
            for p in peers:
                self.assertEqual(await asyncio.wait_for(p.recv(), 5), "to all")
            for p in peers:
                await p.close()
                self.assertEqual(p.close_code, 1000)

        run(go())
        raw.close()
        self.assertEqual(self.hub.count(r"403: origin not allowed"), refusals)

    def test_an_unlisted_origin_gets_403_and_nothing_is_relayed(self):
        raw = join_raw(self.hub, PORT, 1, b"x")[0]
        fins = self.fins()
        refusals = self.hub.count(r"403: origin not allowed")

        async def go():
            listener = await self.ws_peer(origin=GOOD)
            for origin in (EVIL, GOOD + "/", "http://good.example:80", "null"):
                with self.assertRaises(InvalidStatusCode) as refused:
                    await websockets.connect(URL, origin=origin, open_timeout=5)
                self.assertEqual(refused.exception.status_code, 403)
            # The hub still relays for the peers it has.
            await listener.send("still here")
            loop = asyncio.get_running_loop()
            self.assertEqual(await loop.run_in_executor(None, recv_exactly, raw, 10), b"still here")
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(listener.recv(), 0.5)
            await listener.close()

        run(go())
        # One line per refusal, naming the slot and the origin.
        lines = self.hub.wait_for(r"!! ws\(\d+\)  403: origin not allowed: (\S+)\n", count=refusals + 4)
        self.assertEqual(lines[-4:], ['"http://evil.example"', '"http://good.example/"',
                                      '"http://good.example:80"', '"null"'])
        self.hub.wait_for(r"\.fin  active", count=fins + 5)
        expect_silence(raw)
        raw.close()

    def test_hand_made_requests_from_other_origins_are_refused_in_every_form(self):
        raw = join_raw(self.hub, PORT, 1, b"x")[0]
        draft76 = (b"GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
                   b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://evil.example\r\n\r\n^n:ds[4U")
        rfc6455 = (b"GET / HTTP/1.1\r\nHost: hub\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\norigin:   http://EVIL.example \r\n"
                   b"Sec-WebSocket-Version: 13\r\n\r\n")
        # A browser's plain GET (fetch) is no upgrade, but comes from a page too.
        fetch = b"GET / HTTP/1.1\r\nHost: hub\r\nOrigin: http://evil.example\r\n\r\n"
        # An origin full of control bytes is printed escaped.
        control = (b"GET / HTTP/1.1\r\nHost: hub\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://\x1b[2J\x07" + b"a" * 300 + b"\r\n\r\n")
        for name, request in (("draft-76", draft76), ("rfc6455", rfc6455), ("fetch", fetch), ("control", control)):
            with self.subTest(name):
                s = connect(PORT)
                s.sendall(request)
                self.assertEqual(recv_exactly(s, len(FORBIDDEN)), FORBIDDEN)
                expect_closed(s)
                s.close()
        self.hub.wait_for(r'403: origin not allowed: "http://\\x1B\[2J\\x07a+\.\.\."\n')
        expect_silence(raw)
        # The raw peer is still served after all that.
        async def go():
            peer = await self.ws_peer()
            raw.sendall(b"raw goes on")
            self.assertEqual(await asyncio.wait_for(peer.recv(), 5), "raw goes on")
            await peer.close()

        run(go())
        raw.close()


if __name__ == "__main__":
    unittest.main()
