#!/usr/bin/env python3
"""Writes the seed corpus of the HTTP/2 session target: frames a client sends after its
preface, behind the target's chunk-size byte. Header blocks use HPACK literals without
Huffman coding (and a few static-table indexes), so they are readable in a hex dump."""
import os
import struct

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIO = 0x1, 0x1, 0x4, 0x8, 0x20


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    name, value = name.encode(), value.encode()
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request(method="GET", path="/", extra=()):
    block = literal(":method", method) + b"\x86" + literal(":path", path) + literal(":authority", "x")
    for name, value in extra:
        block += literal(name, value)
    return block


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


START = settings((3, 100), (4, 65535)) + frame(SETTINGS, ACK, 0)

SEEDS = {
    "get.bin": (0, START + frame(HEADERS, END_HEADERS | END_STREAM, 1, request())),
    "post_body.bin": (0, START + frame(HEADERS, END_HEADERS, 1, request("POST", "/echo", [("content-length", "5")]))
                      + frame(DATA, 0, 1, b"hel") + frame(DATA, END_STREAM, 1, b"lo")),
    "split_writes.bin": (5, START + frame(HEADERS, END_HEADERS, 3, request("POST", "/stream"))
                         + frame(DATA, END_STREAM | PADDED, 3, b"\x02ab\x00\x00")),
    "many_streams.bin": (0, START + b"".join(frame(HEADERS, END_HEADERS | END_STREAM, i, request("GET", p))
                                             for i, p in [(1, "/big"), (3, "/stream"), (5, "/broken"), (7, "/nocontent")])
                         + window_update(0, 1 << 20) + window_update(1, 1 << 20)),
    "head.bin": (0, START + frame(HEADERS, END_HEADERS | END_STREAM, 1, request("HEAD", "/stream"))),
    "continuation.bin": (0, START + frame(HEADERS, END_STREAM, 1, request()[:10])
                         + frame(CONTINUATION, END_HEADERS, 1, request()[10:])),
    "rst_during_body.bin": (0, START + frame(HEADERS, END_HEADERS, 1, request("POST", "/stream"))
                            + frame(DATA, 0, 1, b"x" * 100) + frame(RST_STREAM, 0, 1, struct.pack(">I", 8))),
    "too_large.bin": (0, START + frame(HEADERS, END_HEADERS, 1, request("POST", "/small", [("content-length", "40")]))
                      + frame(DATA, END_STREAM, 1, b"y" * 40)),
    "noread.bin": (0, START + frame(HEADERS, END_HEADERS, 1, request("POST", "/noread")) + frame(DATA, 0, 1, b"zz")),
    "trailers.bin": (0, START + frame(HEADERS, END_HEADERS, 1, request("POST", "/echo")) + frame(DATA, 0, 1, b"b")
                     + frame(HEADERS, END_HEADERS | END_STREAM, 1, literal("x-trailer", "t"))),
    "priority_ping_goaway.bin": (0, START + frame(PRIORITY, 0, 1, struct.pack(">IB", 0, 15))
                                 + frame(PING, 0, 0, b"12345678")
                                 + frame(HEADERS, END_HEADERS | END_STREAM | PRIO, 1, struct.pack(">IB", 0, 15) + request())
                                 + frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0))),
    "big_header.bin": (0, START + frame(HEADERS, END_HEADERS | END_STREAM, 1,
                                        request(extra=[("x-long", "v" * 120)] * 80))),
    "small_window.bin": (0, settings((4, 10)) + frame(HEADERS, END_HEADERS | END_STREAM, 1, request("GET", "/stream"))
                         + window_update(1, 100) + window_update(0, 100)),
    "protocol_error.bin": (0, START + frame(DATA, 0, 1, b"no stream") + frame(HEADERS, END_HEADERS, 2, request())),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, (chunk, data) in SEEDS.items():
    with open(os.path.join(here, name), "wb") as out:
        out.write(bytes([chunk]) + data)
