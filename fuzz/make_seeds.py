#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz_reassembly into corpus/reassembly/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "reassembly")


def packet(ident, body, name=b"S1"):
    field = name[:20].ljust(20, b"\0")
    return struct.pack("<HB", len(body), len(name)) + field + bytes([ident]) + body


def record(op, chunk):
    return bytes([op]) + struct.pack("<H", len(chunk)) + chunk


def filler(op, eights, byte):
    return bytes([op | 0x80]) + struct.pack("<H", eights) + bytes([byte])


PREFIX = b"\x01\x02\x03\x04\x05\x06"
hello = packet(1, PREFIX + b"hi www and com")
gbk = packet(1, PREFIX + "访问网站WWW.abc.Com领取草药".encode("gbk"))

seeds = {
    "one_broadcast": record(0, hello),
    "split_header_two_peers": record(1, hello[:10]) + record(0, gbk) + record(1, hello[10:]),
    "three_and_a_part": record(2, packet(1, PREFIX + b"a") + packet(2, b"bb") + packet(7, b"")
                               + hello[:10]),
    "overflow": record(0, struct.pack("<HB", 30000, 2) + b"S1".ljust(20, b"\0") + b"\x01")
                + filler(0, 1100, 0x41) * 3 + record(0, hello),
    "stale_and_retaken": record(0, hello[:30]) + record(0x20, hello) + record(0x40, hello)
                         + record(3, hello),
    "longest_body": record(1, struct.pack("<HB", 65534, 2) + b"S1".ljust(20, b"\0") + b"\x01"
                           + PREFIX) + filler(1, 8191, ord("a")),
}

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
