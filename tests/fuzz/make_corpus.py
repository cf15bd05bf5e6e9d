#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets under tests/fuzz/corpus/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def client_frame(b0, payload, masked=True, key=b"\x37\xfa\x21\x3d", wide=0):
    n = len(payload)
    code = wide or (n if n < 126 else (126 if n < 65536 else 127))
    f = bytes([b0, (0x80 if masked else 0) | code])
    if code == 126:
        f += struct.pack(">H", n)
    elif code == 127:
        f += struct.pack(">Q", n)
    if masked:
        f += key
        payload = bytes(c ^ key[i % 4] for i, c in enumerate(payload))
    return f + payload


def server_frame(b0, payload):
    return client_frame(b0, payload, masked=False)


def reader_seed(stream, max_code=255, seed=0):
    return bytes([max_code, seed >> 8, seed & 255]) + stream


def d76(payload):
    return b"\x00" + payload + b"\xff"


def frame_seed(stream, draft76=False, cap_code=255, seed=0):
    return bytes([1 if draft76 else 0, cap_code, seed >> 8, seed & 255]) + stream


RFC_REQUEST = (b"GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
               b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               b"Origin: http://example.com\r\nSec-WebSocket-Version: 13\r\n\r\n")
D76_REQUEST = (b"GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
               b"Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
               b"Origin: http://example.com\r\n\r\n^n:ds[4U")

hello_masked = bytes.fromhex("818537fa213d7f9f4d5158")
seeds = {
    "fuzz_ws_frame": {
        "rfc_masked_hello": frame_seed(hello_masked),
        "rfc_unmasked_hello": frame_seed(bytes.fromhex("810548656c6c6f")),
        "rfc_fragmented": frame_seed(bytes.fromhex("010348656c80026c6f")),
        "rfc_ping_then_text": frame_seed(bytes.fromhex("890548656c6c6f") + hello_masked),
        "rfc_masked_pong_empty_text": frame_seed(bytes.fromhex("8a8537fa213d7f9f4d5158") + b"\x81\x00"
                                                 + client_frame(0x81, b"")),
        "rfc_len16": frame_seed(client_frame(0x82, bytes(range(256)) * 2)),
        "rfc_len64_form": frame_seed(client_frame(0x81, b"wide length", wide=127)),
        "rfc_merged_split_small_buffer": frame_seed(
            client_frame(0x81, b"one") + client_frame(0x81, "h\u00e9llo \u20ac".encode()) + hello_masked,
            cap_code=0, seed=0x1234),
        "rfc_frame_larger_than_buffer": frame_seed(client_frame(0x82, b"x" * 100), cap_code=2),
        "rfc_close": frame_seed(hello_masked + bytes.fromhex("8880") + b"\x01\x02\x03\x04"),
        "rfc_rsv_and_reserved": frame_seed(hello_masked + b"\xc1\x00"),
        "rfc_high_half_length": frame_seed(b"\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x05"),
        "rfc_invalid_utf8_payloads": frame_seed(client_frame(0x81, b"a\xc3") + client_frame(0x81, b"\xa9b")
                                                + client_frame(0x81, b"\xed\xa0\x80") + client_frame(0x82, b"\x00")),
        "rfc_fragments_with_ping": frame_seed(
            client_frame(0x01, b"frag-one ") + client_frame(0x89, b"abc") + client_frame(0x00, b"frag-two ")
            + client_frame(0x80, b"frag-three") + client_frame(0x88, b"\x0f\xa1bye"), cap_code=1, seed=3),
        "rfc_close_invalid_code": frame_seed(client_frame(0x88, b"\x03\xed")),
        "rfc_fragments_outgrow_buffer": frame_seed(
            client_frame(0x01, b"a" * 100) + client_frame(0x00, b"b" * 100) + client_frame(0x80, b"c"), cap_code=4),
        # Bit 6 of the first byte: the bytes are one fragmented text message.
        "text_fragments_valid": bytes([0x40, 0, 0x12, 0x34]) + "x\u03ba\u1f79\u03c3\u03bc\u03b5 \U0001F600".encode(),
        "text_fragments_surrogate": bytes([0x40, 0, 0, 9]) + bytes.fromhex("cebae1bdb9cf83cebcceb5eda080") + b"end",
        "d76_frames": frame_seed(d76(b"first") + d76(b"") + d76(b"second"), draft76=True),
        "d76_split": frame_seed(d76(b"x" * 40) + d76(b"y"), draft76=True, cap_code=1, seed=7),
        "d76_close": frame_seed(d76(b"bye") + b"\xff\x00", draft76=True),
    },
    "fuzz_ws_client_reader": {
        "messages": reader_seed(server_frame(0x81, b"hello") + server_frame(0x82, b"") + server_frame(0x82, b"x" * 300)),
        "fragments_with_pings": reader_seed(
            server_frame(0x01, b"one ") + server_frame(0x89, b"are you there") + server_frame(0x00, b"two ")
            + server_frame(0x89, b"") + server_frame(0x80, b"three"), seed=5),
        "close_then_more": reader_seed(server_frame(0x81, b"last") + server_frame(0x88, b"\x03\xe8bye")
                                       + server_frame(0x81, b"never")),
        "masked_and_pong": reader_seed(client_frame(0x81, b"masked anyway") + server_frame(0x8a, b"p")),
        "too_long": reader_seed(server_frame(0x01, b"a" * 30) + server_frame(0x80, b"b" * 30), max_code=10, seed=9),
        "out_of_order": reader_seed(server_frame(0x01, b"x") + server_frame(0x81, b"y")),
        "bad_headers": reader_seed(server_frame(0x81, b"ok") + b"\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01"),
    },
    "fuzz_ws_handshake": {
        "rfc6455": RFC_REQUEST,
        "rfc6455_protocols": RFC_REQUEST.replace(b"Origin:", b"Sec-WebSocket-Protocol: chat, superchat\r\nOrigin:"),
        "draft76": D76_REQUEST,
        "both_dialects": RFC_REQUEST.replace(b"Origin:", b"Sec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\nOrigin:"),
        "draft76_no_body": D76_REQUEST[:-8],
        "draft76_bare_lf": D76_REQUEST.replace(b"\r\n", b"\n"),
        "partial": RFC_REQUEST[:40],
        "origin_listed": RFC_REQUEST.replace(b"Origin: http://example.com", b"origin:  HTTPS://B.example:8443 "),
        "origin_refused": RFC_REQUEST.replace(b"Origin: http://example.com", b"Origin: http://a.example/\x1b\x00"),
    },
    "fuzz_base64": {
        "foobar": b"foobar",
        "sha1": bytes.fromhex("b37a4f2cc0624f1690f64606cf385945b2bec4ea"),
        "one": b"\xff",
    },
    "fuzz_utf8": {
        "ascii": b"\x00hello world, a longer ascii run",
        "mixed": b"\x02\x03\x07" + "h\u00e9llo \u20ac \U0001F600".encode(),
        "surrogate": b"\x00\xed\xa0\x80",
        "overlong": b"\x00\xe0\x80\xaf",
        "cut": b"\x00ab\xf0\x9f\x98",
    },
    "fuzz_utf16": {
        "file_name": b"\x40" + "mintara.pem".encode("utf-16-le"),
        "pair": b"\x20" + "a\U0001F600b".encode("utf-16-le"),
        "lone_high": b"\x20" + b"\x00\xd8\x41\x00",
        "tight": b"\x04" + "\u20ac\u20ac".encode("utf-16-le"),
    },
}

for target, files in seeds.items():
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
