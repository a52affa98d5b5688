"""Figures stay true whatever size a phone declares: two sizes whose sum passes the 64-bit
range stop at its bound, and every user's statistics and pong go on following the uploads."""
import json

from conftest import wait_until
from phone import Phone
from test_longconn import ask, connect, run

# A maintenance pass runs every 5 seconds; two passes and some slack.
TWO_PASSES = 30
INT64_MAX = 2**63 - 1


def upload(phone, fsize):
    info = {"title": "f", "parent": "Root", "ftype": "doc", "avatar": "doc.png", "fsize": fsize, "secret": 0}
    r = phone.post("/uploadfile", headers=phone.headers(fileinfo=json.dumps(info)), files={"file": ("f.bin", b"abc")})
    assert r.json()["errCode"] == "0", r.text


def filedata(phone):
    r = phone.post("/getuserdata").json()
    assert r["errCode"] == "0", r
    return {(row["username"], row["contenttype"]): (row["tnumber"], row["tsize"])
            for row in r["data"]["filedata"] or []}


def pong_figures(user):
    async def go():
        async with connect(user=user) as ws:
            return await ask(ws, {"action": "ping"})
    return run(go())["filedata"]


def test_impossible_sizes_freeze_no_figures(box):
    alice, bob = Phone("alice"), Phone("bob")
    upload(alice, 9.2e18)
    upload(alice, 9.2e18)
    upload(bob, 5)
    expected = {("alice", "doc"): ("2", str(INT64_MAX)), ("bob", "doc"): ("1", "5")}
    assert wait_until(lambda: filedata(bob) == expected, TWO_PASSES), filedata(bob)

    # Bob's pong: his own row as stored, alice's figures in "others", stopped at the bound.
    assert pong_figures("bob") == [
        {"contenttype": "doc", "tnumber": "1", "tsize": "5", "username": "bob"},
        {"contenttype": "share", "tnumber": 0, "tsize": 0, "username": "share"},
        {"contenttype": "others", "tnumber": 2, "tsize": INT64_MAX, "username": "others"},
    ]

    # The loop goes on following later uploads.
    upload(bob, 7)
    assert wait_until(lambda: filedata(bob)[("bob", "doc")] == ("2", "12"), TWO_PASSES), filedata(bob)
