#!/usr/bin/env python3
"""Writes the RTMP session fuzz target's seeds: connect, createStream and play, each carrying an
AMF0 value of one type, so the fuzzer starts from every type the reader meets (and the two it
refuses) rather than finding their markers by chance. Run from the repository:
    python3 tests/fuzz/rtmp_session_seeds.py tests/fuzz/corpus/rtmp_session_fuzz"""
import os
import struct
import sys


def key(s):
    return struct.pack(">H", len(s)) + s.encode()


def string(s):
    return b"\x02" + key(s)


def num(v):
    return b"\x00" + struct.pack(">d", v)


def long_bytes(marker, s):
    return bytes([marker]) + struct.pack(">I", len(s)) + s.encode()


END = b"\x00\x00\x09"
DATE = b"\x0b" + struct.pack(">d", 1.7e12) + b"\xff\xc4"
XML = long_bytes(0x0F, "<name>liveA</name>")
VALUES = {
    "reference": b"\x07\x00\x01",
    "date": DATE,
    "long-string": long_bytes(0x0C, "liveA"),
    "xml": XML,
    "typed-object": b"\x10" + key("flash.geom.Point") + key("x") + num(1) + key("name") + string("liveA") + END,
    "ecma-array": b"\x08\x00\x00\x00\x00" + key("duration") + num(0) + END,
    "strict-array": b"\x0a\x00\x00\x00\x02" + num(3) + string("liveA"),
    "nested": b"\x03" + key("ref") + b"\x07\x00\x00" + key("when") + DATE + key("doc") + XML + END,
    "unsupported": b"\x0d",
    "amf3-switch": b"\x11\x06\x0bliveA",
    "null": b"\x05",
}


def chunked(cs, mtype, body, sid=0):
    out = bytes([cs]) + b"\0\0\0" + struct.pack(">I", len(body))[1:] + bytes([mtype]) + struct.pack("<I", sid)
    for i in range(0, len(body), 128):
        out += (bytes([0xC0 | cs]) if i else b"") + body[i:i + 128]
    return out


def session(value):
    connect = (string("connect") + num(1) + b"\x03" + key("app") + string("live") + key("extra") + value + END +
               value)
    create = string("createStream") + num(2) + value
    play = string("play") + num(3) + value + string("liveB")
    # The first byte picks the fuzz target's read size: 0 feeds a byte at a time.
    return (b"\x00" + chunked(3, 20, connect) + chunked(3, 20, create) + chunked(8, 20, play, sid=1) +
            chunked(4, 18, string("@setDataFrame") + value))


if __name__ == "__main__":
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, value in VALUES.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(session(value))
