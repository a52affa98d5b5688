"""The two account removals against one planted world: which rows and files go, which stay."""
import hashlib
from pathlib import Path

import pytest

from phone import Phone

USERS = ["alice", "bob", "o'neil?"]
OTHER_TABLES = {
    "accountbox": "INSERT INTO accountbox (title, owner) VALUES ('acc', ?)",
    "notebook": "INSERT INTO notebook (title, owner) VALUES ('note', ?)",
    "logger": "INSERT INTO logger (username, action) VALUES (?, 'x')",
    "sharedown": "INSERT INTO sharedown (fid, username) VALUES (1, ?)",
    "devices": "INSERT INTO devices (username, uuid) VALUES (?, 'dev')",
    "nascmd": "INSERT INTO nascmd (username, cmd) VALUES (?, 'c')",
    "flowtj": "INSERT INTO flowtj (username, action) VALUES (?, 'request')",
}


def user_dir(root, user):
    return Path(root) / hashlib.md5(user.encode()).hexdigest()


def put(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("x")
    return path


def insert(con, title, **cols):
    row = {"ftype": "doc", "title": title, "fname": "", "fsize": 1, "avatar": "", "delflag": 0,
           "parent": "Root", "livetime": -1, "secret": 0}
    row.update(cols)
    return con.execute(f"INSERT INTO filebox ({','.join(row)}) VALUES ({','.join('?' * len(row))})",
                       list(row.values())).lastrowid


def world(box, tmp_path):
    """Entries, files and rows of three users; gives the named files."""
    root = Path(box.bindir)
    files = {"outside": put(tmp_path / "outside.txt"), "share file": put(root / "share" / "s.mb")}
    with box.db() as con:
        for user in USERS:
            d = user_dir(root, user)
            files[f"{user} file"] = put(d / "f.mb")
            files[f"{user} thumb"] = put(d / "f.tb")
            files[f"{user} loose"] = put(d / "loose.bin")
            own = insert(con, f"{user} file", fname="f.mb", avatar="f.tb", source=user, owner=user, sharecount=1)
            insert(con, f"{user} folder", ftype="dir", avatar="folder.png", source=user, owner=user)
            insert(con, f"{user} copy", fname="f.mb", avatar="f.tb", source="share", owner=user, sharecount=own)
            insert(con, f"{user} escape", fname=str(files["outside"]), avatar=str(root) + "/../x", source=user,
                   owner=user)
            con.execute("INSERT INTO userdata (username, contenttype, tnumber, tsize) VALUES (?, 'doc', 1, 1)",
                        (user,))
            for sql in OTHER_TABLES.values():
                con.execute(sql, (user,))
        insert(con, "share file", fname=str(files["share file"]), source="share", owner="share")
    return files


def snapshot(box):
    with box.db() as con:
        titles = {r[0] for r in con.execute("SELECT title FROM filebox")}
        stat_users = {r[0] for r in con.execute("SELECT username FROM userdata")}
        counts = {t: con.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in OTHER_TABLES}
    return titles, stat_users, counts


def entries_of(*users):
    return {f"{u} {kind}" for u in users for kind in ("file", "folder", "copy", "escape")}


ALL_ENTRIES = entries_of(*USERS) | {"share file", "Share"}
EVERY = len(USERS)

# (route, delusername, entries left, users with statistics left, files gone, row counts left)
CASES = [
    ("/undevbind", "alice", ALL_ENTRIES - {"alice file", "alice folder", "alice escape"},
     {"bob", "o'neil?"}, {"alice file", "alice thumb"}, {}),
    ("/undevbind", "o'neil?", ALL_ENTRIES - {"o'neil? file", "o'neil? folder", "o'neil? escape"},
     {"alice", "bob"}, {"o'neil? file", "o'neil? thumb"}, {}),
    ("/undevbind", "all", {"Share"}, set(),
     {f"{u} {k}" for u in USERS for k in ("file", "thumb")} | {"share file"},
     {"accountbox": 0, "notebook": 0, "logger": 0, "sharedown": 0}),
    ("/deluser", "alice", ALL_ENTRIES - {"alice file", "alice folder", "alice escape"},
     {"bob", "o'neil?"}, {"alice file", "alice thumb", "alice loose"}, {}),
    ("/deluser", "all", ALL_ENTRIES, set(USERS), set(), {}),
    ("/deluser", "..", ALL_ENTRIES, set(USERS), set(), {}),
    ("/deluser", "a/../alice", ALL_ENTRIES, set(USERS), set(), {}),
]


@pytest.mark.parametrize("route,name,entries,stat_users,files_gone,counts", CASES,
                         ids=[f"{c[0]}:{c[1]}" for c in CASES])
def test_removal_scope(box, tmp_path, route, name, entries, stat_users, files_gone, counts):
    files = world(box, tmp_path)
    _, _, before = snapshot(box)
    r = Phone("carol").post(route, data={"delusername": name})
    assert r.json() == {"data": None, "errCode": "0", "errMessage": "sucess"}

    titles, users, after = snapshot(box)
    assert titles == entries
    assert users == stat_users
    expected_counts = dict(before)
    expected_counts["flowtj"] = after["flowtj"]  # the request itself is counted
    expected_counts.update(counts)
    assert after == expected_counts
    assert {k for k, p in files.items() if not p.exists()} == files_gone
    root = Path(box.bindir)
    assert (root / "share").is_dir()
    for user in USERS:
        assert user_dir(root, user).is_dir() == (not (route == "/deluser" and name == user))


def test_removal_refused_without_login_removes_nothing(box, tmp_path):
    files = world(box, tmp_path)
    before = snapshot(box)
    phone = Phone("carol")
    for route in ("/undevbind", "/deluser"):
        r = phone.post(route, data={"delusername": "all"}, headers=phone.headers(authkey="wrong"))
        assert r.json()["errCode"] == "1003"
    titles, users, counts = snapshot(box)
    assert (titles, users) == before[:2]
    assert all(p.exists() for p in files.values())
