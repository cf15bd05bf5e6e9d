"""WebSocket client libraries people use, through the built hub: Debian's
python3-websockets (asyncio) and python3-websocket (websocket-client).

They keep their connections (pongs), see clean closes (closing handshake),
get whole messages (fragments gathered, one frame for what fits) and a 1009
close for a message too large for the hub's buffers. Run by /usr/bin/python3,
where Debian installs these modules.
"""
import asyncio
import os
import re
import time
import unittest

import websocket
import websockets

from hubproc import HubTestCase, join_raw, recv_exactly, syn_label

BINARY = os.environ["RELAYHUB"]
PORT = int(os.environ["RELAYHUB_PORT"])
URL = f"ws://127.0.0.1:{PORT}/"
# The built-in receive and send buffers are 4096 bytes: a masked client
# frame of 4087 payload bytes (8-byte header) is the largest that fits one
# receive.
LARGEST_ONE_FRAME = 4087


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


class WsClients(HubTestCase):
    binary, port = BINARY, PORT

    def tearDown(self):
        # Every test leaves the hub empty.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not re.search(r"active 00/32\n$", self.hub.out):
            time.sleep(0.05)

    # --- helpers ---------------------------------------------------------
    def joined(self, port, since):
        """Waits until the hub has put the WebSocket peer on local `port` in
        the relay (its SYN line printed from `since` on)."""
        self.hub.wait_for(syn_label(port, "WS"), since=since)

    async def ws_peer(self, **kw):
        mark = self.hub.mark()
        ws = await websockets.connect(URL, **kw)
        port = ws.transport.get_extra_info("sockname")[1]
        await asyncio.get_running_loop().run_in_executor(None, self.joined, port, mark)
        return ws

    def wsc_peer(self):
        mark = self.hub.mark()
        ws = websocket.create_connection(URL, timeout=5)
        self.joined(ws.sock.getsockname()[1], mark)
        return ws

    def fins(self):
        return self.hub.count(r"\.fin  active")

    # --- keep-alive --------------------------------------------------------
    def test_keepalive_pings_are_answered_and_the_connection_stays(self):
        async def go():
            a = await self.ws_peer(ping_interval=0.5, ping_timeout=0.5)
            b = await self.ws_peer()
            got = []
            for i in range(12):  # six seconds: a dozen pings unanswered would have closed it
                await b.send(f"tick {i}")
                got.append(await asyncio.wait_for(a.recv(), 2))
                await asyncio.sleep(0.5)
            self.assertEqual(got, [f"tick {i}" for i in range(12)])
            self.assertTrue(a.open)
            # An explicit ping's pong arrives too, and nothing of a ping is relayed.
            pong = await a.ping(b"xyz")
            await asyncio.wait_for(pong, 2)
            await a.close()
            await b.close()
            return a, b
        run(go())

    def test_websocket_client_ping_gets_its_payload_back(self):
        ws = self.wsc_peer()
        other = self.wsc_peer()
        try:
            ws.ping(b"abc")
            op, frame = ws.recv_data_frame(True)
            self.assertEqual(op, websocket.ABNF.OPCODE_PONG)
            self.assertEqual(frame.data, b"abc")
            # Nothing of the ping reached another peer: the next it gets is
            # the message sent after it.
            ws.send("after the ping")
            self.assertEqual(other.recv(), "after the ping")
        finally:
            ws.close()
            other.close()

    # --- closing handshake ---------------------------------------------------
    def test_close_is_answered_with_the_peers_code(self):
        async def go(code):
            ws = await self.ws_peer()
            fins = self.fins()
            t0 = time.monotonic()
            await ws.close(code)
            self.assertLess(time.monotonic() - t0, 2, "close handshake took the library's timeout")
            await asyncio.get_running_loop().run_in_executor(
                None, lambda: self.hub.wait_for(r"\.fin  active", count=fins + 1))
            return ws.close_code
        self.assertEqual(run(go(1000)), 1000)
        self.assertEqual(run(go(4001)), 4001)
        self.assertEqual(self.hub.count(r"!! ws\("), 0, "an ordinary close prints only the fin line")

    def test_websocket_client_close_with_an_invalid_code_gets_1002(self):
        ws = self.wsc_peer()
        ws.send_close(status=1005)  # reserved: never sent in a frame
        op, frame = ws.recv_data_frame(True)
        self.assertEqual(op, websocket.ABNF.OPCODE_CLOSE)
        self.assertEqual(frame.data[:2], (1002).to_bytes(2, "big"))
        ws.close()

    # --- limits -------------------------------------------------------------
    def test_message_too_large_gets_1009_and_the_others_carry_on(self):
        raw, = join_raw(self.hub, PORT, 1)

        async def go():
            big = await self.ws_peer()
            other = await self.ws_peer()
            lines = self.hub.count(r"!! ws\(\d+\)  close 1009")
            t0 = time.monotonic()
            await big.send("x" * 5000)
            await asyncio.wait_for(big.wait_closed(), 1.0)
            self.assertLess(time.monotonic() - t0, 1.0)
            self.assertEqual(big.close_code, 1009)
            self.assertEqual(self.hub.count(r"!! ws\(\d+\)  close 1009"), lines + 1)
            # Nothing of the message reached the others: what they get next
            # was sent after it. The hub and the other peers carry on.
            raw.sendall(b"after the big one")
            self.assertEqual(await asyncio.wait_for(other.recv(), 5), "after the big one")
            await other.send("still here")
            await other.send("end")
            await other.close()
        try:
            run(go())
            self.assertEqual(recv_exactly(raw, 13), b"still hereend")
        finally:
            raw.close()

    def test_largest_single_frame_message_arrives_as_one_message(self):
        async def go():
            a = await self.ws_peer()
            b = await self.ws_peer()
            msg = "".join(chr(ord("a") + i % 26) for i in range(LARGEST_ONE_FRAME))
            await a.send(msg)
            got = await asyncio.wait_for(b.recv(), 3)
            self.assertEqual(got, msg)
            await a.send("end")  # one message only: the next is this one
            self.assertEqual(await asyncio.wait_for(b.recv(), 3), "end")
            await a.close()
            await b.close()
        run(go())

    # --- whole messages -------------------------------------------------------
    def test_fragmented_message_arrives_whole(self):
        raw, = join_raw(self.hub, PORT, 1)

        async def go():
            a = await self.ws_peer()
            b = await self.ws_peer()
            await a.send(["frag-one ", "frag-two ", "frag-three"])
            got = await asyncio.wait_for(b.recv(), 3)
            self.assertEqual(got, "frag-one frag-two frag-three")
            self.assertEqual(recv_exactly(raw, 28), b"frag-one frag-two frag-three")
            await a.send("end")  # one message only: the next is this one
            self.assertEqual(await asyncio.wait_for(b.recv(), 3), "end")
            self.assertEqual(recv_exactly(raw, 3), b"end")
            await a.close()
            await b.close()
        try:
            run(go())
        finally:
            raw.close()

    def test_ping_between_fragments_is_answered_without_disturbing_the_message(self):
        a = self.wsc_peer()
        b = self.wsc_peer()
        try:
            a.send_frame(websocket.ABNF.create_frame("text FIN=0, ", websocket.ABNF.OPCODE_TEXT, fin=0))
            a.ping(b"mid")
            a.send_frame(websocket.ABNF.create_frame("continued", websocket.ABNF.OPCODE_CONT, fin=1))
            op, frame = a.recv_data_frame(True)
            self.assertEqual((op, frame.data), (websocket.ABNF.OPCODE_PONG, b"mid"))
            self.assertEqual(b.recv(), "text FIN=0, continued")
            a.send("end")  # one message only: the next is this one
            self.assertEqual(b.recv(), "end")
        finally:
            a.close()
            b.close()

    def test_protocol_error_gets_1002(self):
        ws = self.wsc_peer()
        lines = self.hub.count(r"!! ws\(\d+\)  close 1002")
        ws.send_frame(websocket.ABNF(fin=1, rsv1=1, opcode=websocket.ABNF.OPCODE_TEXT, data="x"))
        op, frame = ws.recv_data_frame(True)
        self.assertEqual(op, websocket.ABNF.OPCODE_CLOSE)
        self.assertEqual(frame.data[:2], (1002).to_bytes(2, "big"))
        ws.close()
        self.hub.wait_for(r"!! ws\(\d+\)  close 1002", count=lines + 1)

    # --- UTF-8 and empty messages ----------------------------------------------
    def test_text_that_is_not_utf8_gets_1007_and_reaches_nobody(self):
        ABNF = websocket.ABNF
        # Text ending in a surrogate; a fragmented message whose second
        # fragment is an overlong form, failed before its last fragment is
        # sent; a close whose reason is not UTF-8.
        cases = {
            "surrogate": [ABNF.create_frame(bytes([0xCE, 0xBA, 0xE1, 0xBD, 0xB9, 0xCF, 0x83, 0xCE, 0xBC, 0xCE, 0xB5,
                                                   0xED, 0xA0, 0x80]), ABNF.OPCODE_TEXT)],
            "second fragment": [ABNF.create_frame(b"fine ", ABNF.OPCODE_TEXT, fin=0),
                                ABNF.create_frame(b"\xc0\xaf", ABNF.OPCODE_CONT, fin=0)],
            "close reason": [ABNF.create_frame(b"\x03\xe8\xed\xa0\x80", ABNF.OPCODE_CLOSE)],
        }
        other = self.wsc_peer()
        try:
            for name, frames in cases.items():
                with self.subTest(name):
                    fins = self.fins()
                    bad = self.wsc_peer()
                    lines = self.hub.count(r"!! ws\(\d+\)  close 1007: invalid UTF-8")
                    for f in frames:
                        bad.send_frame(f)
                    op, frame = bad.recv_data_frame(True)
                    self.assertEqual(op, ABNF.OPCODE_CLOSE)
                    self.assertEqual(frame.data[:2], (1007).to_bytes(2, "big"))
                    bad.close()
                    self.hub.wait_for(r"!! ws\(\d+\)  close 1007: invalid UTF-8", count=lines + 1)
                    self.hub.wait_for(r"\.fin  active", count=fins + 1)
            # Nothing of any of them was relayed: the next message the other
            # peer gets was sent after them all.
            marker = self.wsc_peer()
            marker.send("after them all")
            self.assertEqual(other.recv(), "after them all")
            marker.close()
        finally:
            other.close()
        # The hub and the other peers carry on; valid text still passes.
        async def go():
            a = await self.ws_peer()
            b = await self.ws_peer()
            await a.send(["κό", "σμε \U0001F600"])
            self.assertEqual(await asyncio.wait_for(b.recv(), 3), "κόσμε \U0001F600")
            await a.close()
            await b.close()
        run(go())

    def test_empty_messages_arrive_as_empty_messages(self):
        raw, = join_raw(self.hub, PORT, 1)

        async def go():
            a = await self.ws_peer()
            b = await self.ws_peer()
            await a.send("")
            await a.send(b"")
            await a.send("after")
            got = [await asyncio.wait_for(b.recv(), 3) for _ in range(3)]
            # Each keeps its kind.
            self.assertEqual(got, ["", b"", "after"])
            self.assertEqual([type(m) for m in got], [str, bytes, str])
            await a.send("end")
            self.assertEqual(await asyncio.wait_for(b.recv(), 3), "end")
            await a.close()
            await b.close()
        try:
            run(go())
            # A byte stream cannot carry an empty message: raw peers get the
            # text only.
            self.assertEqual(recv_exactly(raw, 8), b"afterend")
        finally:
            raw.close()

    def test_long_raw_text_reaches_websocket_peers_as_text_only(self):
        raw, = join_raw(self.hub, PORT, 1)

        async def go():
            a = await self.ws_peer()
            text = "é" * 2500  # 5000 bytes of two-byte characters
            raw.sendall(text.encode())
            got = ""
            while len(got) < len(text):
                m = await asyncio.wait_for(a.recv(), 3)
                self.assertIsInstance(m, str, "a piece went out as binary")
                got += m
            self.assertEqual(got, text)
            await a.close()
        try:
            run(go())
        finally:
            raw.close()


if __name__ == "__main__":
    unittest.main()
