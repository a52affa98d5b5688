"""File-index commands and sharing as a phone drives them: over the long connection and the two
sharing routes, with the operation-log rows, the trash cycle through the maintenance loop, the
sync-app queue, and stored names that must never reach files outside the storage root."""
import asyncio
import hashlib
import json
import threading
import time
from pathlib import Path

from conftest import wait_until
from phone import Phone
from test_longconn import ask, connect, run

UNKNOWN = {"action": "response", "actionid": None, "content": 0, "status": 1}
TRASH_SECONDS = 2592000


def insert(con, **cols):
    row = {"ftype": "doc", "title": "t", "fname": "", "fsize": 1, "fkey": "k", "fiv": "v", "avatar": "img.png",
           "extname": ".x", "sfver": "1", "source": "alice", "owner": "alice", "delflag": 0, "parent": "Root",
           "livetime": -1, "secret": 0, "sharecount": 0}
    row.update(cols)
    return con.execute(f"INSERT INTO filebox ({','.join(row)}) VALUES ({','.join('?' * len(row))})",
                       list(row.values())).lastrowid


def entry(box, id_):
    con = box.db()
    con.row_factory = lambda cur, r: {d[0]: v for d, v in zip(cur.description, r)}
    with con:
        return con.execute("SELECT * FROM filebox WHERE id = ?", (id_,)).fetchone()


def last_log(box):
    with box.db() as con:
        return con.execute("SELECT errcode, errmsg, action, content FROM logger ORDER BY id DESC LIMIT 1").fetchone()


def log_count(box):
    with box.db() as con:
        return con.execute("SELECT count(*) FROM logger").fetchone()[0]


def user_dir(box, user="alice"):
    d = Path(box.bindir) / hashlib.md5(user.encode()).hexdigest()
    d.mkdir(exist_ok=True)
    return d


def plant(path):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("data")
    return path


def command(word, content, actionid=None, **kw):
    async def go():
        async with connect(**kw) as ws:
            return await ask(ws, {"action": word, "actionid": actionid, "content": content})
    return run(go())


def test_each_command_with_its_log_row_and_reply(box):
    with box.db() as con:
        theirs = insert(con, source="bob", owner="bob")
    now = time.time()
    # word, extra content, log action, success message, failure message, columns after
    table = [
        ("synced", {}, "DownloadSynced", "1 file synced changed", "set synced failed", {"synced": 1}),
        ("setsecret", {"secret": 5.7}, "SetSecret", "1 file secret mode changed",
         "change this file secret mode failed", {"secret": 5}),
        ("changetitle", {"title": "renamed"}, "ChangeTitle", "1 file title changed",
         "change this file title failed", {"title": "renamed"}),
        ("movefile", {"parent": "Root/Elsewhere"}, "MoveFile", "1 file moved", "Move this file failed",
         {"parent": "Root/Elsewhere"}),
        ("trashfile", {}, "TrashFile", "1 file moved to trash", "Move this file to trash failed", {"delflag": 1}),
        ("recoverfile", {}, "RecoverFile", "1 file recovered", "Recover this file to trash failed",
         {"delflag": 0, "livetime": -1}),
        ("deletefilev2", {}, "DeleteFileV2", "1 file deleted", None, {"delflag": 3}),
        ("deletefile", {}, "DeleteFile", "1 file deleted", "This file not found", None),
    ]
    for word, extra, action, success, failure, after in table:
        with box.db() as con:
            mine = insert(con, delflag=2)
        content = {"fileid": mine + 0.9, **extra}
        assert command(word, content, actionid=word) == \
            {"action": "response", "actionid": word, "content": 1, "status": 2}, word
        assert last_log(box) == ("0", success, action, json.dumps(content, separators=(",", ":"),
                                                                     sort_keys=True)), word
        row = entry(box, mine)
        if after is None:
            assert row is None
        else:
            assert {k: row[k] for k in after} == after, word
        # Another user's entry is like a missing one.
        before = entry(box, theirs)
        assert command(word, {"fileid": theirs, **extra}) == {**UNKNOWN, "content": 0}, word
        code, message, logged_action, _ = last_log(box)
        assert (code, message) == (("0", "0 file deleted") if failure is None else ("1002", failure)), word
        assert entry(box, theirs) == before
    # The trash expiry is thirty days ahead.
    with box.db() as con:
        mine = insert(con)
    command("trashfilev3", {"fileid": mine})
    assert abs(entry(box, mine)["livetime"] - (now + TRASH_SECONDS)) < 60
    # The three word-and-id replies, success and failure alike.
    for word in ["trashfilev3", "recoverfilev2", "deletefilev3"]:
        assert command(word, {"fileid": mine}) == \
            {"action": "response", "actionid": None, "content": f"{word},{mine}", "status": 2}
        assert command(word, {"fileid": -7.5})["content"] == f"{word},-7"


def test_malformed_commands_change_nothing_and_log_nothing(box):
    with box.db() as con:
        mine = insert(con)
    before, logs = entry(box, mine), log_count(box)
    for word, content in [("changetitle", {"fileid": mine, "title": 3}), ("movefile", {"fileid": mine}),
                          ("setsecret", {"fileid": mine, "secret": "2"}), ("trashfile", {"fileid": str(mine)}),
                          ("deletedir2", {"parent": "Root"}), ("deletefile", [mine]),
                          ("sharefile", {"fileid": mine, "parent": "Root/Docs"}),
                          ("sharefile", {"fileid": mine, "parent": 1, "livetime": 1})]:
        assert command(word, content) == UNKNOWN, (word, content)
    assert entry(box, mine) == before and log_count(box) == logs


def test_deletedir2_removes_the_callers_folder_entries_only(box):
    with box.db() as con:
        ids = [insert(con, ftype="dir", title="B", parent="Root/A", source=s) for s in ("alice", "alice", "bob")]
        inside = insert(con, parent="Root/A/B")
    assert command("deletedir2", {"parent": "Root/A", "title": "B"})["content"] == 2
    assert last_log(box)[:3] == ("0", "2 dir deleted", "DeleteDir2")
    assert [entry(box, i) is None for i in ids] == [True, True, False] and entry(box, inside)
    assert command("deletedir2", {"parent": "Root/A", "title": "B"})["status"] == 1
    assert last_log(box)[:2] == ("1002", "delete this dir failed")


def test_trash_recover_and_purge_cycle_with_the_maintenance_loop(box):
    alice = user_dir(box)
    data, thumb = plant(alice / "c.mb"), plant(alice / "c.tb")
    with box.db() as con:
        mine = insert(con, fname="c.mb", avatar="c.tb")

    async def go():
        async with connect() as ws:
            for word in ["trashfile", "recoverfile", "trashfilev2", "recoverfilev2", "deletefilev3"]:
                assert (await ask(ws, {"action": word, "content": {"fileid": mine}}))["status"] == 2, word
    run(go())
    assert entry(box, mine)["delflag"] == 3
    assert wait_until(lambda: entry(box, mine) is None, timeout=30)
    assert not data.exists() and not thumb.exists()


def test_deletefile_removes_own_files_and_never_leaves_the_storage_root(box, tmp_path):
    alice = user_dir(box)
    own = [plant(alice / "o.mb"), plant(alice / "o.tb")]
    outside = plant(tmp_path / "outside.txt")
    beside = plant(Path(box.bindir).parent / "beside.txt")
    bobs = plant(user_dir(box, "bob") / "b.mb")
    with box.db() as con:
        mine = insert(con, fname="o.mb", avatar="o.tb")
        shared = insert(con, fname="s.mb", sharecount=1)
        copy = insert(con, source="share", fname="s.mb", sharecount=shared)
        planted = [insert(con, fname="../../beside.txt", avatar=str(outside)),
                   insert(con, fname=str(bobs), avatar="../" + hashlib.md5(b"bob").hexdigest() + "/b.mb"),
                   insert(con, source="share", fname="../beside.txt", avatar=str(beside))]
    plant(alice / "s.mb")
    assert command("deletefile", {"fileid": mine})["status"] == 2
    assert not any(p.exists() for p in own)
    assert command("deletefile", {"fileid": copy})["status"] == 2
    assert entry(box, shared)["sharecount"] == 0 and (alice / "s.mb").exists()
    for id_ in planted:
        assert command("deletefile", {"fileid": id_})["status"] == 2
        assert entry(box, id_) is None
    assert outside.exists() and beside.exists() and bobs.exists()


def test_trashfilev2_removes_share_copies_and_queues_for_sync_apps(box):
    async def record(devid, app):
        async with connect(devid=devid, app=app) as ws:
            await ask(ws, {"action": "ping"})
    run(record("sync-1", "quenvast"))
    run(record("other", "orvapp"))
    with box.db() as con:
        f = insert(con, synced=1, sharecount=2)
        copies = [insert(con, source="share", sharecount=f) for _ in range(2)]
        d = insert(con, ftype="dir", title="B", parent="Root/A", synced=1)
        unsynced = insert(con)

    async def go():
        async with connect(devid="other") as ws:
            for id_ in (f, d, unsynced):
                assert (await ask(ws, {"action": "trashfilev2", "content": {"fileid": id_}}))["status"] == 2
        assert last_log(box)[:3] == ("0", "1 file moved to trash and 0 share file deleted", "TrashFileV2")
        async with connect(devid="sync-1", app="quenvast") as ws:
            handed = []
            for _ in range(3):
                pong = await ask(ws, {"action": "ping"})
                if "cmd" in pong:
                    cmd = json.loads(pong["cmd"])
                    handed.append({k: v for k, v in cmd.items() if k != "cmdid"})
            # Commands queued within one second come in no fixed order.
            assert sorted(handed, key=lambda c: c["action"]) == [{"action": "deletsyncdir", "path": "Root/A/B"},
                                                                  {"action": "deletsyncfile", "nasid": f}]
        async with connect(devid="other") as ws:
            assert "cmd" not in await ask(ws, {"action": "ping"})
    run(go())
    assert all(entry(box, c) is None for c in copies)
    assert entry(box, f)["sharecount"] == 0 and entry(box, f)["delflag"] == 1


def share(phone, parent, fileid, livetime="7"):
    return phone.post("/fileshare", data={"parent": parent, "fileid": str(fileid), "livetime": livetime}).json()


def test_fileshare_chain_restores_trash_inherits_authusers_and_counts(box):
    with box.db() as con:
        insert(con, ftype="dir", title="Team", parent="Root/Share", source="share", authusers="u1,u2")
        photos = insert(con, ftype="dir", title="Photos", parent="Root/Share/Team", source="share", delflag=1,
                        livetime=5)
        doc = insert(con, fname="d.mb", avatar="d.tb")
        bobs = insert(con, source="bob", owner="bob")
    phone = Phone()
    for parent, fileid, code, message in [("Root/Share/Team", bobs, "1006", "not find the file"),
                                          ("Root/Share", doc, "1005", "share path is error"),
                                          ("Root/Share/Nobody", doc, "1007", "not find path authusers")]:
        r = share(phone, parent, fileid)
        assert (r["errCode"], r["errMessage"], r["data"]) == (code, message, None)
        assert last_log(box)[1:3] == (message, "FileShare")
    r = phone.post("/fileshare", data={"parent": "Root/Share/Team", "fileid": str(doc)}).json()
    assert r["errCode"] == "1001"

    now = time.time()
    r = share(phone, "Root/Share/Team/Photos/2024", doc)
    assert (r["errCode"], r["errMessage"]) == ("0", "sucess")
    assert r["data"] == {"lastid": r["data"]["lastid"], "fname": "d.mb", "avatar": "d.tb"}
    restored = entry(box, photos)
    assert restored["delflag"] == 0 and abs(restored["livetime"] - (now + 7 * 86400)) < 60
    with box.db() as con:
        made = con.execute("SELECT authusers, owner, source FROM filebox WHERE title='2024' AND "
                           "parent='Root/Share/Team/Photos'").fetchall()
    assert made == [("u1,u2", "alice", "share")]
    copy = entry(box, r["data"]["lastid"])
    assert (copy["parent"], copy["sharecount"], copy["owner"], copy["source"]) == \
        ("Root/Share/Team/Photos/2024", doc, "alice", "share")
    for days, expected in [("0", 0), ("-1", -1), ("abc", 0)]:
        assert entry(box, share(phone, "Root/Share/Team", doc, days)["data"]["lastid"])["livetime"] == expected
    assert entry(box, doc)["sharecount"] == 4


def test_concurrent_shares_of_one_entry_count_exactly(box):
    with box.db() as con:
        insert(con, ftype="dir", title="Team", parent="Root/Share", source="share")
        doc = insert(con)
    results = []

    def one():
        results.append(share(Phone(), "Root/Share/Team/New", doc)["errCode"])
    threads = [threading.Thread(target=one) for _ in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ["0"] * 12
    assert entry(box, doc)["sharecount"] == 12
    with box.db() as con:
        assert con.execute("SELECT count(*) FROM filebox WHERE title='New'").fetchone() == (1,)


def test_sharefile_over_the_long_connection(box):
    with box.db() as con:
        insert(con, ftype="dir", title="Team", parent="Root/Share", source="share", authusers="grp")
        doc = insert(con)
        trips = insert(con, ftype="dir", title="Trips", parent="Root")
        insert(con, ftype="dir", title="Docs", parent="Root/Share/Team", source="share")
        docs = insert(con, ftype="dir", title="Docs", parent="Root")
    r = command("sharefile", {"fileid": doc, "parent": "Root/Docs", "livetime": 0})
    assert r["status"] == 2 and entry(box, r["content"])["parent"] == "Root/Docs"
    assert last_log(box)[:3] == ("0", f"id={r['content']} file create", "ShareFile")
    assert entry(box, doc)["sharecount"] == 1

    r = command("sharefile", {"fileid": trips, "parent": "Root/Share/Team", "livetime": -1})
    made = entry(box, r["content"])
    assert (made["sharecount"], made["authusers"], made["avatar"]) == (0, "grp", "sharefolder.png")
    assert entry(box, trips)["sharecount"] == 0
    for content, code, message in [
            ({"fileid": docs, "parent": "Root/Share/Team", "livetime": 1}, "1006", "dstpath is exist"),
            ({"fileid": trips, "parent": "Root/Share", "livetime": 1}, "1005", "share path is error"),
            ({"fileid": 99999, "parent": "Root/Share/Team", "livetime": 1}, "1004", "not find the file")]:
        assert command("sharefile", content) == UNKNOWN
        assert last_log(box)[:2] == (code, message)


def test_updateauthusers_by_id_and_prepath(box):
    with box.db() as con:
        team = insert(con, ftype="dir", title="Team", parent="Root/Share", source="share")
        sub = insert(con, ftype="dir", title="X", parent="Root/Share/Team", source="share")
        work = insert(con, ftype="dir", title="Y", parent="Root/Share/Teamwork", source="share")
        other = insert(con, ftype="dir", title="Z", parent="Root/Share/Other", source="share")
    phone = Phone()
    r = phone.post("/updateauthusers", data={"fileid": str(team), "authusers": "", "prepath": "Root/Share/Team"})
    assert r.json() == {"data": None, "errCode": "0", "errMessage": "sucess"}
    assert [entry(box, i)["authusers"] for i in (team, sub, work, other)] == ["none", "none", "none", None]
    assert phone.post("/updateauthusers", data={"fileid": "99999", "authusers": "a"}).json()["errCode"] == "0"
    assert phone.post("/updateauthusers", data={"authusers": "a"}).json()["errCode"] == "1001"
    bad = Phone()
    bad.user = "mallory"
    r = bad.post("/updateauthusers", data={"fileid": str(team)}, headers={**bad.headers(), "authkey": "x"})
    assert r.json()["errCode"] == "1003"


def test_removing_copies_never_takes_a_count_below_zero(box):
    # A user named "share" uploads rows whose "sharecount" links them to any entry, and a share
    # folder that was shared holds a count where a copy holds its link.
    with box.db() as con:
        target = insert(con, fname="t.mb")
        root = con.execute("SELECT id FROM filebox WHERE ftype = 'dir' AND title = 'Share' AND parent = 'Root'"
                           ).fetchone()[0]
        shared_folder = insert(con, source="share", owner="share", ftype="dir", title="F",
                               parent="Root/Share/grp", sharecount=root)
    share = Phone("share")

    def copy_of(id_):
        info = {"title": "c", "parent": "Root/Share", "ftype": "doc", "avatar": "doc.png", "fsize": 1,
                "secret": 0, "sharecount": str(id_)}
        r = share.post("/uploadfile", headers=share.headers(fileinfo=json.dumps(info)), files={"file": ("c", b"c")})
        assert r.json()["errCode"] == "0", r.text
        with box.db() as con:
            return con.execute("SELECT max(id) FROM filebox WHERE source = 'share'").fetchone()[0]

    # (the row removed, the command that removes it)
    cases = [(copy_of(target), "deletefile"), (copy_of(target), "deletefile"), (copy_of(target), "deletefilev2"),
             (shared_folder, "deletefile")]
    for row, word in cases:
        assert command(word, {"fileid": row}, user="share")["status"] == 2, (row, word)
    assert wait_until(lambda: all(entry(box, row) is None for row, _ in cases), timeout=30)
    assert (entry(box, target)["sharecount"], entry(box, root)["sharecount"]) == (0, 0)

    # A count above zero still goes down by one per copy removed.
    with box.db() as con:
        con.execute("UPDATE filebox SET sharecount = 1 WHERE id = ?", (target,))
    assert command("deletefile", {"fileid": copy_of(target)}, user="share")["status"] == 2
    assert entry(box, target)["sharecount"] == 0
