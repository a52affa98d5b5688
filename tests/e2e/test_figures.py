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


def test_a_negative_size_counts_as_zero_in_every_sum(make_instance, cloud, pki):
    # The report job refreshes the used storage of "/getuserdata" from the statistics.
    from test_report import report_env
    box = make_instance(env_extra=report_env(cloud, pki)).start()
    try:
        alice, mallory, bob = Phone("alice"), Phone("mallory"), Phone("bob")
        upload(alice, 5_000_000_000)
        upload(mallory, -5_000_000_000)
        expected = {("alice", "doc"): ("1", "5000000000"), ("mallory", "doc"): ("1", "0")}
        assert wait_until(lambda: filedata(bob) == expected, TWO_PASSES), filedata(bob)
        assert wait_until(lambda: bob.post("/getuserdata").json()["data"]["usedisk"] == 5_000_000_000, 10)
        assert pong_figures("bob")[-1] == {"contenttype": "others", "tnumber": 2, "tsize": 5_000_000_000,
                                           "username": "others"}
        with box.db() as con:
            assert con.execute("SELECT fsize FROM filebox WHERE source = 'mallory' AND ftype = 'doc'").fetchall() \
                == [(-5_000_000_000,)], "the entry keeps what the phone sent"
            bad = con.execute("SELECT id FROM filebox WHERE source = 'mallory' AND ftype = 'doc'").fetchone()[0]
            con.execute("UPDATE filebox SET delflag = 3 WHERE id = ?", (bad,))
        # Its purge takes nothing off (nor adds anything to) the figures.
        assert wait_until(lambda: not box.db().execute("SELECT id FROM filebox WHERE id = ?", (bad,)).fetchall(),
                          TWO_PASSES)
        assert filedata(bob)[("mallory", "doc")] == ("0", "0")
    finally:
        box.stop()
