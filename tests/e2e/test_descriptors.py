"""Descriptors: the program raises its own limit, and connections that never log in cannot take
the descriptors that phones need."""
import base64
import hashlib
import json
import re
import resource
import socket
import ssl
from pathlib import Path

from phone import BASE, Phone

FLOOD = 1100
CHECK_EVERY = 100
BOUNDARY = "orvE2eDescriptors5d1e"


def open_file_limits(pid):
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            soft, hard = line.split()[3:5]
            return int(soft), int(hard)
    raise AssertionError("no open-file limit")


def start_with_limit(make_instance, soft, hard):
    inst = make_instance()
    return inst.start(command=["prlimit", f"--nofile={soft}:{hard}", str(inst.exe)])


def test_start_up_raises_the_soft_limit_to_the_hard_one(make_instance):
    box = start_with_limit(make_instance, 1024, 4096)
    assert open_file_limits(box.proc.pid) == (4096, 4096)
    box.stop()


def tls_from(ctx, address, timeout):
    raw = socket.socket()
    try:
        raw.settimeout(timeout)
        raw.bind((address, 0))
        raw.connect(("127.0.0.1", 4430))
        return ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    except OSError:
        raw.close()
        raise


def idle_connection(ctx):
    """A stranger's connection from 127.0.0.2: TLS, one request without a login, its reply read,
    then nothing more. None when the program does not take it."""
    try:
        s = tls_from(ctx, "127.0.0.2", 1)
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:4430\r\n\r\n")
        got = b""
        while b"404 page not found" not in got:
            piece = s.recv(4096)
            if not piece:
                break
            got += piece
        return s
    except OSError:
        return None


def ask(s, path, headers, body=b"", content_type="application/x-www-form-urlencoded"):
    """One request on a kept connection; the reply's envelope."""
    lines = [f"POST {path} HTTP/1.1", "Host: 127.0.0.1:4430", f"Content-Length: {len(body)}",
             f"Content-Type: {content_type}"] + [f"{k}: {v}" for k, v in headers.items()]
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
    got = b""
    while b"\r\n\r\n" not in got:
        piece = s.recv(65536)
        assert piece, "the connection was closed"
        got += piece
    head, _, rest = got.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
    while len(rest) < length:
        piece = s.recv(65536)
        assert piece, "the connection was closed"
        rest += piece
    return json.loads(rest[:length])


def fresh_phone_status():
    """A new phone's "/getstatus" from 127.0.0.1 on a connection of its own, within 1 s."""
    phone = Phone()
    try:
        reply = phone.session.post(BASE + "/getstatus", headers=phone.headers(), timeout=1)
        return reply.json()["errCode"]
    except Exception as e:  # noqa: BLE001 - any failure to answer is the finding
        return repr(e)
    finally:
        phone.session.close()


def test_idle_connections_without_login_leave_room_for_phones(make_instance):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < FLOOD + 200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    box = start_with_limit(make_instance, 1024, 1024)
    assert open_file_limits(box.proc.pid) == (1024, 1024)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    # A phone behind the stranger's router, connected and logged in before the stranger starts:
    # its connection is kept.
    phone = Phone()
    kept = tls_from(ctx, "127.0.0.2", 10)
    assert ask(kept, "/getstatus", phone.headers())["errCode"] == "0"
    held = [kept]
    try:
        for i in range(1, FLOOD + 1):
            s = idle_connection(ctx)
            if s is not None:
                held.append(s)
            if i % CHECK_EVERY == 0:
                assert fresh_phone_status() == "0", f"after {i} idle connections"

        data = b"photo bytes " * 1000
        info = {"title": base64.b64encode(b"Beach").decode(), "parent": "Root", "ftype": "picture",
                "avatar": "p.png", "fsize": len(data), "secret": 0, "extname": ".jpg"}
        body = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n"
                f"Content-Type: image/jpeg\r\n\r\n").encode() + data + f"\r\n--{BOUNDARY}--\r\n".encode()
        reply = ask(kept, "/uploadfile", phone.headers(fileinfo=json.dumps(info)), body,
                    f"multipart/form-data; boundary={BOUNDARY}")
        assert reply["errCode"] == "0", reply
        stored = box.bindir / hashlib.md5(b"alice").hexdigest()
        assert [p.read_bytes() for p in stored.iterdir() if p.suffix == ".mb"] == [data]
        assert fresh_phone_status() == "0"
    finally:
        for s in held:
            s.close()
    box.stop()
