#!/usr/bin/env python3
"""Writes the seed corpora of the whole-path fuzz targets: one valid request per route of
src/api/routes.h for fuzz_connection (with the identification and login headers of the
harness's world, so the fuzzer starts past the checks), and sessions of commands for
fuzz_websocket, and a relay node's bytes for fuzz_relay. Run it again after a route is added;
it refuses to write while a route of the table has no seed.

    tests/fuzz/make_seeds.py
"""
import base64
import hashlib
import json
import re
import sys
from pathlib import Path
from urllib.parse import quote

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
from phone import rc4  # noqa: E402 - the phone's own cipher, beside the black-box tests
ROUTES = HERE.parent.parent / "src" / "api" / "routes.h"

# The world of service_world.h: its machine identifier, its user and its entries.
MACHINE_ID = "0123456789abcdef0123456789abcdef"
USER = "alice"
FIV = b"0123456789abcdef"
PIC_ID = 3  # alice's "one", stored as a.mb with the thumbnail a.tb
USER_AGENT = "orvapp;dev-1;2.3.0;android;14;Google;UGl4ZWwgOA==;en"
BOUNDARY = "orvseedboundary"
WS_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def proof(user: str) -> str:
    token = hashlib.md5(MACHINE_ID.encode()).hexdigest().encode()
    return base64.b64encode(rc4(token, user.encode())).decode()


def b64q(data: bytes) -> str:
    return quote(base64.b64encode(data).decode(), safe="")


def login_headers():
    return [("User-Agent", USER_AGENT), ("authuser", USER), ("authkey", proof(USER))]


def request(method, target, body=b"", headers=(), content_type=None):
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1:4430"]
    lines += [f"{k}: {v}" for k, v in login_headers()]
    lines += [f"{k}: {v}" for k, v in headers]
    if content_type:
        lines.append(f"Content-Type: {content_type}")
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def form(method, target, fields, headers=()):
    body = "&".join(f"{quote(k)}={quote(str(v))}" for k, v in fields.items()).encode()
    return request(method, target, body, headers, "application/x-www-form-urlencoded")


def multipart(target, parts, headers=()):
    body = b""
    for name, filename, data in parts:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        body += f"--{BOUNDARY}\r\nContent-Disposition: {disposition}\r\n".encode()
        if filename:
            body += b"Content-Type: application/octet-stream\r\n"
        body += b"\r\n" + data + b"\r\n"
    body += f"--{BOUNDARY}--\r\n".encode()
    return request("POST", target, body, headers, f"multipart/form-data; boundary={BOUNDARY}")


def ws_frame(payload: bytes, opcode=1, mask=b"\x11\x22\x33\x44") -> bytes:
    """A masked client frame, as a phone sends it."""
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def upgrade():
    return request("GET", "/longconnect", headers=[
        ("Upgrade", "websocket"), ("Connection", "Upgrade"),
        ("Sec-WebSocket-Key", WS_KEY), ("Sec-WebSocket-Version", "13")])


UPLOAD_INFO = {"dstfname": "", "parent": "Root/Phone", "ftype": "video", "avatar": "video.png", "secret": 0,
               "fsize": 4, "title": "clip", "extname": ".mp4"}
UPLOAD_FID = 7  # the entry the upload request makes in the harness's world
# The stored name the first upload request gets: md5 of the world's first time key.
UPLOAD_NAME = hashlib.md5(b"2024-05-23 10:00:00.000").hexdigest() + ".mb"
FILE_INFO = json.dumps({"title": "up", "parent": "Root/Pics", "ftype": "pic", "avatar": "", "fsize": 4,
                        "secret": 0})
PING = json.dumps({"action": "ping", "actionid": 1, "sn": "x", "lastcheckshare": "2024-01-01"}).encode()

# One valid request (or the requests it needs first) per route, by path.
SEEDS = {
    "/filedownload": request("GET", "/filedownload?fname=a.mb&ftype=doc"),
    "/uploadfile": multipart("/uploadfile", [("file", "x.jpg", b"abcd")], [("fileinfo", FILE_INFO)]),
    "/getuserdata": form("POST", "/getuserdata", {}),
    "/uploadthumnail": multipart("/uploadthumnail", [("file", "b.tb", b"thumb")]),
    "/getnasfile": form("POST", "/getnasfile", {"parent": "Root", "secret": "0"}),
    "/createdir": form("POST", "/createdir", {"parent": "Root/Pics", "dirname": "New", "secret": "0"}),
    "/checkfile": form("POST", "/checkfile", {"filename": "a.tb"}),
    "/longconnect": upgrade() + ws_frame(PING),
    "/deluser": form("POST", "/deluser", {"delusername": USER}),
    "/fileshare": form("POST", "/createdir", {"parent": "Root/Share", "dirname": "Family", "secret": "0"}) +
                  form("POST", "/fileshare", {"parent": "Root/Share/Family", "fileid": PIC_ID, "livetime": "7"}),
    "/getaccounts": form("POST", "/getaccounts", {"lasttime": "0"}),
    "/getnotes": form("POST", "/getnotes", {"lasttime": "0"}),
    "/getstatus": form("POST", "/getstatus", {}),
    "/updateauthusers": form("POST", "/updateauthusers", {"fileid": "1", "authusers": "bob",
                                                          "prepath": "Root/Share"}),
    "/fdown": request("GET", f"/fdown?fid={PIC_ID}"),
    "/tdown": request("GET", f"/tdown?fid={PIC_ID}"),
    "/uploadreq": form("POST", "/uploadreq", {"fileinfo": json.dumps(UPLOAD_INFO)}),
    "/uploadreqv2": form("POST", "/uploadreqv2", {"fileinfo": json.dumps(UPLOAD_INFO)}),
    "/uploadprocess": form("POST", "/uploadreqv2", {"fileinfo": json.dumps(UPLOAD_INFO)}) +
                      multipart("/uploadprocess", [("file", "blob", b"abcd")],
                                [("fname", UPLOAD_NAME), ("fid", str(UPLOAD_FID))]),
    "/uploadfinished": form("POST", "/uploadreqv2", {"fileinfo": json.dumps(UPLOAD_INFO)}) +
                       form("POST", "/uploadfinished", {"fid": str(UPLOAD_FID)}),
    "/fdownload": request("GET", f"/fdownload?fid={PIC_ID}&offset=2", headers=[("Range", "bytes=0-3")]),
    "/getnasdirs": form("POST", "/getnasdirs", {"secret": "0"}),
    "/getnasfilesubdirs": form("POST", "/getnasfilesubdirs", {"parent": "Root", "secret": "0"}),
    "/getnasfilev2": form("POST", "/getnasfilev2", {"parent": "Root/Pics", "secret": "0"}),
    "/gettrashfile": form("POST", "/gettrashfile", {"secret": "0"}),
    "/undevbind": form("POST", "/undevbind", {"delusername": USER}),
    "/checksharelast": form("POST", "/checksharelast", {"lasttime": "0"}),
    "/file": request("GET", "/file?u=%s&f=%s&a=%s" % (b64q(USER_AGENT.encode()), b64q(FIV + str(PIC_ID).encode()),
                                                      quote(proof(USER), safe=""))),
    "/filev5": request("GET", "/filev5?f=%s" % b64q(FIV + str(PIC_ID).encode())),
}

# Shapes of the transport rather than of a route.
CHUNKED_NOTES = (b"POST /getnotes HTTP/1.1\r\nHost: 127.0.0.1:4430\r\n" +
                 "".join(f"{k}: {v}\r\n" for k, v in login_headers()).encode() +
                 b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"5\r\nlastt\r\n5\r\nime=0\r\n0\r\nX-Trailer: t\r\n\r\n")
EXTRA = {
    "keepalive": form("POST", "/getstatus", {}) + request("GET", f"/fdown?fid={PIC_ID}") +
                 form("POST", "/createdir", {"parent": "Root", "dirname": "a", "secret": "0"}),
    "chunked": CHUNKED_NOTES,
    "continue": request("POST", "/getnotes", b"lasttime=0", [("Expect", "100-continue")],
                        "application/x-www-form-urlencoded"),
    "http10": b"GET /fdown?fid=3 HTTP/1.0\r\n" + "".join(f"{k}: {v}\r\n" for k, v in login_headers()).encode() +
              b"Connection: keep-alive\r\n\r\n",
    "nologin": b"POST /getstatus HTTP/1.1\r\nHost: x\r\nUser-Agent: " + USER_AGENT.encode() +
               b"\r\nContent-Length: 0\r\n\r\n",
    "unknown": request("GET", "/nowhere/"),
}

# fuzz_websocket: a mode byte (even: the harness masks and frames each record; odd: raw bytes),
# then records of [first byte of the frame][length byte, 250+ means two more bytes][payload].
def ws_record(payload: bytes, first=0x81) -> bytes:
    n = len(payload)
    length = bytes([n]) if n < 250 else bytes([250]) + n.to_bytes(2, "big")
    return bytes([first]) + length + payload


WS_MESSAGES = [
    {"action": "ping", "actionid": 1, "sn": "x", "lastcheckshare": "2024-01-01"},
    {"action": "synced", "actionid": 2, "content": {"fileid": PIC_ID}},
    {"action": "movefile", "actionid": 3, "content": {"fileid": PIC_ID, "parent": "Root"}},
    {"action": "setsecret", "actionid": 4, "content": {"fileid": PIC_ID, "secret": 1}},
    {"action": "sharefile", "actionid": 5, "content": {"fileid": PIC_ID, "livetime": 7}},
    {"action": "trashfilev3", "actionid": 6, "content": {"fileid": PIC_ID}},
    {"action": "recoverfilev2", "actionid": 7, "content": {"fileid": PIC_ID}},
    {"action": "deletefilev3", "actionid": 8, "content": {"fileid": 4}},
    {"action": "deletedir", "actionid": 9, "content": {"fileid": 2}},
    {"action": "changetitle", "actionid": 10, "content": {"fileid": PIC_ID, "title": "new"}},
    {"action": "syncnote", "actionid": 11, "content": {"noteid": "n1", "createtime": "2024-05-23 10:00:00",
                                                       "modifytime": "2024-05-23 10:00:00", "secret": 0,
                                                       "title": "t", "content": "c"}},
    {"action": "syncaccount", "actionid": 12, "content": {"accountid": "a1", "createtime": "2024-05-23 10:00:00",
                                                          "modifytime": "2024-05-23 10:00:00", "secret": 0}},
    {"action": "delnote", "actionid": 13, "content": {"noteid": "n1"}},
    {"action": "nascmdack", "content": {"cmdid": 1}},
    {"action": "deletedir2", "actionid": 14, "content": {"fileid": 6}},
]
WS_SEEDS = {
    "session": b"\x00" + b"".join(ws_record(json.dumps(m).encode()) for m in WS_MESSAGES),
    "ping": b"\x00" + ws_record(json.dumps(WS_MESSAGES[0]).encode()),
    "fragments": b"\x00" + ws_record(b'{"action":', 0x01) + ws_record(b"", 0x89) + ws_record(b'"ping"}', 0x80),
    "control": b"\x00" + ws_record(b"hi", 0x89) + ws_record(b"", 0x8a) + ws_record(b"\x03\xe8bye", 0x88),
    "binary": b"\x00" + ws_record(json.dumps(WS_MESSAGES[1]).encode(), 0x82),
    "large": b"\x00" + ws_record(json.dumps({"action": "ping", "sn": "y" * 400}).encode()),
    "raw": b"\x01" + ws_frame(json.dumps(WS_MESSAGES[0]).encode()) + ws_frame(b"", 8),
    "unmasked": b"\x01" + b"\x81\x05hello",
}


# fuzz_relay: a seed of the read sizes, the login reply (length in two bytes), the node's bytes.
def relay_frame(payload) -> bytes:
    data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    return (len(data) + 4).to_bytes(4, "big") + data


def relay_input(frames, login=None, seed=7) -> bytes:
    reply = relay_frame(login if login is not None else {"action": "logon"})
    return bytes([seed]) + len(reply).to_bytes(2, "big") + reply + b"".join(frames)


RELAY_SEEDS = {
    "acks": relay_input([relay_frame({"action": "msgrcvd"}), relay_frame({"action": "msgrcvd", "content": 1})]),
    "tunnel": relay_input([relay_frame({"action": "createtunnel", "content": "203.0.113.5:40001:abc"}),
                           relay_frame({"action": "createtunnel", "content": "nocolon"}),
                           relay_frame({"action": "createtunnel", "content": 7})]),
    "jsonerr": relay_input([relay_frame({"action": "jsonerr"}), relay_frame(b"not json"), relay_frame(b"[1,2]")]),
    "wrong": relay_input([relay_frame({"action": "reboot"}), relay_frame({"action": "msgrcvd"})]),
    "badlength": relay_input([b"\x00\x00\x00\x02", relay_frame({"action": "msgrcvd"})]),
    "huge": relay_input([b"\x7f\xff\xff\xff"]),
    "split": relay_input([relay_frame({"action": "msgrcvd"}) * 40], seed=200),
    "refused": relay_input([], login={"action": "logfail"}),
    "shortlogin": bytes([1, 0, 3]) + b"\x00\x00\x00",
    "deep": relay_input([relay_frame(b"[" * 600 + b"]" * 600),
                         relay_frame(b'{"action":"msgrcvd","x":' + b"[" * 600 + b"]" * 600 + b"}")]),
}


def routes_of_table():
    text = ROUTES.read_text()
    return [p for _, p in re.findall(r'\{"(GET|POST)", "([^"]+)", "\w+"\}', text)]


def write(folder, seeds):
    out = HERE / "corpus" / folder
    out.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (out / name.strip("/").replace("/", "_")).write_bytes(data)


def main():
    table = ["/" + p.lstrip("/") for p in routes_of_table()]
    missing = [p for p in table if p not in SEEDS]
    assert len(table) == 29 and not missing, ("routes without a seed", missing)
    write("connection", {**{p: SEEDS[p] for p in table}, **EXTRA})
    write("websocket", WS_SEEDS)
    write("relay", RELAY_SEEDS)


if __name__ == "__main__":
    main()
