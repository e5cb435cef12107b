#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz targets into corpus/<target>/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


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

def broadcast_head(body_len):
    """A broadcast's header and prefix, its body to follow."""
    return struct.pack("<HB", body_len, 2) + b"S1".ljust(20, b"\0") + b"\x01" + PREFIX


# The target runs the engine with bounds of a few kilobytes (a turn's share 2048, the receive
# buffer 2048, the send backlog 8192) and at most 16384 filler bytes an input.
reassembly = {
    "one_broadcast": record(0, hello),
    "split_header_two_peers": record(1, hello[:10]) + record(0, gbk) + record(1, hello[10:]),
    "three_and_a_part": record(2, packet(1, PREFIX + b"a") + packet(2, b"bb") + packet(7, b"")
                               + hello[:10]),
    "overflow": record(0, struct.pack("<HB", 30000, 2) + b"S1".ljust(20, b"\0") + b"\x01")
                + filler(0, 300, 0x41) * 2 + record(0, hello),
    "stale_and_retaken": record(0, hello[:30]) + record(0x20, hello) + record(0x40, hello)
                         + record(3, hello),
    "long_body": record(1, broadcast_head(6 + 2040 * 8)) + filler(1, 2040, ord("a")),
    # Broadcasts of 3000 bytes with no writable event between them: a peer that takes little
    # falls behind and is closed.
    "falls_behind": (record(0, broadcast_head(6 + 374 * 8)) + filler(0, 374, ord("x"))) * 4
                    + record(0x08, hello),
}

def gbk(text):
    return text.encode("gbk")


def filter_input(words, text):
    """The words, each ended by a line break, a NUL, then the text."""
    return b"".join(w + b"\n" for w in words) + b"\0" + text


DEFAULTS = [gbk(w) for w in "草 辅 助 群 妈 爸 爷 奶 吊 叼 赌 死 网站 网址".split()] + [
    b"www", b"com", b"http"]
NOTICE = gbk("今晚八点王城攻城战开启，各位勇士速来集合！详情见 www.zorvan.cn ")

filter_seeds = {
    "defaults_mixed": filter_input(DEFAULTS, gbk("访问网站WWW.abc.Com领取草药")),
    "defaults_notice": filter_input(DEFAULTS, NOTICE * 20),
    "full_width_case": filter_input([b"\xa3\xc1", b"\xa6\xc1"], b"x\xa3\xe1y\xa6\xa1\xa3\xc1"),
    "second_byte_ascii": filter_input([b"@1", b"\x81W"], b"\x81@1\x81w\x81W@1"),
    "lone_lead_ending": filter_input([b"a\x81", b"@", b"x\x81", b"\xa3\xc1"],
                                     b"a\x81@x\x81\xa3\xe1"),
    "stars": filter_input([b"a", b"***", b"*"], b"aa*a**"),
    "overlapping": filter_input([b"abc", b"ab", b"bc", b"c", b"", b"AB"], b"abcabxbcABC"),
    "odd_lead_run": filter_input([b"\x81", b"@"], b"\x81\x81\x81@\x81\x81@"),
    "no_words": b"plain text with no list",
}

with open(os.path.join(HERE, "reassembly.dict"), "w") as f:
    for token in [PREFIX, b"\x01", b"a", b"www", gbk("草"), b"\x80", b"\xff\xff"]:
        f.write('"' + "".join("\\x%02x" % b for b in token) + '"\n')

for target, seeds in (("reassembly", reassembly), ("filter", filter_seeds)):
    out = os.path.join(HERE, "corpus", target)
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
