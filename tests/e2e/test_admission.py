"""Fair admission: floods of strangers from 199 addresses never keep a phone's new connection
out, phones fill the last places, and phones behind one address are not taken for strangers."""
import base64
import hashlib
import json
import os
import socket
import time

import pytest

from flood import Flood, client_context, paced_request, raise_file_limit
from phone import Phone
from test_descriptors import ask, open_file_limits, start_with_limit, tls_from

BOUNDARY = "orvE2eAdmission7c2a"

@pytest.fixture(autouse=True)
def file_limit():
    raise_file_limit()

def limited_box(make_instance, limit=1024):
    box = start_with_limit(make_instance, limit, limit)
    assert open_file_limits(box.proc.pid) == (limit, limit)
    return box

def fresh_statuses(count, rtt, source="127.0.0.201", gap=0.1):
    """errCodes of `count` "/getstatus" on fresh connections of a phone at `rtt`, each answered
    within 2 s or counted as the failure."""
    out = []
    for _ in range(count):
        reply = paced_request(rtt, "/getstatus", Phone().headers(), source=source)
        out.append(reply.get("errCode") if isinstance(reply, dict) else reply)
        time.sleep(gap)
    return out

@pytest.mark.parametrize("kind,rate,rtt,source,count,need", [
    ("bare", 2000, 0.2, "127.0.0.201", 15, 14),
    ("hello", 2000, 0.2, "127.0.0.201", 15, 14),
    ("full", 2000, 0.2, "127.0.0.201", 15, 14),
    ("bare", 1000, 0.3, "127.0.0.1", 12, 12),  # a phone behind the relay
])
def test_a_phone_gets_in_under_a_flood(make_instance, kind, rate, rtt, source, count, need):
    box = limited_box(make_instance)
    if os.environ.get("ORV_SANITIZED"):
        rate //= 2  # its handshakes cost several times the CPU: the same share of what it can do
    with Flood(kind, rate, seconds=count * 1.0 + 4) as flood:
        time.sleep(2)  # the flood fills the table first
        got = fresh_statuses(count, rtt, source)
    print(f"{kind} flood {flood.rate:.0f}/s: {got}")
    assert got.count("0") >= need, (got, flood.rate)
    box.stop()

def upload_body(data):
    info = {"title": base64.b64encode(b"Beach").decode(), "parent": "Root", "ftype": "picture",
            "avatar": "p.png", "fsize": len(data), "secret": 0, "extname": ".jpg"}
    body = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n"
            f"Content-Type: image/jpeg\r\n\r\n").encode() + data + f"\r\n--{BOUNDARY}--\r\n".encode()
    return info, body

def test_an_upload_as_a_new_connections_first_request_is_stored_under_a_flood(make_instance):
    box = limited_box(make_instance)
    stored = []
    with Flood("bare", 2000, seconds=12):
        time.sleep(2)
        for i in range(5):
            data = bytes([65 + i]) * (2 * 1024 * 1024)
            info, body = upload_body(data)
            headers = Phone().headers(fileinfo=json.dumps(info))
            headers["Content-Type"] = f"multipart/form-data; boundary={BOUNDARY}"
            reply = paced_request(0.2, "/uploadfile", headers, body, source="127.0.0.201", within=20)
            stored.append(reply.get("errCode") if isinstance(reply, dict) else reply)
    assert stored == ["0"] * 5
    files = box.bindir / hashlib.md5(b"alice").hexdigest()
    assert len([p for p in files.iterdir() if p.suffix == ".mb"]) == 5
    box.stop()

def phones(count):
    """`count` logged-in connections kept open, from four addresses (one may hold half)."""
    ctx = client_context()
    held = []
    for i in range(count):
        s = tls_from(ctx, f"127.0.0.{250 + i % 4}", 10)
        assert ask(s, "/getstatus", Phone().headers())["errCode"] == "0"
        held.append(s)
    return held

def test_with_all_places_but_one_held_by_phones_new_phones_get_in(make_instance):
    box = limited_box(make_instance)
    held = phones(479)  # of the 480 that phones fill at this limit; 32 more stay for newcomers
    try:
        with Flood("bare", 200, seconds=10):
            time.sleep(1)
            got = fresh_statuses(10, 0.2, gap=0.3)
        assert got.count("0") >= 9, got
    finally:
        for s in held:
            s.close()
    box.stop()

def test_the_first_newcomer_after_the_table_fills_waits_for_a_place(make_instance):
    box = limited_box(make_instance)
    held = phones(512)
    try:
        # The accept under way when the last place logged in: the newcomer is held, not closed.
        waiting = socket.create_connection(("127.0.0.1", 4430), timeout=1)
        with pytest.raises(socket.timeout):
            assert waiting.recv(1) != b"", "closed at once"
        held.pop().close()
        waiting.settimeout(10)
        s = client_context().wrap_socket(waiting, server_hostname="127.0.0.1")
        assert ask(s, "/getstatus", Phone().headers())["errCode"] == "0"
        s.close()
    finally:
        for s in held:
            s.close()
    box.stop()

def test_phones_behind_one_address_are_not_refused(make_instance):
    box = make_instance().start()
    ctx = client_context()
    held = []
    try:
        for phone in range(70):
            long = tls_from(ctx, "127.0.0.7", 10)
            h = Phone(devid=f"phone-{phone}").headers()
            lines = ["GET /longconnect HTTP/1.1", "Host: 127.0.0.1:4430", "Connection: Upgrade",
                     "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="] + [f"{k}: {v}" for k, v in h.items()]
            long.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            assert long.recv(4096).startswith(b"HTTP/1.1 101"), phone
            held.append(long)
            for _ in range(3):
                s = tls_from(ctx, "127.0.0.7", 10)
                assert ask(s, "/getstatus", h)["errCode"] == "0", phone
                held.append(s)
        for s in held[1::4]:
            assert ask(s, "/getstatus", Phone().headers())["errCode"] == "0"
    finally:
        for s in held:
            s.close()
    box.stop()
