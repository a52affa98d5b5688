"""The maintenance loop seen from outside: purge-pending entries leave with their files, the
statistics follow, and no stored name reaches a file it must not touch."""
import hashlib
import json
from pathlib import Path

from conftest import wait_until
from phone import Phone

# A pass runs every 5 seconds; two passes and some slack.
TWO_PASSES = 30


def user_dir(box, user):
    d = Path(box.bindir) / hashlib.md5(user.encode()).hexdigest()
    d.mkdir(exist_ok=True)
    return d


def plant(path, text="data"):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def insert(con, **cols):
    row = {"ftype": "doc", "title": "t", "fname": "", "fsize": 0, "avatar": "", "source": "alice",
           "owner": "alice", "delflag": 0, "parent": "Root", "livetime": -1, "secret": 0}
    row.update(cols)
    cur = con.execute(f"INSERT INTO filebox ({','.join(row)}) VALUES ({','.join('?' * len(row))})",
                      list(row.values()))
    return cur.lastrowid


def stats(box, user, ftype):
    with box.db() as con:
        row = con.execute("SELECT tnumber, tsize FROM userdata WHERE username=? AND contenttype=?",
                          (user, ftype)).fetchone()
    return tuple(row) if row else None


def rows(box, ids):
    with box.db() as con:
        marks = ",".join("?" * len(ids))
        return {r[0]: r[1] for r in con.execute(f"SELECT id, sharecount FROM filebox WHERE id IN ({marks})", ids)}


def test_purge_of_each_kind_of_entry(box, tmp_path):
    root = Path(box.bindir)
    alice = user_dir(box, "alice")
    share = root / "share"
    outside = plant(tmp_path / "outside.txt")
    beside = plant(root.parent / "beside-root.txt")

    with box.db() as con:
        video = insert(con, ftype="video", fsize=100, fname="v.mb", avatar="v.tb")
        shared = insert(con, ftype="picture", fname="s.mb", avatar="s.tb", sharecount=1)
    files = {"video": [plant(alice / "v.mb"), plant(alice / "v.tb")],
             "shared": [plant(alice / "s.mb"), plant(alice / "s.tb")]}
    assert wait_until(lambda: stats(box, "alice", "video") == (1, 100), TWO_PASSES)

    # (name, columns, files that go, files that stay)
    cases = [
        ("share copy", dict(ftype="picture", fname="s.mb", avatar="s.tb", source="share", sharecount=shared),
         [], files["shared"]),
        ("share directory", dict(source="share", fname=str(plant(share / "d.mb")), avatar=str(plant(share / "d.tb"))),
         [share / "d.mb", share / "d.tb"], []),
        ("share entry naming a user folder", dict(source="share", fname=str(plant(alice / "u.mb"))),
         [], [alice / "u.mb"]),
        ("outside the storage root", dict(fname=str(outside), avatar=str(root) + "/../beside-root.txt"),
         [], [outside, beside]),
        ("relative escape", dict(fname="../beside-root.txt", avatar="../../outside.txt"), [], [beside]),
        ("folder", dict(ftype="dir", avatar="folder.png"), [], []),
    ]
    with box.db() as con:
        ids = {name: insert(con, delflag=3, title=name, **cols) for name, cols, _, _ in cases}
        con.execute("UPDATE filebox SET delflag=3 WHERE id=?", (video,))

    gone = list(ids.values()) + [video]
    assert wait_until(lambda: not rows(box, gone), TWO_PASSES), rows(box, gone)
    assert wait_until(lambda: stats(box, "alice", "video") == (0, 0), TWO_PASSES)
    assert rows(box, [shared]) == {shared: 0}, "the copy's purge lowers its shared entry's count"
    for name, _, go, stay in cases:
        assert [p for p in go if p.exists()] == [], name
        assert [p for p in stay if not p.exists()] == [], name
    assert [p for p in files["video"] if p.exists()] == []
    assert alice.is_dir() and share.is_dir()


def test_getuserdata_follows_uploads(box):
    phones = {"alice": Phone("alice"), "bob": Phone("bob")}
    uploads = [("alice", "doc", b"12345"), ("alice", "doc", b"678"), ("bob", "video", b"x" * 10)]
    for user, ftype, body in uploads:
        info = {"title": "f", "parent": "Root", "ftype": ftype, "avatar": "doc.png", "fsize": len(body),
                "secret": 0}
        p = phones[user]
        r = p.post("/uploadfile", headers=p.headers(fileinfo=json.dumps(info)), files={"file": ("f.bin", body)})
        assert r.json()["errCode"] == "0", r.text

    def filedata():
        data = phones["alice"].post("/getuserdata").json()["data"]
        assert data["totaldisk"] == 0 and data["usedisk"] == 0
        return {(row["username"], row["contenttype"]): (row["tnumber"], row["tsize"])
                for row in data["filedata"] or []}

    assert wait_until(lambda: filedata() == {("alice", "doc"): ("2", "8"), ("bob", "video"): ("1", "10")},
                      TWO_PASSES), filedata()


def test_loop_survives_a_locked_database(box):
    with box.db() as con:
        insert(con, ftype="doc", fsize=4, title="live")
    assert wait_until(lambda: stats(box, "alice", "doc") == (1, 4), TWO_PASSES)

    blocker = box.db()
    blocker.isolation_level = None
    blocker.execute("BEGIN EXCLUSIVE")
    blocker.execute("UPDATE filebox SET delflag=3 WHERE title='live'")
    # Held past a whole write time-out of the program, so that its writes fail meanwhile.
    assert wait_until(lambda: "maintenance statistics failed" in box.log_text(), TWO_PASSES)
    blocker.execute("COMMIT")
    blocker.close()

    assert wait_until(lambda: stats(box, "alice", "doc") == (0, 0), TWO_PASSES)
    with box.db() as con:
        assert con.execute("SELECT count(*) FROM filebox WHERE title='live'").fetchone()[0] == 0
