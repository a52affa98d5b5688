"""One user's data stays theirs and every figure stays true, played from outside: another user
working on a share copy, sharing a share copy again, cloud replies that would spoil the device
identity, and offset downloads with offsets that are not numbers."""
import base64
import hashlib
import json
import os

import pytest

from conftest import wait_until
from fakes.certs import TestCA
from fakes.cloud import FakeCloud
from phone import Phone
from test_longconn import ask, connect, run
from test_upload import BOUNDARY, part, raw_post

# A maintenance pass runs every 5 seconds; two passes and some slack.
TWO_PASSES = 30
# The relay session registers again every few seconds while the device is unregistered.
REGISTER_WAIT = 30


def user_dir(box, user):
    d = box.bindir / hashlib.md5(user.encode()).hexdigest()
    d.mkdir(exist_ok=True)
    return d


def entry(box, id_):
    con = box.db()
    con.row_factory = lambda cur, r: {d[0]: v for d, v in zip(cur.description, r)}
    with con:
        return con.execute("SELECT * FROM filebox WHERE id = ?", (id_,)).fetchone()


def insert(box, **cols):
    row = {"ftype": "doc", "title": "t", "fname": "", "fsize": 1, "fkey": "k", "fiv": "v", "avatar": "img.png",
           "extname": ".x", "sfver": "1", "source": "alice", "owner": "alice", "delflag": 0, "parent": "Root",
           "livetime": -1, "secret": 0, "sharecount": 0}
    row.update(cols)
    with box.db() as con:
        return con.execute(f"INSERT INTO filebox ({','.join(row)}) VALUES ({','.join('?' * len(row))})",
                           list(row.values())).lastrowid


def upload(phone, data, title, extname=".pdf", parent="Root"):
    b64 = lambda text: base64.b64encode(text.encode()).decode()
    info = {"title": b64(title), "parent": b64(parent), "ftype": "doc",
            "avatar": "doc.png", "fsize": len(data), "secret": 0, "extname": extname, "fkey": "k",
            "fiv": "0123456789abcdef", "sfver": "1"}
    r = phone.post("/uploadfile", files={"file": ("f" + extname, data)},
                   headers=phone.headers(fileinfo=json.dumps(info))).json()
    assert r["errCode"] == "0", r
    return r


def row_of(box, where, args):
    with box.db() as con:
        return con.execute(f"SELECT id, fname FROM filebox WHERE {where}", args).fetchone()


def command(user, word, content):
    async def go():
        async with connect(user=user) as ws:
            return await ask(ws, {"action": word, "actionid": None, "content": content})
    return run(go())


def share(phone, parent, fileid):
    return phone.post("/fileshare", data={"parent": parent, "fileid": str(fileid), "livetime": "7"}).json()


@pytest.fixture
def shared(box):
    """Victor keeps a private "secret.pdf" in Root and shares another ".pdf" into Root/Share/Team."""
    insert(box, ftype="dir", title="Team", parent="Root/Share", source="share", owner="share", fname="")
    victor = Phone("victor")
    secret = os.urandom(5000)
    upload(victor, secret, "secret")
    upload(victor, b"brochure bytes", "brochure")
    secret_id, secret_fname = row_of(box, "source = 'victor' AND title = 'secret' AND extname = '.pdf'", ())
    brochure_id, _ = row_of(box, "source = 'victor' AND title = 'brochure'", ())
    r = share(victor, "Root/Share/Team", brochure_id)
    assert r["errCode"] == "0", r
    return box, secret, secret_id, secret_fname, brochure_id, r["data"]["lastid"]


def test_completing_a_share_copy_retires_nothing_of_its_owner(shared):
    box, secret, secret_id, secret_fname, _, copy_id = shared
    mallory = Phone("mallory")
    listed = mallory.post("/checksharelast", data={"lasttime": "0"}).json()
    assert copy_id in [int(f["id"]) for f in listed["data"]["files"]], listed

    # Mallory makes the copy look like Victor's secret and marks it synced.
    for word, extra in [("synced", {}), ("changetitle", {"title": "secret"}), ("movefile", {"parent": "Root"})]:
        r = command("mallory", word, {"fileid": copy_id, **extra})
        assert r["status"] == 2, (word, r)
    copy = entry(box, copy_id)
    assert (copy["title"], copy["extname"], copy["parent"], copy["owner"], copy["synced"]) == \
        ("secret", ".pdf", "Root", "victor", 1)

    # One data request of Mallory's own stored name against the copy's id.
    req = mallory.post("/uploadreqv2", data={"fileinfo": json.dumps(
        {"dstfname": "m.bin", "parent": "Root", "ftype": "doc", "avatar": "a", "secret": 0, "fsize": 1})}).json()
    assert req["errCode"] == "0", req
    done = raw_post("/uploadprocess", mallory.headers(
        fname="m.bin", fid=str(copy_id), **{"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}),
        part(b"x"))
    # The rest of the data request stays: the copy is made live.
    assert done["errCode"] == "0", done
    assert (entry(box, copy_id)["delflag"], entry(box, copy_id)["livetime"]) == (0, -1)

    assert entry(box, secret_id)["delflag"] == 0, "Victor's private entry is not retired"
    # A purge-pending entry of Mallory's own, made afterwards: once it is gone, a pass has run.
    marker = insert(box, source="mallory", owner="mallory", fname="marker.mb", delflag=3)
    (user_dir(box, "mallory") / "marker.mb").write_bytes(b"m")
    assert wait_until(lambda: entry(box, marker) is None, TWO_PASSES)
    assert entry(box, secret_id)["delflag"] == 0
    assert (user_dir(box, "victor") / secret_fname).read_bytes() == secret


def test_a_users_own_synced_upload_still_retires_the_older_version(box):
    alice = Phone("alice")
    upload(alice, b"old", "notes")
    old_id, _ = row_of(box, "title = 'notes'", ())
    # Another user's entry of the same title, extname, parent and owner is never touched.
    bobs = insert(box, source="bob", owner="alice", title="notes", extname=".pdf", fname="b.mb")
    req = alice.post("/uploadreqv2", data={"fileinfo": json.dumps(
        {"dstfname": "", "parent": "Root", "ftype": "doc", "avatar": "a", "secret": 0, "fsize": 3, "synced": 1,
         "title": "notes", "extname": ".pdf"})}).json()
    assert req["errCode"] == "0", req
    done = raw_post("/uploadprocess", alice.headers(
        fname=req["data"]["fname"], fid=str(req["data"]["fid"]),
        **{"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}), part(b"new"))
    assert done["errCode"] == "0", done
    assert entry(box, old_id)["delflag"] == 3
    assert entry(box, bobs)["delflag"] == 0


def test_a_share_copy_cannot_be_shared_again(shared):
    box, _, _, _, brochure_id, copy_id = shared
    insert(box, ftype="dir", title="Other", parent="Root/Share", source="share", owner="share", fname="")
    mallory = Phone("mallory")
    with box.db() as con:
        before = con.execute("SELECT count(*) FROM filebox").fetchone()[0]

    r = share(mallory, "Root/Share/Other", copy_id)
    assert (r["errCode"], r["errMessage"], r["data"]) == ("1006", "not find the file", None)
    assert command("mallory", "sharefile", {"fileid": copy_id, "parent": "Root/Share/Other", "livetime": 1}) == \
        {"action": "response", "actionid": None, "content": 0, "status": 1}
    with box.db() as con:
        assert con.execute("SELECT errcode, errmsg FROM logger WHERE action = 'ShareFile'").fetchall() == \
            [("1004", "not find the file")]
        assert con.execute("SELECT count(*) FROM filebox").fetchone()[0] == before
    assert entry(box, copy_id)["sharecount"] == brochure_id, "the copy's link is unchanged"
    assert entry(box, brochure_id)["sharecount"] == 1

    # Deleting the copy lowers the count of the entry it stands for, and only that one.
    assert command("mallory", "deletefile", {"fileid": copy_id})["status"] == 2
    assert entry(box, copy_id) is None
    assert entry(box, brochure_id)["sharecount"] == 0
    # The owner's own entry is still shared as before.
    assert share(Phone("victor"), "Root/Share/Other", brochure_id)["errCode"] == "0"
    assert entry(box, brochure_id)["sharecount"] == 1


# Tags that the cloud service must not be able to put into the identity file.
BAD_TAGS = [
    ("comma", "tag,extra"),
    ("cr", "tag\rx"),
    ("lf", "tag\nx"),
    ("nul", "tag\0x"),
    ("257-bytes", "t" * 257),
    ("258-bytes-of-129-characters", "é" * 129),
    ("20-MiB", "x" * (20 << 20)),
    ("empty", ""),
    ("list", ["tag"]),
    ("object", {"tag": "x"}),
    ("null", None),
]


@pytest.fixture
def pki(tmp_path):
    return TestCA(tmp_path / "pki")


@pytest.fixture
def cloud(pki):
    with FakeCloud(*pki.issue("cloud")) as fake:
        yield fake


def logged_in(phone):
    return phone.post("/getstatus").json()["errCode"] == "0"


def test_bad_device_tags_are_failed_registrations(make_instance, cloud, pki):
    box = make_instance(env_extra={"ORVANELKT_CENTER_SERVICE": cloud.url,
                                   "ORVANELKT_CA_FILE": str(pki.cert)})
    sn_ini = box.bindir / "sn.ini"
    phone = Phone()
    cloud.set_registerdev("success", BAD_TAGS[0][1])
    box.start()
    for name, tag in BAD_TAGS:
        cloud.set_registerdev("success", tag)
        seen = len(cloud.requests_for("registerdev"))
        # The request after this one shows that this registration has ended unregistered.
        cloud.wait_for("registerdev", seen + 2, REGISTER_WAIT)
        assert not sn_ini.exists(), name
        assert logged_in(phone), name
    assert "设备注册失败" in box.log_text()
    assert "设备注册成功" not in box.log_text()

    # A good tag still registers, and logins keep working, also after a restart.
    cloud.set_registerdev("success", "good-tag")
    assert wait_until(sn_ini.exists, REGISTER_WAIT)
    assert logged_in(phone)
    box.stop()
    box.start()
    assert logged_in(phone)
    assert "设备注册成功 good-tag" in box.log_text()


DATA = os.urandom(70_000)


@pytest.fixture
def stored(box):
    (user_dir(box, "alice") / "k.mb").write_bytes(DATA)
    return box, insert(box, fname="k.mb")


@pytest.mark.parametrize("offset", ["abc", "-", "1x", "+", "--1", " 5", "0x10", "99999999999999999999"])
def test_offset_that_is_no_number_sends_the_whole_file(stored, offset):
    box, fid = stored
    r = Phone().get("/fdownload", params={"fid": fid, "offset": offset})
    assert r.status_code == 200
    assert r.content == DATA
    assert (r.headers["Content-Length"], r.headers["Total-Length"]) == (str(len(DATA)), str(len(DATA)))


def test_offsets_inside_and_outside_the_file(stored):
    box, fid = stored
    size = len(DATA)
    phone = Phone()
    for offset in ("0", str(size - 1), str(size), "+3"):
        r = phone.get("/fdownload", params={"fid": fid, "offset": offset})
        assert r.status_code == 200, offset
        assert r.content == DATA[int(offset):], offset
        assert r.headers["Content-Length"] == str(size - int(offset)), offset
    for offset in (str(size + 1), "-1", "-9223372036854775808", "9223372036854775807"):
        r = phone.get("/fdownload", params={"fid": fid, "offset": offset})
        assert r.json() == {"data": None, "errCode": "1001", "errMessage": "params is invalid"}, offset
        assert r.headers["Content-Type"] == "application/octet-stream"
    # An empty offset is a missing parameter.
    r = phone.get("/fdownload", params={"fid": fid, "offset": ""})
    assert r.json()["errCode"] == "1001"
