"""Downloads as a phone meets them: the six routes, ranges and conditions, link proofs,
counted share downloads, and stored names that must never lead out of the storage root."""
import base64
import hashlib
import os
import re
import time
from urllib.parse import quote

import pytest

from phone import Phone, login_proof, user_agent

FIV = b"0123456789abcdef"
DATA = os.urandom(300_000)
THUMB = b"thumbnail bytes"


def envelope(code, message):
    return '{"data":null,"errCode":"%s","errMessage":"%s"}' % (code, message)


def user_dir(box, user):
    d = box.bindir / hashlib.md5(user.encode()).hexdigest()
    d.mkdir(exist_ok=True)
    return d


def plant(box, **cols):
    row = {"ftype": "doc", "parent": "Root", "delflag": 0, "secret": 0, "source": "alice", "owner": "alice"}
    row.update(cols)
    with box.db() as db:
        cur = db.execute("INSERT INTO filebox (%s) VALUES (%s)" % (",".join(row), ",".join("?" * len(row))),
                         list(row.values()))
        return cur.lastrowid


def b64(data):
    return quote(base64.b64encode(data).decode(), safe="")


def link(row_id, proof=FIV):
    return b64(proof + str(row_id).encode())


@pytest.fixture
def world(box):
    (user_dir(box, "alice") / "k.mb").write_bytes(DATA)
    (user_dir(box, "alice") / "k.tb").write_bytes(THUMB)
    own = plant(box, fname="k.mb", avatar="k.tb", fiv=FIV.decode(), title="holiday", extname=".jpg")
    copy = plant(box, source="share", sharecount=own, parent="Root/Share", fname="k.mb", avatar="k.tb",
                 fiv=FIV.decode(), title="holiday", extname=".jpg")
    return box, own, copy


def file_link(row_id, user="alice", proof=FIV):
    return "/file?u=%s&f=%s&a=%s" % (b64(user_agent("phone-9").encode()), link(row_id, proof),
                                     quote(login_proof(user), safe=""))


def test_each_route_sends_the_file_with_its_headers(world):
    box, own, copy = world
    phone = Phone("alice")
    cases = [
        ("/filedownload?fname=k.mb&ftype=doc", DATA, "k.mb"),
        ("/fdown?fid=%d" % own, DATA, "k.mb"),
        ("/tdown?fid=%d" % own, THUMB, "k.tb"),
        (file_link(own), DATA, "holiday.jpg"),
        ("/filev5?f=%s" % link(own), DATA, "holiday.jpg"),
    ]
    mtime = os.stat(user_dir(box, "alice") / "k.mb").st_mtime
    for path, body, name in cases:
        r = phone.get(path)
        assert r.status_code == 200, path
        assert r.content == body, path
        assert r.headers["Content-Disposition"] == "attachment; filename=" + name
        assert r.headers["Content-Type"] == "application/octet-stream"
        assert r.headers["Content-Length"] == str(len(body))
        assert r.headers["Accept-Ranges"] == "bytes"
        assert "Last-Modified" in r.headers
    assert r.headers["Last-Modified"] == time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(mtime))

    size = len(DATA)
    # An offset that is no decimal number counts as 0.
    for offset, start in ((0, 0), (1234, 1234), (size, size), ("12x", 0), ("abc", 0)):
        r = phone.get("/fdownload?fid=%d&offset=%s" % (own, offset))
        assert r.status_code == 200
        assert r.content == DATA[start:]
        assert r.headers["Total-Length"] == str(size)
        assert r.headers["Content-Length"] == str(size - start)
        assert r.headers["Content-Disposition"] == "attachment; filename=k.mb"
        assert "Accept-Ranges" not in r.headers
    for offset in ("-1", str(size + 1)):
        r = phone.get("/fdownload?fid=%d&offset=%s" % (own, offset))
        assert r.text == envelope("1001", "params is invalid"), offset
        assert r.headers["Content-Type"] == "application/octet-stream"


def test_ranges_and_conditional_requests(world):
    box, own, _ = world
    phone = Phone("alice")
    size = len(DATA)
    url = "/fdown?fid=%d" % own
    for rng, first, last in [("bytes=0-99", 0, 99), ("bytes=-100", size - 100, size - 1),
                             ("bytes=%d-" % (size - 5), size - 5, size - 1)]:
        r = phone.get(url, headers=phone.headers(Range=rng))
        assert r.status_code == 206, rng
        assert r.content == DATA[first:last + 1]
        assert r.headers["Content-Range"] == "bytes %d-%d/%d" % (first, last, size)
    r = phone.get(url, headers=phone.headers(Range="bytes=%d-" % size))
    assert r.status_code == 416 and r.headers["Content-Range"] == "bytes */%d" % size
    r = phone.get(url, headers=phone.headers(Range="pages=1-2"))
    assert r.status_code == 200 and r.content == DATA

    r = phone.get(url, headers=phone.headers(Range="bytes=0-1,10-12"))
    assert r.status_code == 206
    boundary = re.match(r"multipart/byteranges; boundary=(\S+)$", r.headers["Content-Type"]).group(1)
    parts = r.content.split(b"--" + boundary.encode())
    assert parts[-1] == b"--\r\n" and len(parts) == 4
    assert parts[1].endswith(b"\r\n\r\n" + DATA[0:2] + b"\r\n")
    assert b"Content-Range: bytes 10-12/%d" % size in parts[2] and parts[2].endswith(DATA[10:13] + b"\r\n")

    modified = phone.get(url).headers["Last-Modified"]
    r = phone.get(url, headers=phone.headers(**{"If-Modified-Since": modified}))
    assert r.status_code == 304 and r.content == b""
    r = phone.get(url, headers=phone.headers(**{"If-Unmodified-Since": "Sun, 06 Nov 1994 08:49:37 GMT"}))
    assert r.status_code == 412
    r = phone.get(url, headers=phone.headers(Range="bytes=0-1", **{"If-Range": "Sun, 06 Nov 1994 08:49:37 GMT"}))
    assert r.status_code == 200 and r.content == DATA
    r = phone.get(url, headers=phone.headers(Range="bytes=0-1", **{"If-Range": modified}))
    assert r.status_code == 206


def test_ranges_cost_no_more_than_the_file(world):
    box, own, _ = world
    phone = Phone("alice")
    size = len(DATA)
    url = "/fdown?fid=%d" % own
    # Overlapping and adjacent ranges leave as one part, in the place of the first one asked.
    r = phone.get(url, headers=phone.headers(Range="bytes=200-209,0-9,5-19,20-29"))
    assert r.status_code == 206
    boundary = re.match(r"multipart/byteranges; boundary=(\S+)$", r.headers["Content-Type"]).group(1)
    parts = r.content.split(b"--" + boundary.encode())
    assert len(parts) == 4 and parts[-1] == b"--\r\n"
    assert b"Content-Range: bytes 200-209/%d" % size in parts[1] and parts[1].endswith(DATA[200:210] + b"\r\n")
    assert b"Content-Range: bytes 0-29/%d" % size in parts[2] and parts[2].endswith(DATA[0:30] + b"\r\n")
    r = phone.get(url, headers=phone.headers(Range="bytes=0-0,0-0,1-1"))
    assert r.status_code == 206 and r.headers["Content-Range"] == "bytes 0-1/%d" % size
    assert r.content == DATA[:2]
    # Thousands of ranges get the file once, whole.
    r = phone.get(url, headers=phone.headers(Range="bytes=" + ",".join(["0-0"] * 16000)))
    assert r.status_code == 200 and "Content-Range" not in r.headers
    assert r.content == DATA


def test_refusals_in_order(world):
    box, own, _ = world
    (user_dir(box, "bob") / "b.mb").write_bytes(DATA)
    other = plant(box, source="bob", owner="bob", fname=str(user_dir(box, "bob") / "b.mb"), fiv=FIV.decode())
    alice = Phone("alice")
    bad_header = alice.headers(**{"User-Agent": "x"})
    bad_login = alice.headers(authkey="nope")
    u = b64(user_agent().encode())
    cases = [
        ("/filedownload?fname=k.mb&ftype=doc", bad_header, "1000", "Header is invalid"),
        ("/filedownload?fname=..&ftype=doc", bad_login, "1001", "params is invalid"),
        ("/filedownload?fname=k.mb", None, "1001", "params is invalid"),
        ("/filedownload?fname=k.mb&ftype=doc", bad_login, "1003", "auth failed"),
        ("/fdown?fid=%d" % own, bad_header, "1000", "Header is invalid"),
        ("/fdown?fid=", bad_login, "1001", "params is invalid"),
        ("/fdown?fid=%d" % own, bad_login, "1003", "auth failed"),
        ("/fdown?fid=%d" % other, None, "1002", "file not found"),
        ("/tdown?fid=%d" % other, None, "1002", "file not found"),
        ("/tdown?fid=999", None, "1002", "file not found"),
        ("/fdownload?fid=%d" % own, None, "1001", "params is invalid"),
        ("/fdownload?fid=%d&offset=0" % own, bad_login, "1003", "auth failed"),
        ("/fdownload?fid=%d&offset=0" % other, None, "1002", "file not found"),
        ("/file?u=%s&f=%s" % (b64(b"a;b;c"), link(own)), None, "1000", "user is invalid"),
        ("/file?u=%s&a=x" % u, None, "1001", "params is invalid"),
        ("/file?u=%s&a=x&f=%s" % (u, b64(FIV[:15])), None, "1002", "file not found"),
        ("/file?u=%s&f=%s" % (u, link(own)), None, "1000", "user is invalid"),
        ("/file?u=%s&a=x&f=%s" % (u, link(own, b"0123456789abcdeX")), None, "1002", "file not found"),
        ("/filev5?f=%s" % link(own), bad_header, "1000", "Header is invalid"),
        ("/filev5?f=", bad_login, "1001", "params is invalid"),
        ("/filev5?f=%s" % b64(FIV[:15]), bad_login, "1002", "file not found"),
        ("/filev5?f=%s" % b64(FIV), None, "1002", "file not found"),
        ("/filev5?f=%s" % link(own), bad_login, "1000", "user is invalid"),
    ]
    for path, headers, code, message in cases:
        r = alice.get(path, headers=headers)
        assert r.text == envelope(code, message), path
    # The link proof admits another user's entry; the login downloads do not.
    assert alice.get("/filev5?f=%s" % link(other)).content == DATA
    # An unpadded value loses its torn last group and is not refused.
    unpadded = base64.b64encode(FIV + str(own).encode()).decode().rstrip("=")
    if len(FIV + str(own).encode()) % 3 == 0:
        assert alice.get("/filev5?f=" + quote(unpadded, safe="")).content == DATA
    with box.db() as db:
        actions = {a for (a,) in db.execute("SELECT action FROM logger")}
    assert {"FileDownload", "FileDownloadv2", "ThumbnailDownload", "FileDownloadv3", "FileDownloadv4",
            "FileDownloadv5"} <= actions


def test_share_copies_are_counted(world):
    box, own, copy = world
    alice, bob = Phone("alice"), Phone("bob", devid="phone-b")
    assert bob.get("/fdown?fid=%d" % copy, headers=bob.headers(Range="bytes=0-9")).content == DATA[:10]
    assert alice.get(file_link(copy, user="carol")).content == DATA
    assert alice.get("/fdown?fid=%d" % own).content == DATA  # own entries are not counted
    (user_dir(box, "alice") / "k.mb").unlink()
    assert bob.get("/fdown?fid=%d" % copy).status_code == 404  # counted all the same
    with box.db() as db:
        assert db.execute("SELECT download FROM filebox WHERE id=?", (copy,)).fetchone()[0] == 3
        assert db.execute("SELECT download FROM filebox WHERE id=?", (own,)).fetchone()[0] == 0
        rows = db.execute("SELECT fid, username, devid FROM sharedown ORDER BY id").fetchall()
    assert rows == [(copy, "bob", "phone-b"), (copy, "carol", "phone-9"), (copy, "bob", "phone-b")]


def test_no_route_reads_outside_the_storage_root(world):
    box, own, _ = world
    outside = box.root / "outside.txt"
    outside.write_text("not yours")
    (user_dir(box, "alice") / "out.mb").symlink_to(outside)
    names = ["/etc/passwd", "../../outside.txt", str(outside), str(box.bindir) + "/../outside.txt", "out.mb"]
    phone = Phone("alice")
    for name in names:
        rid = plant(box, fname=name, avatar=name, fiv=FIV.decode())
        shared = plant(box, source="share", sharecount=0, fname=name, avatar=name, fiv=FIV.decode())
        for row in (rid, shared):
            for path in ["/fdown?fid=%d" % row, "/tdown?fid=%d" % row, "/fdownload?fid=%d&offset=0" % row,
                         "/filev5?f=%s" % link(row), file_link(row)]:
                r = phone.get(path)
                # Refused, or looked for inside the storage root where it is not.
                assert r.text == envelope("1002", "file not found") or \
                    (r.status_code == 404 and r.text == "404 page not found"), (name, path)
    r = phone.get("/filedownload?fname=out.mb&ftype=doc")
    assert r.text == envelope("1002", "file not found")


def test_link_proof_is_masked_in_logs(world):
    box, own, _ = world
    proof = login_proof("alice")
    assert Phone("alice").get(file_link(own)).content == DATA
    time.sleep(0.5)
    with box.db() as db:
        urls = [u for (u,) in db.execute("SELECT url FROM flowtj WHERE url LIKE '/file?%'")]
    assert urls and all(quote(proof, safe="") not in u and proof not in u for u in urls)
    assert any("a=***" in u for u in urls)
    box.stop()
    out = box.stdout_path.read_text(errors="replace")
    assert "/file?" in out and quote(proof, safe="") not in out
