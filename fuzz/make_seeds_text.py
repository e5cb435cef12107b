#!/usr/bin/env python3
"""Writes the hand-made seeds and dictionaries of the targets that read text: settings files,
the dialog's lists, log lines, the cluster message and the command-line peer's input."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def gbk(text):
    return text.encode("gbk")


def utf16(text, big=False):
    return (b"\xfe\xff" if big else b"\xff\xfe") + text.encode("utf-16-be" if big else "utf-16-le")


INI = "[配置]\r\n端口=10086\r\n状态端口=0\r\n广播消息显示=1\r\n广播消息显示位置=0\r\n广播消息字号=11\r\n" \
      "广播消息行距=10\r\n广播消息X=$10\r\n广播消息Y=0x10\r\n[集群]\r\n地址=nats://u:p@h:4222\r\n频道=a\r\n名称=r1\r\n"
WHITE = "127.0.0.1\r\n10.0.0.5\n192.168.1.2\r"
WORDS = "草\r\n辅\r\n网站\r\nwww\r\n"


def settings(ini, white, words):
    return struct.pack("<HH", len(ini), len(white)) + ini + white + words


write("settings", "gbk", settings(gbk(INI), gbk(WHITE), gbk(WORDS)))
write("settings", "utf8", settings(INI.encode(), WHITE.encode(), WORDS.encode()))
write("settings", "utf8_bom", settings(b"\xef\xbb\xbf" + INI.encode(), WHITE.encode(), b"\xef\xbb\xbf" + WORDS.encode()))
write("settings", "utf16", settings(utf16(INI), utf16(WHITE, True), utf16(WORDS)))
write("settings", "duplicates_and_strays",
      settings(gbk("端口=1\r\n[配置]\r\n端口=2\r\n端口=3\r\n未知=1\r\n[其他]\r\nx\r\n[配置]\r\n端口=4"),
               b"127.0.0.0/8\r\nlocalhost\r\n127.0.0.3 \r\n# c\r\n\r\n", b"\x81\r\n\xff\r\n"))

for name, data in {"gbk": gbk(WORDS), "utf16le": utf16(WORDS), "utf16be": utf16(WORDS, True),
                   "utf8_emoji": "攻城😀\n".encode(), "half_surrogate": b"\xff\xfeo\x00\x00\xd8\n\x00",
                   "odd": b"\xff\xfea"}.items():
    write("text_files", name, data)

for name, data in {"plain": b"a\nb c\nsay \"hi\"\nx,y\n\n", "gbk": gbk("草\n网站\n\n"),
                   "separators": b"\t\n \n,\n\"\n"}.items():
    write("lists", name, data)

PREFIX = b"\x01\x02\x03\x04\x05\x06"
for name, origin, text in [("ascii", b"relay-1", b"hello"), ("gbk", gbk("华东一区"), gbk("今晚攻城"))]:
    body = PREFIX + text
    header = struct.pack("<HB", len(body), 2) + b"S1".ljust(20, b"\0") + b"\x01"
    write("cluster_wire", name, bytes([0x5A, 1, len(origin)]) + origin + header + body)

name, version = b"relay-1", b"0.0.0.1"
write("cluster_wire", "presence",
      bytes([0x50, 1, len(name)]) + name + struct.pack("<HI", 3, 120) + bytes([len(version)]) + version)

for name, data in {"escape": b"\x1b[31mred\x07\r\nline", "lone_lead": b"\x81\n\x81",
                   "gbk": gbk("[广播-S1]今晚攻城")}.items():
    write("log_escape", name, data)

for name, data in {"hex": b"01:02:03:04:05:06", "hex_blanks": b"a1 b2 c3 d4 e5 f6",
                   "text": "今晚攻城".encode(), "body": b"\x00\x0b\x0a\x00\x00\x00\x00" + PREFIX + gbk("攻城")}.items():
    write("client_parsers", name, data)

CREDS = (b"-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.e30.c2ln\n"
         b"------END NATS USER JWT------\n\n************************* IMPORTANT *************************\n"
         b"-----BEGIN USER NKEY SEED-----\nSUAIBDPBAUTWCWBKIO6XHQNINK5FWJW4OHLXC3HQ2KFE4PEJUA44CNHTA4\n"
         b"------END USER NKEY SEED------\n")
for name, data in {"nats_creds": CREDS, "nats_creds_crlf": CREDS.replace(b"\n", b"\r\n"),
                   "nats_creds_no_seed": CREDS[:CREDS.index(b"*")],
                   "user_password": b"# relay eu-1\r\n\r\nuser = relay-eu-1\r\npassword=s3=cr#t \r\n",
                   "token": b"token=abc.def\n", "token_and_user": b"token=t\nuser=u\npassword=p\n",
                   "user_alone": b"user=u\n", "no_key": b"s3cret\n", "control": b"password=a\x01b\nuser=u\n",
                   "urls": b"nats://u:p@h:4222, nats://tok@h2:4222,tls://[::1]:4222",
                   "url_password_comma": b"tls://u:pa,ss@h:4222,nats://user:p@ss@h3",
                   "url_no_host": b"nats://user:pass,nats://h:42x2"}.items():
    write("credentials", name, data)

DICTS = {
    "settings": [gbk(s) for s in ["[配置]", "[集群]", "端口=", "状态端口=", "广播消息显示=", "广播消息显示位置=",
                                  "广播消息字号=", "广播消息行距=", "广播消息X=", "广播消息Y=", "地址=", "频道=", "名称=",
                                  "证书机构=", "证书主机名=", "客户端证书=", "客户端私钥=", "凭据文件=",
                                  "在线通告间隔="]]
    + [b"tls://", b"nats://", b"@", b","]
    + [b"\r\n", b"$", b"0x", b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff", b"\x81", b"127.0.0.1", b"\x00"],
    "text_files": [b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff", b"\x00\xd8", b"\x00\xdc", b"\r\n", b"\x81", gbk("攻城")],
    "lists": [b",", b"\"", b"\"\"", b" ", b"\t", b"\n", b"\x81", gbk("草")],
    "cluster_wire": [b"\x5a\x01", b"\x50\x01", b"\x01", b"\x00" * 20],
    "log_escape": [b"\x1b", b"\x7f", b"\x81", b"]", b"\n", b"\t"],
    "client_parsers": [b":", b" ", b"0x", b"\xf0\x9f\x98\x80"],
    "credentials": [b"-----BEGIN NATS USER JWT-----", b"------END NATS USER JWT------",
                    b"-----BEGIN USER NKEY SEED-----", b"------END USER NKEY SEED------", b"SU",
                    b"user=", b"password=", b"token=", b"#", b"\r\n", b"nats://", b"tls://", b"@", b":",
                    b","],
}


def quoted(token):
    return '"' + "".join("\\x%02x" % b for b in token) + '"'


for target, tokens in DICTS.items():
    with open(os.path.join(HERE, target + ".dict"), "w") as f:
        for token in tokens:
            f.write(quoted(token) + "\n")
