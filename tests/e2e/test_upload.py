"""Uploads as a phone makes them: in one request, resumable, thumbnails, the file check and
folder creation. Every stored file is compared byte for byte."""
import base64
import hashlib
import json
import os
import socket
import ssl
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from phone import Phone

FORM_LIMIT = 10_485_760
BOUNDARY = "orvE2eBoundary9f3c1a"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def user_dir(box, user="alice"):
    return box.bindir / hashlib.md5(user.encode()).hexdigest()


def b64(text):
    return base64.b64encode(text.encode()).decode()


def fileinfo(parent="Root", title="Beach", ftype="picture", avatar="p.png", fsize=0, **extra):
    info = {"title": b64(title), "parent": parent, "ftype": ftype, "avatar": avatar, "fsize": fsize,
            "secret": 0, "extname": ".jpg"}
    info.update(extra)
    return json.dumps(info)


def upload(phone, data, info, name="photo.jpg"):
    return phone.post("/uploadfile", files={"file": (name, data)},
                      headers=phone.headers(fileinfo=info)).json()


def part(data, boundary=BOUNDARY):
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    return head + data + f"\r\n--{boundary}--\r\n".encode()


def raw_post(path, headers, body, send=None):
    """A request over a socket of our own; `send` bytes of the body go out (all by default), then
    the reply is read when the body was complete, or the connection is dropped."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    lines = [f"POST {path} HTTP/1.1", "Host: 127.0.0.1:4430", f"Content-Length: {len(body)}"]
    lines += [f"{k}: {v}" for k, v in headers.items()]
    head = ("\r\n".join(lines) + "\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", 4430), timeout=30) as raw:
        with ctx.wrap_socket(raw) as tls:
            tls.sendall(head + body[:len(body) if send is None else send])
            if send is not None and send < len(body):
                return None
            reply = b""
            while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(b"}"):
                got = tls.recv(65536)
                if not got:
                    break
                reply += got
    return json.loads(reply.split(b"\r\n\r\n", 1)[1])


def rows(box, sql, args=()):
    with box.db() as con:
        return con.execute(sql, args).fetchall()


def wait_for(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


@pytest.mark.parametrize("size", [1000, FORM_LIMIT, FORM_LIMIT + 1, 24 * 1024 * 1024 + 7])
def test_one_request_upload_arrives_byte_for_byte(box, size):
    phone = Phone()
    data = os.urandom(size)
    reply = upload(phone, data, fileinfo(parent="Root/Trips", fsize=size))
    assert reply["errCode"] == "0", reply
    (fname, avatar, fsize, title, parent, delflag, source), = rows(
        box, "SELECT fname, avatar, fsize, title, parent, delflag, source FROM filebox WHERE ftype = 'picture'")
    assert (fsize, title, parent, delflag, source) == (size, "Beach", "Root/Trips", 0, "alice")
    assert fname.endswith(".mb") and avatar == fname[:-3] + ".tb" == reply["data"]["avatarname"]
    assert sha((user_dir(box) / fname).read_bytes()) == sha(data)
    assert sorted(p.name for p in user_dir(box).iterdir()) == [fname], "no transfer file stays"
    assert rows(box, "SELECT title, parent FROM filebox WHERE ftype = 'dir' AND source = 'alice'") == [("Trips", "Root")]


def test_streamed_body_without_closing_delimiter_leaves_no_entry(box):
    phone = Phone()
    body = part(os.urandom(FORM_LIMIT + 5000))
    cut = body[:-len(BOUNDARY) - 8]
    headers = phone.headers(fileinfo=fileinfo(), **{"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    reply = raw_post("/uploadfile", headers, cut)
    assert (reply["errCode"], reply["errMessage"]) == ("1007", "Recive file failed")
    # A connection dropped in the middle of the body makes no entry either.
    assert raw_post("/uploadfile", headers, body, send=len(body) // 2) is None
    wait_for(lambda: len(rows(box, "SELECT id FROM logger WHERE action = 'FileUpload'")) >= 2)
    assert rows(box, "SELECT id FROM filebox WHERE ftype <> 'dir'") == []
    assert not any(p.suffix == ".mb" for p in user_dir(box).iterdir())


def upload_request(phone, info, path="/uploadreqv2"):
    return phone.post(path, data={"fileinfo": json.dumps(info)}).json()


def test_resumable_upload_broken_off_mid_request_resumes_from_the_reported_size(box):
    phone = Phone()
    data = os.urandom(6 * 1024 * 1024 + 333)
    info = {"dstfname": "", "parent": "Root/Phone", "ftype": "video", "avatar": "video.png", "secret": 0,
            "fsize": len(data), "title": "clip", "extname": ".mp4"}
    first = upload_request(phone, info)
    assert first["errCode"] == "0" and first["data"]["uploadsize"] == 0, first
    name, fid = first["data"]["fname"], first["data"]["fid"]
    assert rows(box, "SELECT delflag FROM filebox WHERE id = ?", (fid,)) == [(2,)]

    body = part(data)
    headers = phone.headers(fname=name, fid=str(fid),
                            **{"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    assert raw_post("/uploadprocess", headers, body, send=len(body) // 2) is None
    # The broken request answers into the void; its failure row says it has ended.
    assert wait_for(lambda: rows(box, "SELECT errcode FROM logger WHERE action = 'FileUploadProcess'") == [("1007",)])

    again = upload_request(phone, dict(info, dstfname=name))
    assert again["data"]["fid"] == str(fid)
    have = again["data"]["uploadsize"]
    assert 0 < have < len(data)
    assert (user_dir(box) / name).read_bytes() == data[:have], "only bytes that were surely data are stored"
    assert rows(box, "SELECT delflag FROM filebox WHERE id = ?", (fid,)) == [(2,)]

    done = raw_post("/uploadprocess", headers, part(data[have:]))
    assert done["errCode"] == "0", done
    assert done["data"]["avatarname"] == "video.png"
    assert sha((user_dir(box) / name).read_bytes()) == sha(data)
    assert rows(box, "SELECT delflag, livetime FROM filebox WHERE id = ?", (fid,)) == [(0, -1)]


def test_concurrent_uploads_into_one_new_folder_make_one_folder_entry(box):
    def one(i):
        phone = Phone()
        if i % 2:
            return upload(phone, b"x%d" % i, fileinfo(parent="Root/Fresh/Deep", fsize=2))
        return upload_request(phone, {"dstfname": f"f{i}.bin", "parent": "Root/Fresh/Deep", "ftype": "doc",
                                      "avatar": "a", "secret": 0, "fsize": 1})

    with ThreadPoolExecutor(12) as pool:
        replies = list(pool.map(one, range(24)))
    assert all(r["errCode"] == "0" for r in replies), replies
    assert rows(box, "SELECT parent, title, COUNT(*) FROM filebox WHERE ftype = 'dir' AND source = 'alice' "
                     "GROUP BY parent, title ORDER BY parent") == [("Root", "Fresh", 1), ("Root/Fresh", "Deep", 1)]


def test_concurrent_data_requests_for_one_file_do_not_interleave(box):
    phone = Phone()
    first = upload_request(phone, {"dstfname": "two.bin", "parent": "Root", "ftype": "doc", "avatar": "a",
                                   "secret": 0, "fsize": 1})
    chunks = [bytes([65 + i]) * (3 * 1024 * 1024) for i in range(4)]
    headers = phone.headers(fname="two.bin", fid=str(first["data"]["fid"]),
                            **{"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    with ThreadPoolExecutor(4) as pool:
        replies = list(pool.map(lambda c: raw_post("/uploadprocess", headers, part(c)), chunks))
    assert all(r["errCode"] == "0" for r in replies), replies
    stored = (user_dir(box) / "two.bin").read_bytes()
    assert len(stored) == 4 * len(chunks[0])
    pieces = [stored[i:i + len(chunks[0])] for i in range(0, len(stored), len(chunks[0]))]
    assert sorted(pieces) == sorted(chunks), "each chunk lies whole in the file"


def tree(root):
    return {p for p in Path(root).rglob("*") if p.is_file()}


TRAVERSALS = ["../x", "/etc/x", "a/../../x", "..", "../../x"]


def test_traversal_names_write_nothing_outside_the_storage_root(box):
    phone = Phone()
    phone.post("/checkfile", data={"filename": "warmup"})
    (user_dir(box)).mkdir(exist_ok=True)
    before = tree(box.root)
    for bad in TRAVERSALS:
        r = upload_request(phone, {"dstfname": bad, "parent": "Root", "ftype": "doc", "avatar": "a",
                                   "secret": 0, "fsize": 1})
        assert (r["errCode"], r["errMessage"]) == ("1001", "params is invalid"), bad
        r = raw_post("/uploadprocess", phone.headers(fname=bad, fid="1", **{
            "Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}), part(b"evil"))
        assert (r["errCode"], r["errMessage"]) == ("1001", "params is invalid"), bad
        r = phone.post("/checkfile", data={"filename": bad}).json()
        assert (r["errCode"], r["errMessage"]) == ("1001", "params is invalid"), bad
        r = phone.post("/uploadthumnail", files={"file": (bad, b"evil")}).json()
        assert r["errCode"] in ("0", "1004"), (bad, r)
    new = tree(box.root) - before
    assert all(p.parent == user_dir(box) for p in new), new
    assert {p.name for p in new} <= {"x"}
    assert not Path("/etc/x").exists()
    assert rows(box, "SELECT id FROM filebox WHERE ftype <> 'dir'") == []


def data_request(phone, fname, fid, data=b"evil"):
    return raw_post("/uploadprocess", phone.headers(fname=fname, fid=str(fid), **{
        "Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}), part(data))


def test_data_request_refusals_carry_no_path_of_the_computer(box):
    phone = Phone()
    user_dir(box).mkdir()
    # (user, stored name, reply code, message)
    cases = [("alice", "", "1001", "params is invalid"),
             ("nofolder", "x.mb", "1007", "open x.mb: No such file or directory")]
    for user, fname, code, message in cases:
        r = data_request(Phone(user), fname, 1)
        assert (r["errCode"], r["errMessage"]) == (code, message), (user, fname)
    assert list(user_dir(box).iterdir()) == []


def test_links_in_a_user_folder_are_never_followed(box, tmp_path):
    phone = Phone()
    folder = user_dir(box)
    folder.mkdir()
    bobs = user_dir(box, "bob")
    bobs.mkdir()
    (bobs / "b.mb").write_bytes(b"bob's file")
    (tmp_path / "outside.txt").write_bytes(b"not stored at all")
    # link name -> its target (the last one does not exist yet)
    links = {"to-bob.mb": bobs / "b.mb", "to-outside.mb": tmp_path / "outside.txt",
             "to-nothing.mb": tmp_path / "made.txt"}
    for name, target in links.items():
        (folder / name).symlink_to(target)
    before = {name: target.read_bytes() if target.exists() else None for name, target in links.items()}
    info = {"parent": "Root", "ftype": "doc", "avatar": "a", "secret": 0, "fsize": 1}
    for name in links:
        fid = upload_request(phone, dict(info, dstfname=name))["data"]["fid"]
        again = upload_request(phone, dict(info, dstfname=name))
        assert again["data"]["uploadsize"] == 0, (name, "the size of no regular file is 0")
        r = data_request(phone, name, fid)
        assert (r["errCode"], r["errMessage"]) == ("1002", "file not found"), name
        r = phone.post("/checkfile", data={"filename": name}).json()
        assert r["errMessage"] == "exist", (name, "the link itself is there")
        assert rows(box, "SELECT delflag FROM filebox WHERE id = ?", (fid,)) == [(2,)]
    after = {name: target.read_bytes() if target.exists() else None for name, target in links.items()}
    assert after == before


def test_thumbnail_upload_and_file_check(box):
    phone = Phone()
    bob = Phone("bob")

    def check(p, name, **kw):
        r = p.post("/checkfile", data={"filename": name} if name is not None else {}, **kw).json()
        return r["errCode"], r["errMessage"], r["data"]

    assert check(phone, "t.tb") == ("0", "nonexistent", None)
    assert not user_dir(box).exists(), "the file check makes no folder"
    r = phone.post("/uploadthumnail", data={"other": "v"}).json()
    assert (r["errCode"], r["errMessage"]) == ("1001", "params is invalid")
    assert not user_dir(box).exists()
    wrong = phone.headers(authkey="bad")
    r = phone.post("/uploadthumnail", data={"other": "v"}, headers=wrong).json()
    assert r["errCode"] == "1003"
    assert check(phone, None, headers=wrong)[:2] == ("1001", "params is invalid")
    assert check(phone, "a/b", headers=wrong)[:2] == ("1001", "params is invalid")
    assert check(phone, "t.tb", headers=wrong)[:2] == ("1003", "auth failed")

    thumb = os.urandom(50_000)
    r = phone.post("/uploadthumnail", files={"file": ("dir/sub/t.tb", thumb)}).json()
    assert (r["errCode"], r["errMessage"], r["data"]) == ("0", "sucess", None)
    assert (user_dir(box) / "t.tb").read_bytes() == thumb
    r = phone.post("/uploadthumnail", files={"file": ("t.tb", b"other")}).json()
    assert (r["errCode"], r["errMessage"]) == ("1004", "file is existed")
    assert (user_dir(box) / "t.tb").read_bytes() == thumb
    assert check(phone, "t.tb") == ("0", "exist", None)
    assert check(bob, "t.tb") == ("0", "nonexistent", None)
    (user_dir(box) / "folder").mkdir()
    assert check(phone, "folder")[:2] == ("0", "exist")
    assert rows(box, "SELECT COUNT(*) FROM filebox WHERE ftype <> 'dir'") == [(0,)]


def test_create_dir(box):
    phone = Phone()
    r = phone.post("/createdir", data={"parent": "Root/Trips", "dirname": "2024", "secret": "0"}).json()
    assert r["errCode"] == "0" and isinstance(r["data"]["lastid"], int)
    assert rows(box, "SELECT source, avatar, owner, devid, sfver FROM filebox WHERE id = ?",
                (r["data"]["lastid"],)) == [("alice", "folder.png", "alice", "phone-1", "1.0")]
    again = phone.post("/createdir", data={"parent": "Root/Trips", "dirname": "2024", "secret": "0"}).json()
    assert (again["errCode"], again["errMessage"]) == ("1004", "dir is existed")
    r = phone.post("/createdir", data={"parent": "Root", "dirname": "X"}, headers=phone.headers(authkey="bad")).json()
    assert (r["errCode"], r["errMessage"]) == ("1001", "params is invalid")

    def make(i):
        return Phone().post("/createdir", data={"parent": "Root", "dirname": "Same", "secret": "1"}).json()["errCode"]

    with ThreadPoolExecutor(8) as pool:
        codes = sorted(pool.map(make, range(8)))
    assert codes == ["0"] + ["1004"] * 7
    assert rows(box, "SELECT COUNT(*) FROM filebox WHERE title = 'Same'") == [(1,)]
