"""Crashes and faults: kill -9 during uploads, a full disk, a locked database and many clients
at once. After each, the service goes on and nothing it reported as stored is missing."""
import base64
import hashlib
import json
import os
import re
import signal
import socket
import sqlite3
import ssl
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import small_tmpfs
from phone import Phone
from test_limits import status_kib

BOUNDARY = "orvFaultBoundary51c0"
FORM_LIMIT = 10_485_760


def sha(data):
    return hashlib.sha256(data).hexdigest()


def user_dir(root, user="alice"):
    return Path(root) / hashlib.md5(user.encode()).hexdigest()


def head_of_part():
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()


def part(data):
    return head_of_part() + data + f"\r\n--{BOUNDARY}--\r\n".encode()


def tls_connect():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", 4430), timeout=30))


def request_head(path, headers, length):
    lines = [f"POST {path} HTTP/1.1", "Host: 127.0.0.1:4430", f"Content-Length: {length}"]
    lines += [f"{k}: {v}" for k, v in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def post_all(path, headers, body):
    """One request on a socket of our own; the JSON reply."""
    with tls_connect() as tls:
        tls.sendall(request_head(path, headers, len(body)) + body)
        reply = b""
        while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(b"}"):
            got = tls.recv(65536)
            if not got:
                break
            reply += got
    return json.loads(reply.split(b"\r\n\r\n", 1)[1])


def post_or_logged(inst, path, headers, body, action):
    """The reply code of a request that the program may answer and close before the body is
    all sent (a refusal mid-body): then the operation log says how it ended."""
    try:
        return post_all(path, headers, body)["errCode"]
    except (ssl.SSLError, OSError):
        def logged():
            with inst.db() as con:
                return con.execute("SELECT errcode FROM logger WHERE action = ? ORDER BY rowid DESC LIMIT 1",
                                   (action,)).fetchall()
        assert wait_for(lambda: logged() != [])
        return logged()[0][0]


def wait_for(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def size_of(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return -1


def integrity(box):
    with box.db() as con:
        return con.execute("PRAGMA integrity_check").fetchone()[0]


def kill_hard(box):
    box.proc.kill()
    box.proc.wait()


def multipart_headers(phone, **extra):
    return phone.headers(**{"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}, **extra)


DATA_SIZE = 3 * 1024 * 1024 + 77


# Cut-off points of the body that was sent when the program died: inside the part headers,
# early in the data, in the middle, and just before the closing delimiter.
@pytest.mark.parametrize("cut", [60, 70_000, DATA_SIZE // 2, DATA_SIZE + 150])
def test_kill_during_a_data_request_then_resume_gives_the_same_file(box, cut):
    phone = Phone()
    data = os.urandom(DATA_SIZE)
    info = {"dstfname": "", "parent": "Root/Phone", "ftype": "video", "avatar": "video.png", "secret": 0,
            "fsize": len(data), "title": "clip", "extname": ".mp4"}
    first = phone.post("/uploadreqv2", data={"fileinfo": json.dumps(info)}).json()
    assert first["errCode"] == "0", first
    name, fid = first["data"]["fname"], first["data"]["fid"]
    stored = user_dir(box.bindir) / name

    body = part(data)
    headers = multipart_headers(phone, fname=name, fid=str(fid))
    with tls_connect() as tls:
        tls.sendall(request_head("/uploadprocess", headers, len(body)) + body[:cut])
        # The program holds back at most a window of bytes that might begin the delimiter.
        least = max(0, cut - len(head_of_part()) - 2 * 16384)
        assert wait_for(lambda: size_of(stored) >= least), (size_of(stored), least)
        kill_hard(box)
    box.start()

    again = phone.post("/uploadreqv2", data={"fileinfo": json.dumps(dict(info, dstfname=name))}).json()
    assert again["errCode"] == "0" and again["data"]["fid"] == str(fid), again
    have = again["data"]["uploadsize"]
    assert 0 <= have <= len(data)
    if have:
        assert stored.read_bytes() == data[:have], "only bytes that were surely data are stored"
    done = post_all("/uploadprocess", headers, part(data[have:]))
    assert done["errCode"] == "0", done
    assert sha(stored.read_bytes()) == sha(data)
    with box.db() as con:
        assert con.execute("SELECT delflag FROM filebox WHERE id = ?", (fid,)).fetchall() == [(0,)]
    assert integrity(box) == "ok"


def test_kill_during_a_large_one_request_upload_leaves_no_entry_and_no_lasting_transfer(box):
    phone = Phone()
    data = os.urandom(FORM_LIMIT + 2 * 1024 * 1024)
    info = json.dumps({"title": base64.b64encode(b"big").decode(), "parent": "Root", "ftype": "picture",
                       "avatar": "p.png", "fsize": len(data), "secret": 0})
    body = part(data)
    folder = user_dir(box.bindir)
    with tls_connect() as tls:
        tls.sendall(request_head("/uploadfile", multipart_headers(phone, fileinfo=info), len(body)) +
                    body[:len(body) * 2 // 3])
        # The body grows as the transfer file (time key and ".tmp") in the user folder.
        assert wait_for(lambda: any(p.suffix == ".tmp" and p.stat().st_size > 4 << 20 for p in folder.iterdir()))
        kill_hard(box)
    (transfer,) = [p for p in folder.iterdir() if p.suffix == ".tmp"]
    assert not any(p.suffix == ".mb" for p in folder.iterdir())

    # A transfer left this long ago by a broken-off upload goes with the first maintenance pass.
    old = time.time() - 3 * 86400
    os.utime(transfer, (old, old))
    box.start()
    assert wait_for(lambda: not transfer.exists()), "a stale transfer file stays"
    with box.db() as con:
        assert con.execute("SELECT count(*) FROM filebox WHERE ftype = 'picture'").fetchone() == (0,)
    assert integrity(box) == "ok"


@pytest.fixture
def small_disk(tmp_path):
    yield from small_tmpfs(tmp_path, "disk", "4m")


def test_full_disk_fails_every_upload_cleanly_and_service_goes_on(make_instance, small_disk):
    inst = make_instance().start()
    inst.stop()
    with inst.db() as con:
        con.execute("UPDATE config SET value = ? WHERE name = 'savepath'", (str(small_disk),))
    inst.start()
    phone = Phone()
    folder = user_dir(small_disk)
    fill = os.urandom(1024 * 1024)

    # A small upload that fits, then one that does not: the form reader's file cannot be saved.
    ok = phone.post("/uploadfile", files={"file": ("a.jpg", fill)}, headers=phone.headers(fileinfo=json.dumps(
        {"title": "a", "parent": "Root", "ftype": "picture", "avatar": "p.png", "fsize": len(fill), "secret": 0})))
    assert ok.json()["errCode"] == "0", ok.text
    big = os.urandom(5 * 1024 * 1024)
    info = json.dumps({"title": "b", "parent": "Root", "ftype": "picture", "avatar": "p.png", "fsize": len(big),
                       "secret": 0})
    r = phone.post("/uploadfile", files={"file": ("b.jpg", big)}, headers=phone.headers(fileinfo=info)).json()
    assert (r["errCode"], r["errMessage"]) == ("1002", "write file failed"), r
    stored = lambda: {p.name for p in folder.iterdir()}  # noqa: E731
    kept = stored()
    assert len(kept) == 1, "a failed save leaves no partial file"
    # With no byte left even the file's creation succeeds and its first write fails.
    filler = os.open(small_disk / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(filler, fill) > 0:
            pass
    except OSError:
        pass
    os.close(filler)
    r = phone.post("/uploadfile", files={"file": ("z.jpg", b"z" * 10_000)}, headers=phone.headers(fileinfo=info)).json()
    assert (r["errCode"], r["errMessage"], stored()) == ("1002", "write file failed", kept), r
    os.unlink(small_disk / "filler")

    # Above the form limit the body streams to the transfer file.
    huge = os.urandom(FORM_LIMIT + 1024)
    assert post_or_logged(inst, "/uploadfile", multipart_headers(phone, fileinfo=info), part(huge),
                          "FileUpload") == "1007"

    # A resumable data request that does not fit.
    req = phone.post("/uploadreqv2", data={"fileinfo": json.dumps(
        {"dstfname": "", "parent": "Root", "ftype": "video", "avatar": "video.png", "secret": 0,
         "fsize": len(big), "title": "v"})}).json()
    assert req["errCode"] == "0", req
    assert post_or_logged(inst, "/uploadprocess", multipart_headers(
        phone, fname=req["data"]["fname"], fid=str(req["data"]["fid"])), part(big), "FileUploadProcess") == "1007"

    with inst.db() as con:
        live = con.execute("SELECT title, fname, fsize FROM filebox WHERE delflag = 0 AND ftype != 'dir'").fetchall()
    assert [t for t, _, _ in live] == ["a"], "only the upload that fit is live"
    for _, fname, fsize in live:
        assert (folder / fname).stat().st_size == fsize

    # Space again (what the failed saves left is no entry's file): uploads go through as before.
    for p in folder.iterdir():
        if p.name not in {fname for _, fname, _ in live}:
            p.unlink()
    r = phone.post("/uploadfile", files={"file": ("c.jpg", fill)}, headers=phone.headers(fileinfo=json.dumps(
        {"title": "c", "parent": "Root", "ftype": "picture", "avatar": "p.png", "fsize": len(fill), "secret": 0})))
    assert r.json()["errCode"] == "0", r.text
    assert inst.proc.poll() is None
    assert inst.stop() == 0


class HeldDatabase:
    """The program's database held by another process (this one) with BEGIN EXCLUSIVE."""

    def __init__(self, box):
        self.con = sqlite3.connect(box.db_path, timeout=10, isolation_level=None)
        self.con.execute("BEGIN EXCLUSIVE")

    def release(self):
        if self.con is not None:
            self.con.execute("COMMIT")
            self.con.close()
            self.con = None


def test_database_locked_by_another_process_for_seconds(box):
    phone = Phone()
    assert phone.post("/getstatus").json()["errCode"] == "0"
    locked, released = threading.Event(), threading.Event()

    def hold():
        holder = sqlite3.connect(box.db_path, timeout=10, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        locked.set()
        time.sleep(3)
        holder.execute("COMMIT")
        holder.close()
        released.set()

    threading.Thread(target=hold).start()
    assert locked.wait(10)

    def create(i):
        return i, Phone().post("/createdir", data={"parent": "Root", "dirname": f"locked{i}", "secret": "0"}).json()

    with ThreadPoolExecutor(8) as pool:
        replies = list(pool.map(create, range(8)))
        listing = pool.submit(lambda: Phone().post("/getnasfilev2", data={"parent": "Root", "secret": "0"})).result()
    assert released.wait(30)
    assert listing.status_code == 200 and "errCode" in listing.json()
    with box.db() as con:
        made = {t for (t,) in con.execute("SELECT title FROM filebox WHERE ftype = 'dir'")}
    for i, r in replies:
        assert r["errCode"] in ("0", "1005"), r
        # Waited and stored, or failed and said so: never reported and lost.
        assert (f"locked{i}" in made) == (r["errCode"] == "0"), (i, r)
    assert phone.post("/createdir", data={"parent": "Root", "dirname": "after", "secret": "0"}).json()["errCode"] == "0"
    assert integrity(box) == "ok"


def test_status_answers_while_folder_requests_wait_for_a_locked_database(box):
    """Folder requests that wait for the database (held by another process: each write waits
    out the busy time-out) keep no I/O thread: with one on a connection of its own for each
    I/O thread and one more, a status request on yet another connection answers before any of
    them does, while the database is still held."""
    phone = Phone()
    assert phone.post("/getstatus").json()["errCode"] == "0"
    held = HeldDatabase(box)
    count = max(4, os.cpu_count() or 1) + 1  # the program runs max(4, cores) I/O threads
    answered = []

    def create(i):
        r = Phone().post("/createdir", data={"parent": "Root", "dirname": f"waiting{i}", "secret": "0"})
        answered.append(i)
        return i, r.json()

    with ThreadPoolExecutor(count) as pool:
        futures = [pool.submit(create, i) for i in range(count)]
        # Lets the requests reach their handlers; were it too short, the test could only pass
        # wrongly, never fail wrongly.
        time.sleep(1)
        status = Phone(user="bob", devid="phone-2").post("/getstatus")
        answered_first = list(answered)
        held.release()
        replies = [f.result() for f in futures]
    assert status.json()["errCode"] == "0"
    assert answered_first == []
    with box.db() as con:
        made = {t for (t,) in con.execute("SELECT title FROM filebox WHERE ftype = 'dir'")}
    for i, r in replies:
        assert r["errCode"] in ("0", "1005"), r
        assert (f"waiting{i}" in made) == (r["errCode"] == "0"), (i, r)
    assert integrity(box) == "ok"


def traffic_rows(box, pattern):
    with box.db() as con:
        return con.execute("SELECT count(*) FROM flowtj WHERE uuid LIKE ?", (pattern,)).fetchone()[0]


def status_load(devices, each):
    """Each of the devices asks "/getstatus" `each` times on a keep-alive connection: two
    traffic rows a request."""
    def device(n):
        phone = Phone(devid=f"load-{n}")
        for _ in range(each):
            assert phone.post("/getstatus").json()["errCode"] == "0"

    with ThreadPoolExecutor(devices) as pool:
        list(pool.map(device, range(devices)))
    return 2 * devices * each


def log_number(box, pattern):
    """The number in the log line that matches, or None."""
    found = re.findall(pattern, box.log_text())
    return int(found[-1]) if found else None


def test_a_write_on_a_held_database_fails_within_the_busy_timeout_and_no_traffic_row_is_lost(box):
    phone = Phone()
    assert phone.post("/getstatus").json()["errCode"] == "0"
    held = HeldDatabase(box)
    try:
        started = time.monotonic()
        r = phone.post("/createdir", data={"parent": "Root", "dirname": "held", "secret": "0"})
        took = time.monotonic() - started
        assert r.json() == {"data": None, "errCode": "1002", "errMessage": "database is locked (5) (SQLITE_BUSY)"}
        assert took < 10, f"the write answered after {took:.1f} s"
        # Requests go on meanwhile; their traffic rows wait for the database.
        sent = status_load(4, 50)
        time.sleep(2)
        assert traffic_rows(box, "load-%") == 0
    finally:
        held.release()
    assert wait_for(lambda: traffic_rows(box, "load-%") == sent, timeout=15), (traffic_rows(box, "load-%"), sent)
    assert phone.post("/createdir", data={"parent": "Root", "dirname": "after", "secret": "0"}).json()["errCode"] == "0"


HELD_ROWS = 1000


def test_traffic_rows_kept_for_a_held_database_stay_within_their_bound(make_instance):
    box = make_instance(env_extra={"ORVANELKT_TRAFFIC_ROWS_HELD": str(HELD_ROWS)}).start()
    status_load(8, 100)  # the connections' and threads' own memory, before the measure
    time.sleep(1)
    before = status_kib(box.proc.pid, "VmRSS")
    held = HeldDatabase(box)
    try:
        sent = status_load(8, 500)
        during = status_kib(box.proc.pid, "VmRSS")
    finally:
        held.release()
    # The rows past the bound went, oldest first, and one line counts them; the others are
    # written once the database is free.
    assert wait_for(lambda: log_number(box, r"flowtj: (\d+) rows dropped") is not None, timeout=15)
    dropped = log_number(box, r"flowtj: (\d+) rows dropped")
    assert sent - dropped <= HELD_ROWS, (sent, dropped)
    assert wait_for(lambda: traffic_rows(box, "load-%") == 2 * 8 * 100 + sent - dropped, timeout=15), \
        (traffic_rows(box, "load-%"), sent, dropped)
    if not os.environ.get("ORV_SANITIZED"):
        # 8,000 requests: without the bound, 16,000 rows of about 1 KB each.
        assert during - before < 6 << 20, f"RSS grew by {(during - before) >> 20} MiB during the hold"
    assert box.stop() == 0


def test_a_burst_faster_than_one_batch_writes_every_traffic_row(make_instance):
    """Rows held back only while the database refuses them: a writer that is merely behind
    (here a bound of 100 held rows under a burst of thousands) keeps and writes every one."""
    box = make_instance(env_extra={"ORVANELKT_TRAFFIC_ROWS_HELD": "100"}).start()
    sent = status_load(16, 150)
    assert wait_for(lambda: traffic_rows(box, "load-%") == sent, timeout=15), (traffic_rows(box, "load-%"), sent)
    assert "dropped" not in box.log_text()
    assert box.stop() == 0


def wal_size(box):
    return size_of(Path(str(box.db_path) + "-wal"))


def test_the_write_ahead_log_comes_back_after_a_long_outside_read(box):
    reader = sqlite3.connect(box.db_path, isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM flowtj").fetchone()
    try:
        status_load(16, 700)
        grown = wal_size(box)
        assert grown > 4 << 20, grown  # the reader keeps every frame since its start
    finally:
        reader.execute("COMMIT")
        reader.close()
    status_load(10, 300)
    assert wait_for(lambda: wal_size(box) < 4 << 20, timeout=10), (grown, wal_size(box))


def test_reads_answer_at_once_while_the_database_is_held_and_their_writes_follow(box):
    """A download of a share copy (a download record and its counter) and a listing that finds
    nothing (its operation-log row) wait for no write lock; what they write is written once the
    database is free."""
    data = b"shared bytes"
    user_dir(box.bindir).mkdir(exist_ok=True)
    (user_dir(box.bindir) / "s.mb").write_bytes(data)
    with box.db() as con:
        own = con.execute("INSERT INTO filebox (ftype, parent, delflag, secret, source, owner, fname, title) "
                          "VALUES ('doc', 'Root', 0, 0, 'alice', 'alice', 's.mb', 's')").lastrowid
        copy = con.execute("INSERT INTO filebox (ftype, parent, delflag, secret, source, owner, fname, title, "
                           "sharecount) VALUES ('doc', 'Root/Share', 0, 0, 'share', 'alice', 's.mb', 's', ?)",
                           (own,)).lastrowid
    phone = Phone("bob", devid="phone-b")
    assert phone.post("/getstatus").json()["errCode"] == "0"
    held = HeldDatabase(box)
    try:
        for _ in range(2):  # the second meets a database known to be held
            started = time.monotonic()
            assert phone.get("/fdown?fid=%d" % copy).content == data
            listing = phone.post("/getnasfilev2", data={"parent": "Root/Empty", "secret": "0"}).json()
            took = time.monotonic() - started
            assert listing["errCode"] == "1002", listing
            assert took < 2, f"the reads answered after {took:.1f} s"
    finally:
        held.release()

    def written():
        with box.db() as con:
            return (con.execute("SELECT download FROM filebox WHERE id = ?", (copy,)).fetchone()[0],
                    con.execute("SELECT count(*) FROM sharedown WHERE fid = ?", (copy,)).fetchone()[0],
                    con.execute("SELECT count(*) FROM logger WHERE action = 'GetNasFileV2' AND errcode = '1002'"
                                ).fetchone()[0])
    assert wait_for(lambda: written() == (2, 2, 2), timeout=10), written()


def test_sigterm_while_the_database_is_held_ends_the_program_and_says_what_was_not_written(box):
    phone = Phone(devid="load-0")
    assert phone.post("/getstatus").json()["errCode"] == "0"
    assert wait_for(lambda: traffic_rows(box, "load-%") == 2)
    held = HeldDatabase(box)
    try:
        for _ in range(20):
            assert phone.post("/getstatus").json()["errCode"] == "0"
        time.sleep(1)  # a batch is under way, waiting for the database
        started = time.monotonic()
        box.proc.send_signal(signal.SIGTERM)
        assert box.proc.wait(timeout=10) == 0
        took = time.monotonic() - started
    finally:
        held.release()
    assert took < 10
    assert log_number(box, r"flowtj: (\d+) rows not written") == 40
    assert traffic_rows(box, "load-%") == 2


def fd_kinds(pid):
    kinds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            kind = os.path.basename(os.readlink(f"/proc/{pid}/fd/{fd}").split(":")[0])
        except FileNotFoundError:
            continue
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def open_sockets(pid):
    # Sockets only: the database keeps a small pool of read connections, opened as reads need
    # them, which are no connection of a client.
    return fd_kinds(pid).get("socket", 0)


def test_two_hundred_clients_at_once(box):
    owner = Phone()
    stored = os.urandom(256 * 1024)
    up = owner.post("/uploadfile", files={"file": ("s.jpg", stored)}, headers=owner.headers(fileinfo=json.dumps(
        {"title": "s", "parent": "Root", "ftype": "doc", "avatar": "p.png", "fsize": len(stored), "secret": 0})))
    assert up.json()["errCode"] == "0"
    with box.db() as con:
        (fid,) = con.execute("SELECT id FROM filebox WHERE title = 's'").fetchone()
    owner.session.close()
    # Each of the program's I/O threads opens its poller on its first connection: warm them
    # all up first, so that the count before is the steady one.
    def touch(n):
        p = Phone("alice", devid=f"warm-{n}")
        assert p.post("/getstatus").json()["errCode"] == "0"
        p.session.close()

    with ThreadPoolExecutor(32) as pool:
        list(pool.map(touch, range(4 * (os.cpu_count() or 8))))
    time.sleep(0.5)
    before = open_sockets(box.proc.pid)

    deadline = time.monotonic() + 15
    problems = []

    def client(n):
        phone = Phone("alice", devid=f"load-{n}")
        stranger = Phone("alice", devid=f"load-{n}")
        count = 0
        try:
            while time.monotonic() < deadline:
                kind = (n + count) % 4
                if kind == 0:
                    ok = phone.post("/getstatus").json()["errCode"] == "0"
                    bad = stranger.post("/getstatus", headers=phone.headers(authkey="wrong")).json()
                    ok = ok and bad["errCode"] == "1003"
                elif kind == 1:
                    r = phone.post("/getnasfilev2", data={"parent": "Root", "secret": "0"}).json()
                    ok = r["errCode"] == "0"
                elif kind == 2:
                    blob = os.urandom(2000 + n)
                    r = phone.post("/uploadfile", files={"file": ("l.jpg", blob)}, headers=phone.headers(
                        fileinfo=json.dumps({"title": f"l{n}", "parent": "Root/Load", "ftype": "doc",
                                             "avatar": "p.png", "fsize": len(blob), "secret": 0}))).json()
                    ok = r["errCode"] == "0"
                else:
                    r = phone.get("/fdownload?fid=%d&offset=0" % fid)
                    ok = r.status_code == 200 and r.content == stored
                if not ok:
                    problems.append((n, kind))
                count += 1
        except Exception as e:  # noqa: BLE001 - every failure is a finding
            problems.append((n, repr(e)))
        finally:
            phone.session.close()
            stranger.session.close()
        return count

    with ThreadPoolExecutor(200) as pool:
        counts = list(pool.map(client, range(200)))
    assert not problems, problems[:10]
    assert sum(counts) >= 200
    assert box.proc.poll() is None
    # Every client has closed its connections; the program must have let go of all of them.
    assert wait_for(lambda: open_sockets(box.proc.pid) <= before, timeout=30), \
        (before, fd_kinds(box.proc.pid))
