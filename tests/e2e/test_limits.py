"""What one request may cost: folder paths beyond 64 parts or 4,096 bytes are refused by every
route and command that takes one and make nothing, request bodies held in memory stay
within one budget for the whole program, whoever sends them, only a logged-in upload
writes spill files, and downloads that the client never reads cost little and give their
memory back."""
import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import threading
import time
from pathlib import Path

from conftest import wait_until
from phone import Phone, user_agent
from test_longconn import ask, connect, run

MALFORMED = {"action": "response", "actionid": None, "content": 0, "status": 1}
TOP = "Root/Share/Team"  # a top share folder, so that sharing gets past its own path checks


def by_parts(n, base="Root"):
    """A path of n parts of two letters each after the base's."""
    return base + "/xx" * (n - len(base.split("/")))


def by_bytes(n, base="Root"):
    return base + "/" + "a" * (n - len(base) - 1)


# (what, path of the case, accepted)
PATHS = [
    ("65 parts", lambda base: by_parts(65, base), False),
    ("4,097 bytes", lambda base: by_bytes(4097, base), False),
    ("64 parts", lambda base: by_parts(64, base), True),
    ("4,096 bytes", lambda base: by_bytes(4096, base), True),
]


def b64(text):
    return base64.b64encode(text.encode()).decode()


def insert(con, **cols):
    row = {"ftype": "doc", "title": "t", "fname": "t.mb", "fsize": 1, "fkey": "k", "fiv": "v", "avatar": "img.png",
           "extname": ".x", "sfver": "1", "source": "alice", "owner": "alice", "delflag": 0, "parent": "Root",
           "livetime": -1, "secret": 0, "sharecount": 0}
    row.update(cols)
    return con.execute(f"INSERT INTO filebox ({','.join(row)}) VALUES ({','.join('?' * len(row))})",
                       list(row.values())).lastrowid


def snapshot(box):
    with box.db() as con:
        rows = con.execute("SELECT * FROM filebox ORDER BY id").fetchall()
    folder = Path(box.bindir) / hashlib.md5(b"alice").hexdigest()
    return rows, sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def command(word, content):
    async def go():
        async with connect() as ws:
            return await ask(ws, {"action": word, "actionid": None, "content": content})
    return run(go())


def upload_info(parent):
    return {"dstfname": "", "parent": parent, "ftype": "doc", "avatar": "a.png", "secret": 0, "fsize": 1}


# Each sender gives the reply code of the envelope, or for a command the whole reply.
def send_uploadfile(phone, parent, doc):
    info = {"title": "photo", "parent": b64(parent), "ftype": "doc", "avatar": "a.png", "fsize": 4, "secret": 0}
    return phone.post("/uploadfile", files={"file": ("p.jpg", b"data")},
                      headers=phone.headers(fileinfo=json.dumps(info))).json()["errCode"]


def send_uploadreqv2(phone, parent, doc):
    return phone.post("/uploadreqv2", data={"fileinfo": json.dumps(upload_info(parent))}).json()["errCode"]


def send_uploadreq(phone, parent, doc):
    return phone.post("/uploadreq", data={"fileinfo": json.dumps(upload_info(parent))}).json()["errCode"]


def send_createdir(phone, parent, doc):
    return phone.post("/createdir", data={"parent": parent, "dirname": "new", "secret": "0"}).json()["errCode"]


def send_fileshare(phone, parent, doc):
    return phone.post("/fileshare", data={"parent": parent, "fileid": str(doc), "livetime": "0"}).json()["errCode"]


def send_sharefile(phone, parent, doc):
    return command("sharefile", {"fileid": doc, "parent": parent, "livetime": 0})


def send_movefile(phone, parent, doc):
    return command("movefile", {"fileid": doc, "parent": parent})


# (route or command, sender, path base, what a refusal gives, whether a success gives "0")
ROUTES = [
    ("/uploadfile", send_uploadfile, "Root", "1001", True),
    ("/uploadreqv2", send_uploadreqv2, "Root", "1001", True),
    ("/uploadreq", send_uploadreq, "Root", "1001", True),
    ("/createdir", send_createdir, "Root", "1001", True),
    ("/fileshare", send_fileshare, TOP, "1001", True),
    ("sharefile", send_sharefile, TOP, MALFORMED, False),
    ("movefile", send_movefile, "Root", MALFORMED, False),
]


def test_folder_paths_beyond_their_bounds_are_refused_and_make_nothing(box):
    with box.db() as con:
        insert(con, ftype="dir", title="Team", parent="Root/Share", source="share", fname="", avatar="sf.png")
        doc = insert(con)
    (Path(box.bindir) / hashlib.md5(b"alice").hexdigest()).mkdir(exist_ok=True)
    phone = Phone()
    for name, send, base, refusal, envelope in ROUTES:
        for what, make, accepted in PATHS:
            path = make(base)
            before = snapshot(box)
            reply = send(phone, path, doc)
            if accepted:
                assert reply == "0" if envelope else reply["status"] == 2, (name, what, reply)
                continue
            assert reply == refusal, (name, what, reply)
            assert snapshot(box) == before, (name, what)
    with box.db() as con:
        # The refusals of the routes are answered with the invalid-parameters message.
        messages = {m for (m,) in con.execute("SELECT errmsg FROM logger WHERE errcode = '1001'")}
    assert messages == {"params is invalid"}


# --- request bodies in memory ------------------------------------------------------------

BOUNDARY = "----orvLimits7MA4YWxk"
SENDERS = 20
VALUE_BYTES = 40 << 20
FILE_BYTES = 32 << 20  # with the value, the 72 MiB of each body
# The budget of 256 MiB and the program's own memory, with room to spare; 20 bodies are 1.4 GiB.
RSS_BOUND = 512 << 20


def status_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise AssertionError(field)


def tls_socket():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", 4430), timeout=60)
    return ctx.wrap_socket(raw, server_hostname="127.0.0.1")


def big_body():
    head = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"parent\"\r\n\r\n").encode()
    middle = (f"\r\n--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
              f"Content-Type: application/octet-stream\r\n\r\n").encode()
    return b"".join([head, b"p" * VALUE_BYTES, middle, b"f" * FILE_BYTES])


def test_bodies_of_many_peers_stay_within_one_memory_budget(box):
    body = big_body()
    closing = f"\r\n--{BOUNDARY}--\r\n".encode()
    # No login: the identification header is all a peer needs to get its body read.
    header = (f"POST /getnasfile HTTP/1.1\r\nHost: 127.0.0.1:4430\r\nUser-Agent: {user_agent('stranger')}\r\n"
              f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
              f"Content-Length: {len(body) + len(closing)}\r\n\r\n").encode()
    sockets, lock = [], threading.Lock()

    def send():
        # All but the closing delimiter, then the peer waits: what was read is still held.
        try:
            s = tls_socket()
            with lock:
                sockets.append(s)
            s.sendall(header)
            s.sendall(memoryview(body))
        except OSError:
            pass  # refused and closed by the program before the whole body went out

    senders = [threading.Thread(target=send) for _ in range(SENDERS)]
    try:
        for t in senders:
            t.start()
        for t in senders:
            t.join(timeout=50)
        assert not any(t.is_alive() for t in senders), "a sender is still stuck"
        held, peak = status_kib(box.proc.pid, "VmRSS"), status_kib(box.proc.pid, "VmHWM")
        # AddressSanitizer keeps freed memory in quarantine: the bound is the real build's.
        if not os.environ.get("ORV_SANITIZED"):
            assert peak < RSS_BOUND, f"the program held up to {peak >> 20} MiB ({held >> 20} MiB now)"
        assert Phone().post("/getstatus").json()["errCode"] == "0"
    finally:
        for s in sockets:
            s.close()
    # Once the peers are gone their shares come back: a value of some MiB is read again.
    def listed():
        r = Phone().post("/getnasfile", files={"parent": (None, "p" * (8 << 20)), "secret": (None, "0")})
        return r.status_code == 200 and r.json()["errCode"] in ("0", "1002")
    assert wait_until(listed, timeout=20)


# --- downloads that the client never reads ---------------------------------------------------

UNREAD = 400
UNREAD_FILE_BYTES = 32 << 20  # far more than the socket buffers take in
PER_UNREAD_BOUND = 128 << 10
GIVEN_BACK_WITHIN = 64 << 20


def settled_rss(pid, quiet=1.0, timeout=30):
    """RSS once it has stopped changing for `quiet` seconds."""
    last, since = status_kib(pid, "VmRSS"), time.monotonic()
    deadline = since + timeout
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = status_kib(pid, "VmRSS")
        if abs(now - last) > 256 << 10:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return status_kib(pid, "VmRSS")


def test_unread_downloads_cost_little_and_give_their_memory_back(box):
    folder = box.bindir / hashlib.md5(b"alice").hexdigest()
    folder.mkdir(exist_ok=True)
    with open(folder / "big.mb", "wb") as f:
        f.truncate(UNREAD_FILE_BYTES)
    with box.db() as db:
        fid = db.execute("INSERT INTO filebox (ftype, fname, source, owner, parent, delflag, secret) "
                         "VALUES ('doc', 'big.mb', 'alice', 'alice', 'Root', 0, 0)").lastrowid
    phone = Phone("alice")
    request = "".join(["GET /fdown?fid=%d HTTP/1.1\r\nHost: 127.0.0.1:4430\r\n" % fid] +
                      ["%s: %s\r\n" % kv for kv in phone.headers().items()] + ["\r\n"]).encode()
    assert phone.get("/fdown?fid=%d" % fid, headers=phone.headers(Range="bytes=0-0")).status_code == 206
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    before = settled_rss(box.proc.pid)
    sockets = []
    try:
        for i in range(UNREAD):
            raw = socket.socket()
            # A small window keeps the kernel's part small; the program's part is the question.
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            raw.settimeout(30)
            raw.bind(("127.0.0.%d" % (2 + i % 100), 0))  # a few phones to an address
            raw.connect(("127.0.0.1", 4430))
            sockets.append(ctx.wrap_socket(raw, server_hostname="127.0.0.1"))
            sockets[-1].sendall(request)
        held = settled_rss(box.proc.pid)
        assert Phone().post("/getstatus").json()["errCode"] == "0"
    finally:
        for s in sockets:
            s.close()
    sanitized = os.environ.get("ORV_SANITIZED")  # freed memory stays in AddressSanitizer's quarantine
    per_download = (held - before) // UNREAD
    if not sanitized:
        assert per_download <= PER_UNREAD_BOUND, f"{per_download >> 10} KiB per unread download"
    # Half of what they held goes back to the system within seconds.
    back = lambda: status_kib(box.proc.pid, "VmRSS") - before <= min(GIVEN_BACK_WITHIN, (held - before) // 2)
    assert sanitized or wait_until(back, timeout=15), \
        f"{(status_kib(box.proc.pid, 'VmRSS') - before) >> 20} MiB kept of {(held - before) >> 20} MiB"
    assert Phone().post("/getstatus").json()["errCode"] == "0"


# --- spill files -------------------------------------------------------------------------

PIECE = b"s" * (4 << 20)


def stream_form(path, headers, values, file_bytes, watch):
    """Sends a multipart form of the values and one file part of file_bytes, streamed, calling
    watch() after each piece; gives the reply's envelope."""
    head = b"".join(f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n".encode()
                    for k, v in values.items())
    head += (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
             f"Content-Type: application/octet-stream\r\n\r\n").encode()
    closing = f"\r\n--{BOUNDARY}--\r\n".encode()
    fields = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    s = tls_socket()
    try:
        s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:4430\r\n{fields}"
                   f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                   f"Content-Length: {len(head) + file_bytes + len(closing)}\r\n\r\n").encode() + head)
        sent = 0
        while sent < file_bytes:
            n = min(len(PIECE), file_bytes - sent)
            s.sendall(memoryview(PIECE)[:n])
            sent += n
            watch()
        s.sendall(closing)
        reply = http.client.HTTPResponse(s)
        reply.begin()
        return json.loads(reply.read())
    finally:
        s.close()


# (route, logged in, form values, bytes of the file part, reply code, whether it may spill)
SPILLS = [
    ("/checkfile", False, {"filename": "a.txt"}, 400 << 20, "1003", False),
    ("/getnasfile", True, {"parent": "Root", "secret": "0"}, 96 << 20, "0", False),
    ("/createdir", False, {"parent": "Root", "dirname": "d", "secret": "0"}, 96 << 20, "1003", False),
    # An upload that takes its file part still spills what does not fit in memory.
    ("/uploadthumnail", True, {}, 64 << 20, "0", True),
]


def test_only_logged_in_uploads_write_spill_files(make_instance, tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    box = make_instance(env_extra={"TMPDIR": str(temp)}).start()
    # Spill files lie in a folder of the program's own in the temporary folder.
    listing = lambda: {str(p.relative_to(temp)) for p in temp.rglob("*")}  # noqa: E731
    before = listing()
    phone = Phone()
    for path, logged_in, values, size, code, spills in SPILLS:
        headers = phone.headers() if logged_in else {"User-Agent": user_agent("stranger")}
        seen = set()
        reply = stream_form(path, headers, values, size, lambda: seen.update(listing() - before))
        assert reply["errCode"] == code, (path, reply)
        assert bool(seen) == spills, (path, seen)
        assert wait_until(lambda: listing() == before, timeout=10), path
    stored = Path(box.bindir) / hashlib.md5(b"alice").hexdigest() / "big.bin"
    assert stored.stat().st_size == 64 << 20
