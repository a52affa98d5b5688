"""Request bodies: what strangers and each login may hold of the budgets, what a spilled part
holds in memory, where spill files live, and a body that stops coming."""
import hashlib
import http.client
import json
import os
import ssl
import time
from pathlib import Path

import pytest

from conftest import small_tmpfs, wait_until
from phone import Phone, user_agent
from test_limits import BOUNDARY, status_kib, tls_socket

MiB = 1 << 20
PIECE = b"b" * (4 * MiB)
CLOSING = f"\r\n--{BOUNDARY}--\r\n".encode()


def file_head(name):
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode()


def request_head(path, headers, content_type, length):
    fields = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:4430\r\n{fields}Content-Type: {content_type}\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def send_bytes(s, n):
    while n > 0:
        k = min(n, len(PIECE))
        s.sendall(memoryview(PIECE)[:k])
        n -= k


def stalled_thumbnail(phone, name, size):
    """A thumbnail upload whose file part of `size` bytes is sent, but not the closing delimiter."""
    s = tls_socket()
    head = file_head(name)
    s.sendall(request_head("/uploadthumnail", phone.headers(), f"multipart/form-data; boundary={BOUNDARY}",
                           len(head) + size + len(CLOSING)) + head)
    send_bytes(s, size)
    return s


def whole_thumbnail(phone, name, size):
    """A thumbnail upload sent whole; gives the reply's status and envelope."""
    with tls_socket() as s:
        head = file_head(name)
        s.sendall(request_head("/uploadthumnail", phone.headers(), f"multipart/form-data; boundary={BOUNDARY}",
                               len(head) + size + len(CLOSING)) + head)
        send_bytes(s, size)
        s.sendall(CLOSING)
        return read_reply(s)


def read_reply(s):
    reply = http.client.HTTPResponse(s)
    reply.begin()
    body = reply.read()
    return reply.status, (json.loads(body) if reply.status == 200 else body.decode(errors="replace"))


def spilled_bytes(folder):
    return sum(p.stat().st_size for p in Path(folder).rglob("orv-upload-*") if p.is_file())


def settled(measure, quiet=1.0, timeout=30, slack=256 << 10):
    """measure() once it has stopped changing by more than `slack` for `quiet` seconds."""
    last, since = measure(), time.monotonic()
    deadline = since + timeout
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = measure()
        if abs(now - last) > slack:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return measure()


def answers(phone):
    """The phone's folder creation and listing, both plain small forms."""
    made = phone.post("/createdir", data={"parent": "Root", "dirname": f"d{time.monotonic_ns()}", "secret": "0"})
    listed = phone.post("/getnasfilev2", data={"parent": "Root", "secret": "0"})
    return [(r.status_code, r.json()["errCode"] if r.status_code == 200 else r.text) for r in (made, listed)]


def user_folder(box, user):
    return Path(box.bindir) / hashlib.md5(user.encode()).hexdigest()


# --- strangers' share --------------------------------------------------------------------

STRANGER_BODIES = 24
DECLARED = 10 * MiB
SENT = 9 * MiB


def held_open(s):
    """Whether the program still holds the connection without having answered it."""
    s.setblocking(False)
    try:
        s.recv(1)
        return False  # answered, or closed
    except ssl.SSLWantReadError:
        return True
    except OSError:
        return False


def test_strangers_stalled_bodies_leave_the_phones_their_memory(box):
    stranger = {"User-Agent": user_agent("stranger")}
    phone = Phone()
    sockets = []
    try:
        # A device without a login holds URL-encoded bodies that it never ends: 24 of 10 MiB
        # with 9 MiB sent, then smaller and smaller ones, two of each size from 4 MiB down to
        # 32 bytes and a few of none, so that whatever room is left is taken.
        fill = [4 * MiB >> i for i in range(18) for _ in range(2)] + [0] * 4
        for size in [SENT] * STRANGER_BODIES + fill:
            s = tls_socket()
            sockets.append(s)
            declared = DECLARED if size == SENT else size + MiB
            s.sendall(request_head("/checkfile", stranger, "application/x-www-form-urlencoded", declared) +
                      b"filename=" + b"a" * 16)
            send_bytes(s, size)
        for when in range(3):
            assert answers(phone) == [(200, "0"), (200, "0")], f"check {when}"
            time.sleep(2)
        # All that time some of the strangers' bodies are still held, stalled.
        assert any(held_open(s) for s in sockets), "no stranger's body is held: the test shows nothing"
    finally:
        for s in sockets:
            s.close()


def test_a_strangers_small_form_still_gets_its_own_answer(box):
    # Within the strangers' share the order of checks is kept: a file check without a
    # filename is a parameter error, although its login also fails.
    r = Phone().post("/checkfile", data={"other": "x" * (1 * MiB)},
                     headers={"User-Agent": user_agent("stranger"), "authuser": "alice", "authkey": "wrong"})
    assert r.json()["errCode"] == "1001"
    r = Phone().post("/checkfile", data={"filename": "a.txt"},
                     headers={"User-Agent": user_agent("stranger"), "authuser": "alice", "authkey": "wrong"})
    assert r.json()["errCode"] == "1003"


# --- one login's share -------------------------------------------------------------------

def test_one_login_holds_at_most_half_of_the_spill_budget(make_instance, tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    box = make_instance(env_extra={"TMPDIR": str(temp)}).start()
    alice, bob = Phone("alice"), Phone("bob")
    sockets = []
    try:
        for i in range(4):
            try:
                sockets.append(stalled_thumbnail(alice, f"big{i}.bin", 255 * MiB))
            except OSError:
                pass  # refused past alice's share and closed
        held = settled(lambda: spilled_bytes(temp))
        assert held <= 512 * MiB, f"{held >> 20} MiB of spill files for one login"
        status, reply = whole_thumbnail(bob, "t.bin", 40 * MiB)
        assert (status, reply["errCode"]) == (200, "0"), reply
        assert (user_folder(box, "bob") / "t.bin").stat().st_size == 40 * MiB
    finally:
        for s in sockets:
            s.close()
    assert box.stop() == 0
    assert spilled_bytes(temp) == 0


# --- spilled parts in memory -------------------------------------------------------------

THUMBS = 10
THUMB = 34 * MiB


def test_spilled_parts_hold_no_memory_and_an_eleventh_is_stored(make_instance, tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    box = make_instance(env_extra={"TMPDIR": str(temp)}).start()
    pid = box.proc.pid
    anon = lambda: status_kib(pid, "RssAnon")  # noqa: E731
    before = settled(anon)
    sockets = []
    try:
        for i in range(THUMBS):
            sockets.append(stalled_thumbnail(Phone(f"user{i}"), f"t{i}.bin", THUMB))
        assert wait_until(lambda: spilled_bytes(temp) >= THUMBS * (THUMB - 4 * MiB), timeout=30)
        grown = settled(anon) - before
        if not os.environ.get("ORV_SANITIZED"):
            assert grown < 32 * MiB, f"RssAnon grew by {grown >> 20} MiB for {THUMBS} spilled parts"
        # One more, spilling while the ten are held, from one of their users and from another.
        for user in ("user0", "zoe"):
            status, reply = whole_thumbnail(Phone(user), "eleventh.bin", THUMB)
            assert (status, reply["errCode"]) == (200, "0"), (user, reply)
            assert (user_folder(box, user) / "eleventh.bin").stat().st_size == THUMB
    finally:
        for s in sockets:
            s.close()
    assert box.stop() == 0
    assert spilled_bytes(temp) == 0


@pytest.fixture
def small_temp(tmp_path):
    yield from small_tmpfs(tmp_path, "temp", "48m")


def test_a_spill_that_finds_the_temporary_folder_full_is_refused_as_too_large(make_instance, small_temp):
    # Before the spill budget, the temporary folder itself may run out of room (a tmpfs).
    box = make_instance(env_extra={"TMPDIR": str(small_temp)}).start()
    status, reply = whole_thumbnail(Phone(), "big.bin", 96 * MiB)
    assert status == 413, reply
    assert wait_until(lambda: spilled_bytes(small_temp) == 0, timeout=10), "the refused body's spill file stays"
    status, reply = whole_thumbnail(Phone(), "fits.bin", 40 * MiB)
    assert (status, reply["errCode"]) == (200, "0"), reply
    assert (user_folder(box, "alice") / "fits.bin").stat().st_size == 40 * MiB


# --- the spill folder --------------------------------------------------------------------

def test_spill_files_of_a_killed_run_go_at_the_next_start(make_instance, tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    box = make_instance(env_extra={"TMPDIR": str(temp)}).start()
    sockets = [stalled_thumbnail(Phone(u), "k.bin", 40 * MiB) for u in ("alice", "bob")]
    try:
        assert wait_until(lambda: spilled_bytes(temp) >= 2 * 32 * MiB, timeout=30)
        # Every spill file lies in one folder of the program's own.
        owners = {p.parent for p in temp.rglob("orv-upload-*")}
        assert len(owners) == 1 and temp not in owners, owners
        box.proc.kill()
        box.proc.wait()
    finally:
        for s in sockets:
            s.close()
    assert spilled_bytes(temp) > 0
    box.start()
    assert spilled_bytes(temp) == 0, "spill files of the killed run are still there"
    assert [p for p in temp.rglob("*") if p.is_file() and "orv-upload-" in p.name] == []
    # The new run spills as before.
    status, reply = whole_thumbnail(Phone(), "again.bin", 40 * MiB)
    assert (status, reply["errCode"]) == (200, "0"), reply
    assert box.stop() == 0
    assert list(temp.rglob("orv-upload-*")) == []


# --- a body that stops coming ------------------------------------------------------------

def test_a_body_that_brings_no_byte_ends_with_408_and_a_close(make_instance):
    make_instance(env_extra={"ORVANELKT_BODY_TIMEOUT_MS": "1500"}).start()
    phone = Phone()
    for content_type, head in [("application/x-www-form-urlencoded", b"filename=a"),
                               (f"multipart/form-data; boundary={BOUNDARY}", file_head("s.bin") + b"x" * 1000)]:
        with tls_socket() as s:
            s.sendall(request_head("/checkfile", phone.headers(), content_type, len(head) + 100) + head)
            s.settimeout(30)
            status, _ = read_reply(s)
            assert status == 408, content_type
            assert s.recv(1) == b"", "the connection stays open after the 408"
    # A body that keeps coming, however slowly, is read to its end.
    with tls_socket() as s:
        body = b"filename=slow.txt"
        s.sendall(request_head("/checkfile", phone.headers(), "application/x-www-form-urlencoded", len(body)))
        for i in range(len(body)):
            s.sendall(body[i:i + 1])
            time.sleep(0.2)
        status, reply = read_reply(s)
        assert (status, reply["errCode"]) == (200, "0"), reply
