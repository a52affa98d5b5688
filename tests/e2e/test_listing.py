"""The listings as a phone meets them: selection, order, trash, share space, levels, and the
whole-list reply, over a small index planted straight into the database."""
import json

from phone import Phone

ENTRIES = [  # title, source, ftype, parent, secret, delflag, livetime, creatime
    ("share-root", "share", "dir", "Root", 0, 0, -1, "2024-01-01 00:00:00"),
    ("a-top", "alice", "doc", "Root", 0, 0, -1, "2024-01-02 00:00:00"),
    ("Photos", "alice", "dir", "Root", 0, 0, -1, "2024-01-02 00:00:00"),
    ("a-secret", "alice", "picture", "Root/Photos", 2, 0, -1, "2024-01-02 00:00:00"),
    ("a-photos2", "alice", "picture", "Root/Photos2", 0, 0, -1, "2024-01-02 00:00:00"),
    ("a-trash-early", "alice", "doc", "Root", 0, 1, 100, "2024-01-02 00:00:00"),
    ("a-trash-late", "alice", "doc", "Root/Photos", 0, 1, 200, "2024-01-02 00:00:00"),
    ("a-purge", "alice", "doc", "Root", 0, 3, -1, "2024-01-02 00:00:00"),
    ("b-top", "bob", "doc", "Root", 0, 0, -1, "2024-01-02 00:00:00"),
    ("s-copy", "share", "doc", "Root/Share", 2, 0, -1, "2024-05-01 10:00:00"),
    ("s-purge", "share", "doc", "Root/Share", 0, 3, -1, "2024-05-02 12:00:00"),
]


def plant(box):
    with box.db() as db:
        db.execute("DELETE FROM filebox")
        for i, (title, source, ftype, parent, secret, delflag, livetime, creatime) in enumerate(ENTRIES, 1):
            db.execute("INSERT INTO filebox (id, title, source, owner, ftype, parent, secret, delflag, livetime, "
                       "creatime, fname, avatar) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                       (i, title, source, source, ftype, parent, secret, delflag, livetime, creatime,
                        "" if ftype == "dir" else "/some/where/k%d.mb" % i,
                        "folder.png" if ftype == "dir" else "/some/where/k%d.tb" % i))


def titles(r):
    body = r.json()
    assert body["errCode"] == "0", r.text
    return [row["title"] for row in body["data"]["files"]]


def test_each_listing_selects_and_orders(box):
    plant(box)
    alice = Phone("alice")
    cases = [
        ("/getnasfile", {"parent": "root", "secret": "0"},
         ["share-root", "a-top", "Photos", "a-photos2", "a-trash-early", "a-trash-late", "a-purge", "s-copy"]),
        ("/getnasfile", {"parent": "Root", "secret": "0"},
         ["share-root", "a-top", "Photos", "a-trash-early", "a-purge", "s-copy"]),
        ("/getnasfilev2", {"parent": "Root", "secret": "0"}, ["share-root", "a-top", "Photos", "a-trash-early"]),
        ("/getnasfilev2", {"parent": "Root/Photos", "secret": "1"}, ["a-trash-late"]),
        ("/getnasfilev2", {"parent": "Root/Photos", "secret": "2"}, ["a-secret", "a-trash-late"]),
        ("/getnasfilev2", {"parent": "Root/Share", "secret": "abc"}, ["s-copy"]),
        ("/getnasdirs", {"secret": "0"}, ["share-root", "Photos"]),
        ("/getnasfilesubdirs", {"parent": "Root/Photos", "secret": "0"}, ["a-photos2", "a-trash-late"]),
        ("/getnasfilesubdirs", {"parent": "Root/Share", "secret": "2"}, ["s-copy"]),
        ("/gettrashfile", {"secret": "0"}, ["a-trash-late", "a-trash-early"]),
        ("/checksharelast", {"lasttime": "0"}, ["s-copy", "s-purge"]),
        ("/checksharelast", {"lasttime": "2024-05-02"}, ["s-purge"]),
    ]
    for path, form, want in cases:
        r = alice.post(path, data=form)
        assert titles(r) == want, (path, form)
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    # Bob never sees alice's own entries.
    assert titles(Phone("bob").post("/getnasfile", data={"parent": "root", "secret": "9"})) == \
        ["share-root", "b-top", "s-copy"]

    # The whole reply, byte for byte: rows as text, creatime in RFC 3339, stored names cut.
    r = alice.post("/getnasfilev2", data={"parent": "Root/Share", "secret": "0"})
    assert r.text == ('{"data":{"files":[{"avatar":"k10.tb","creatime":"2024-05-01T10:00:00Z","delflag":"0",'
                      '"download":"0","fname":"k10.mb","ftype":"doc","id":"10","livetime":"-1","owner":"share",'
                      '"parent":"Root/Share","secret":"2","sharecount":"0","source":"share","title":"s-copy"}]},'
                      '"errCode":"0","errMessage":"sucess"}')


def test_refusals_and_empty_listings(box):
    plant(box)
    carol = Phone("carol")
    bad_header = carol.headers(**{"User-Agent": "x"})
    bad_login = carol.headers(authkey="nope")
    for path, form, action in [("/getnasfile", {"parent": "Root", "secret": "0"}, "GetNasFile"),
                               ("/getnasfilev2", {"parent": "Root", "secret": "0"}, "GetNasFileV2"),
                               ("/getnasdirs", {"secret": "0"}, "GetNasDirs"),
                               ("/getnasfilesubdirs", {"parent": "Root", "secret": "0"}, "GetNasDirs"),
                               ("/gettrashfile", {"secret": "0"}, "GetNasFileV2"),
                               ("/checksharelast", {"lasttime": "0"}, "ShareFilesCheck")]:
        with box.db() as db:
            db.execute("DELETE FROM logger")
        assert carol.post(path, data=form, headers=bad_header).json()["errCode"] == "1000"
        assert carol.post(path, data={k: "" for k in form}, headers=bad_login).json()["errCode"] == "1001"
        assert carol.post(path, data=form, headers=bad_login).json()["errCode"] == "1003"
        with box.db() as db:
            rows = db.execute("SELECT errcode, action, username FROM logger ORDER BY id").fetchall()
        assert rows == [("1000", action, ""), ("1001", action, ""), ("1003", action, "carol")], path

    r = carol.post("/gettrashfile", data={"secret": "0"})
    assert r.text == '{"data":null,"errCode":"1002","errMessage":"no file found"}'
    with box.db() as db:
        db.execute("DELETE FROM logger")
    r = carol.post("/checksharelast", data={"lasttime": "2099-01-01 00:00:00"})
    assert r.text == '{"data":null,"errCode":"1002","errMessage":"no file found"}'
    assert r.headers["X-User-Header"] == "carol:phone-1"
    with box.db() as db:
        assert db.execute("SELECT count(*) FROM logger").fetchone()[0] == 0
        names = {n for (n,) in db.execute("SELECT name FROM sqlite_master WHERE type='index'")}
    assert {"filebox_source_parent", "filebox_source_ftype", "filebox_source_delflag",
            "filebox_source_creatime"} <= names
