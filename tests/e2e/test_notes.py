"""Notes and account records: pushes over the long connection and the fetch by time over HTTPS."""
import json

from phone import Phone
from test_longconn import ask, connect, run

UNKNOWN = {"action": "response", "actionid": None, "content": 0, "status": 1}
LEFT_OUT = object()


def record(base, **extra):
    c = dict(base, **extra)
    return {k: v for k, v in c.items() if v is not LEFT_OUT}


def note(**extra):
    return record({"noteid": 3, "createtime": 10, "modifytime": 20, "secret": 0, "title": "T", "sfver": "1",
                   "content": "body"}, **extra)


def account(**extra):
    return record({"accountid": 8, "createtime": 40, "modifytime": 50, "secret": 1, "title": "bank",
                   "sfver": "1", "username": "me", "password": "c2VjcmV0", "url": "https://b", "bz": "r"}, **extra)


def rows(box, sql):
    with box.db() as con:
        return con.execute(sql).fetchall()


def test_note_sync_insert_update_owners_and_deletes(box):
    async def alice():
        async with connect() as ws:
            first = await ask(ws, {"action": "syncnote", "actionid": 1, "content": note()})
            tags = first["content"]["tags"]
            assert first == {"action": "sysncnote", "actionid": 1, "status": 2,
                             "content": {"noteid": 3, "tags": tags, "synctime": 20}}
            assert len(tags) == 13 and tags.isdigit()
            other = await ask(ws, {"action": "syncnote", "content": note(tags="")})
            assert other["content"]["tags"] != tags, "server-made tags never repeat"
            updated = await ask(ws, {"action": "syncnote",
                                     "content": note(tags=tags, title="T2", content=LEFT_OUT, modifytime=30.9)})
            assert updated["content"] == {"noteid": 3, "tags": tags, "synctime": 30}
            # Refused (nothing logged), then two whose write fails (logged, yet status 1).
            for bad in [note(modifytime=LEFT_OUT), note(secret="0"), note(tags=7), note(title=LEFT_OUT),
                        note(sfver=5)]:
                assert await ask(ws, {"action": "syncnote", "content": bad}) == UNKNOWN, bad
            assert await ask(ws, {"action": "delnote", "content": {"tags": "nothing"}}) == UNKNOWN
            return tags

    tags = run(alice())

    async def bob():
        async with connect(user="bob") as ws:
            assert (await ask(ws, {"action": "syncnote", "content": note(tags=tags)}))["status"] == 2
            assert await ask(ws, {"action": "delnote", "content": {"tags": tags}}) == \
                {"action": "response", "actionid": None, "content": 1, "status": 2}
    run(bob())

    notes = rows(box, "SELECT title, content, tags, owner, modifytime FROM notebook ORDER BY id")
    assert notes[0] == ("T2", "body", tags, "alice", 30), "a left-out field keeps its stored value"
    assert [n[3] for n in notes] == ["alice", "alice"], "bob's record of these tags went, alice's stayed"
    logs = rows(box, "SELECT errcode, errmsg, action, content FROM logger ORDER BY id")
    assert [log[:3] for log in logs] == \
        [("0", "sucess", "SyncNote")] * 3 + [("1002", "database erro", "SyncNote")] * 2 + \
        [("0", "sucess", "SyncNote"), ("0", "sucess", "DeleteNote")]
    assert json.loads(logs[0][3]) == {"action": "insert", "owner": "alice", "tags": tags}
    assert json.loads(logs[2][3])["action"] == "update"
    assert json.loads(logs[-1][3]) == {"owner": "bob", "tags": tags}


def test_account_sync_and_delete(box):
    async def go():
        async with connect() as ws:
            r = await ask(ws, {"action": "syncaccount", "content": account(tags="a1")})
            assert r == {"action": "sysncaccount", "actionid": None, "status": 2,
                         "content": {"accountid": 8, "tags": "a1", "synctime": 40}}
            await ask(ws, {"action": "syncaccount", "content": account(tags="a1", password=LEFT_OUT, url="u2")})
            await ask(ws, {"action": "syncaccount", "content": account(tags="a2", password=LEFT_OUT)})
            assert rows(box, "SELECT tags, password, url FROM accountbox ORDER BY id") == \
                [("a1", "c2VjcmV0", "u2"), ("a2", None, "https://b")]
            assert (await ask(ws, {"action": "delaccount", "content": {"tags": "a2"}}))["content"] == 1
            assert await ask(ws, {"action": "delaccount", "content": {"tags": 5}}) == UNKNOWN
    run(go())
    assert rows(box, "SELECT tags FROM accountbox") == [("a1",)]


def test_fetch_by_lasttime(box):
    with box.db() as con:
        con.execute("INSERT INTO notebook (title, tags, createtime, secret, owner, modifytime) VALUES "
                    "('old','t1',1,0,'alice',100),('new','t2',2,3,'alice',200),('bobs','t3',3,0,'bob',300),"
                    "('never','t4',4,0,'alice',NULL)")
        con.execute("INSERT INTO accountbox (title, password, owner, modifytime) VALUES ('acc','pw','alice',500)")
    phone = Phone()

    def fetch(path, lasttime, p=phone):
        return p.post(path, data={} if lasttime is None else {"lasttime": lasttime}).json()

    r = fetch("/getnotes", "150")
    assert (r["errCode"], r["errMessage"]) == ("0", "sucess")
    row = r["data"]["notes"][0]
    assert r["data"]["notes"] == [{"id": row["id"], "title": "new", "tags": "t2", "createtime": "2",
                                   "secret": "3", "owner": "alice", "modifytime": "200"}]
    assert sorted(n["title"] for n in fetch("/getnotes", "abc")["data"]["notes"]) == ["new", "old"]
    assert fetch("/getnotes", "200") == {"data": None, "errCode": "1002", "errMessage": "no notes found"}
    accounts = fetch("/getaccounts", "0")["data"]["accounts"]
    assert [(a["title"], a["password"]) for a in accounts] == [("acc", "pw")]
    assert fetch("/getaccounts", "500") == {"data": None, "errCode": "1002", "errMessage": "no accounts found"}
    assert fetch("/getnotes", None)["errCode"] == "1001"
    assert fetch("/getnotes", "")["errCode"] == "1001"
    stranger = Phone(user="mallory")
    r = stranger.post("/getnotes", data={"lasttime": "0"}, headers={**stranger.headers(), "authkey": "bad"})
    assert r.json()["errCode"] == "1003"
    assert rows(box, "SELECT errcode, action FROM logger ORDER BY id") == \
        [("1002", "GetNotes"), ("1002", "GetAccounts"), ("1001", "GetNotes"), ("1001", "GetNotes"),
         ("1003", "GetNotes")]
