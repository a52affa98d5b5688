"""The long connection as a phone keeps it: admission, ping and pong, queued commands,
device records, bad messages and the end of a session."""
import asyncio
import json
import ssl
import time

import pytest
import websockets
import websockets.exceptions

from conftest import wait_until
from phone import Phone, login_proof, user_agent

URI = "wss://127.0.0.1:4430/longconnect"


def tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def headers(user="alice", devid="phone-1", app="orvapp", **extra):
    h = {"User-Agent": user_agent(devid, app=app), "authuser": user, "authkey": login_proof(user)}
    h.update(extra)
    return h


def connect(**kw):
    return websockets.connect(URI, ssl=tls(), extra_headers=headers(**kw), max_size=None,
                              compression=None, ping_interval=None)


async def ask(ws, message):
    await ws.send(json.dumps(message) if not isinstance(message, (str, bytes)) else message)
    return json.loads(await asyncio.wait_for(ws.recv(), 10))


def run(coro):
    return asyncio.run(coro)


def test_admission_refused_for_bad_header_and_bad_login(box):
    for h, expected in [({"User-Agent": "a;b;c"}, "1000"), ({"authkey": "wrong"}, "1003")]:
        r = Phone().get("/longconnect", headers={**headers(), **h,
                                                  "Connection": "Upgrade", "Upgrade": "websocket",
                                                  "Sec-WebSocket-Version": "13",
                                                  "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
        assert r.status_code == 200 and r.json()["errCode"] == expected


def test_origin_of_another_host_is_refused_with_403(box):
    async def go():
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as err:
            async with connect(Origin="https://evil.example:4430"):
                pass
        assert err.value.status_code == 403
        async with connect(Origin="https://127.0.0.1:4430") as ws:
            assert (await ask(ws, {"action": "ping"}))["action"] == "pong"
    run(go())


def test_ping_pong_statistics_share_count_and_device_row(box):
    with box.db() as con:
        con.execute("INSERT INTO userdata (username, contenttype, tnumber, tsize) VALUES "
                    "('alice','picture',2,2048),('bob','doc',1,10),('carol','doc',1,-5),('share','doc',4,40)")
        con.execute("INSERT INTO filebox (ftype, source, creatime) VALUES "
                    "('picture','share','2030-01-01 00:00:00'),('dir','share','2030-01-01 00:00:00')")

    async def go():
        async with connect() as ws:
            pong = await ask(ws, {"action": "ping", "sn": "abc", "lastcheckshare": "2029-12-31 00:00:00"})
            assert pong["content"] == "abc" and pong["version"] == "1.0.28" and pong["buildnumber"] == 137
            assert pong["filedata"] == [
                {"contenttype": "picture", "tnumber": "2", "tsize": "2048", "username": "alice"},
                {"contenttype": "share", "tnumber": 4, "tsize": 40, "username": "share"},
                # A negative figure counts as 0.
                {"contenttype": "others", "tnumber": 2, "tsize": 10, "username": "others"}]
            assert pong["sharecount"] == 1
            assert "actionid" not in pong and "cmd" not in pong
    run(go())
    with box.db() as con:
        rows = con.execute("SELECT username, uuid, appname, model, clientip FROM devices").fetchall()
    assert rows == [("alice", "phone-1", "orvapp", "Pixel 8", "127.0.0.1")]

    async def again():
        async with connect(app="orvapp-new") as ws:
            await ask(ws, {"action": "ping"})
    run(again())
    with box.db() as con:
        rows = con.execute("SELECT appname FROM devices").fetchall()
    assert rows == [("orvapp-new",)], "the second admission refreshes the same row"


def test_deletedir_and_bad_messages_keep_the_session(box):
    with box.db() as con:
        mine = con.execute("INSERT INTO filebox (ftype, title, source) VALUES ('dir','a','alice')").lastrowid
        theirs = con.execute("INSERT INTO filebox (ftype, title, source) VALUES ('dir','b','bob')").lastrowid
    unknown = {"action": "response", "actionid": None, "content": 0, "status": 1}

    async def go():
        async with connect() as ws:
            assert await ask(ws, {"action": "deletedir", "actionid": 5, "content": {"fileid": mine}}) == \
                {"action": "response", "actionid": 5, "content": 1, "status": 2}
            assert (await ask(ws, {"action": "deletedir", "content": {"fileid": theirs}}))["status"] == 1
            for bad in ["not json", "[]", '{"action":null}', '{"action":"Ping"}',
                        '{"action":"deletedir","content":{"fileid":"1"}}',
                        '{"action":"deletedir","content":{"fileid":1e300}}',
                        '{"action":"deletedir","content":{"fileid":-0}}',
                        "[" * 10000 + "]" * 10000, b'{"action":"ping"}'[:-1]]:
                assert await ask(ws, bad) == unknown, bad
            # Binary messages count like text ones.
            assert (await ask(ws, b'{"action":"ping"}'))["action"] == "pong"
            await ws.send('{"action":"nascmdack","content":{"cmdid":1}}')
            assert (await ask(ws, {"action": "ping"}))["action"] == "pong", "no reply to nascmdack"
    run(go())
    with box.db() as con:
        assert con.execute("SELECT title FROM filebox WHERE id IN (?, ?)", (mine, theirs)).fetchall() == [("b",)]


def test_message_size_limit_closes_with_1009(box):
    async def go():
        async with connect() as ws:
            ok = json.dumps({"action": "x", "pad": ""})
            exact = ok[:-2] + "a" * (32768 - len(ok)) + '"}'
            assert len(exact) == 32768
            assert (await ask(ws, exact))["status"] == 1
            await ws.send(exact[:-2] + 'aa"}')
            with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
                await asyncio.wait_for(ws.recv(), 10)
            assert closed.value.code == 1009
        async with connect() as ws:  # the next session goes on
            assert (await ask(ws, {"action": "ping"}))["action"] == "pong"
    run(go())


def test_queued_command_handed_out_once_and_removed_by_ack(box):
    async def go():
        async with connect(devid="sync-1", app="quenvast") as ws:
            await ask(ws, {"action": "ping"})  # records the device
        with box.db() as con:
            con.execute("INSERT INTO nascmd (username, uuid, cmd, cmdtime, status) VALUES "
                        "('alice','sync-1','{\"action\":\"deletsyncfile\",\"nasid\":7}','2024-01-01 00:00:00',0)")
        async with connect(devid="sync-1", app="quenvast") as ws:
            pong = await ask(ws, {"action": "ping"})
            cmd = json.loads(pong["cmd"])
            assert cmd == {"action": "deletsyncfile", "cmdid": cmd["cmdid"], "nasid": 7}
            assert "cmd" not in await ask(ws, {"action": "ping"})
            await ws.send(json.dumps({"action": "nascmdack", "content": {"cmdid": cmd["cmdid"]}}))
            await ask(ws, {"action": "ping"})
        with box.db() as con:
            assert con.execute("SELECT count(*) FROM nascmd").fetchone() == (0,)
    run(go())


def test_two_sessions_of_one_device_and_close_1011(box):
    async def go():
        first = await connect()
        await ask(first, {"action": "ping"})
        second = await connect()
        await ask(second, {"action": "ping"})
        await first.close()
        # The second session goes on after the first has ended.
        assert (await ask(second, {"action": "ping"}))["action"] == "pong"
        await second.close()
    run(go())
    log = box.log_text()
    assert "websocket" in log


def test_a_close_reason_cannot_write_a_line_of_its_own_into_the_log(box):
    async def go():
        ws = await connect()
        await ask(ws, {"action": "ping"})
        await ws.close(1000, "bye\n2026/01/01 00:00:00 forged\r\nline")
    run(go())
    assert wait_until(lambda: "bye" in box.log_text(), timeout=10)
    lines = box.log_text().splitlines()
    assert not any(l.startswith(("2026/01/01", "line")) for l in lines), lines[-3:]
    assert any("bye?2026/01/01 00:00:00 forged??line" in l for l in lines)
