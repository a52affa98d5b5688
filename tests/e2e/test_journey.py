"""A phone's day, end to end, the way a person meets the product.

A fresh data folder, the fake cloud service and one fake relay node: the program starts,
registers and connects to the node; a phone pairs by reading the SN from the QR image, reaches
the program only through relay tunnels, uploads a large video resumably across a broken
connection, shares it, a second user downloads the share copy by link, the video goes to the
trash and back, notes and accounts are synced, the report and the storage figures follow, and a
restart keeps it all. Every step checks what the phone gets and, under a virtual X server,
what the window shows.
"""
import asyncio
import base64
import hashlib
import json
import os
import ssl
import subprocess
import urllib.parse

import pytest
import websockets

from conftest import have_tools, wait_until
from fakes.cloud import FakeCloud
from fakes.relay import FakeNode, proxys_reply
from phone import device_token, login_proof, machine_id, rc4, user_agent
from test_relay import phone_over
from test_report import away_from_hour_end
from test_upload import BOUNDARY, part, sha
from test_window import DISPLAY_TOOLS, capture, device_sn, find_window, pixel, virtual_display

USERTAG = "fake-usertag-0001"
BOX_SPACE = 64 * 1024 * 1024          # the storage size the cloud service hands out
VIDEO = os.urandom(12 * 1024 * 1024 + 4321)
FIV = "a1b2c3d4e5f6a7b8"              # the phone's 16-character link proof of the video
ALICE, BOB = ("alice", "phone-alice"), ("bob", "phone-bob")

STARTED_GREEN = (34, 139, 34)
USED_BLUE = (30, 144, 255)
CHART_WIDTH = 510                     # the bars' full width in a 550-pixel window


# --- the world around the program ---------------------------------------------------------

@pytest.fixture
def cloud(pki):
    with FakeCloud(*pki.issue("cloud")) as fake:
        fake.set_reply("uploadvelmstatus", {"errcode": "0", "errmsg": "sucess", "boxspace": BOX_SPACE})
        yield fake


@pytest.fixture
def node(pki, cloud):
    fake = FakeNode(*pki.issue("node")).start()
    cloud.set_reply("getproxy", proxys_reply([fake.entry()]))
    yield fake
    fake.stop()


@pytest.fixture
def screen():
    """A virtual X server's display, or None when the tools are missing (the window is then
    checked through the daily log only; under CI the tools must be there)."""
    if not have_tools(*DISPLAY_TOOLS):
        yield None
        return
    with virtual_display() as name:
        yield name


class Window:
    """The main window as screenshots show it."""

    def __init__(self, display):
        self.display = display
        assert wait_until(lambda: find_window(display, "Orvanelkt") is not None), "no main window"
        self.id = find_window(display, "Orvanelkt")[0]

    def rows(self):
        return capture(self.display, self.id)[2]

    @staticmethod
    def count(rows, colour, top=0, bottom=None):
        return sum(1 for y in range(top, bottom or len(rows)) for x in range(len(rows[y]) // 3)
                   if pixel(rows, x, y) == colour)

    def status_is(self, colour):
        """The status line (the top of the window) is drawn in that colour, within a refresh."""
        return wait_until(lambda: self.count(self.rows(), colour, 0, 60) > 20, timeout=10, step=0.3)

    def used_bar(self):
        """Width of the storage chart's used bar: its widest row of blue pixels."""
        rows = self.rows()
        return max(sum(1 for x in range(len(r) // 3) if pixel(rows, x, y) == USED_BLUE)
                   for y, r in enumerate(rows))

    def terminal_row(self, before, after):
        """The one new line between two screenshots, below the status: its text clusters."""
        changed = [(x, y) for y in range(60, len(after)) for x in range(len(after[y]) // 3)
                   if pixel(before, x, y) != pixel(after, x, y)]
        if not changed:
            return None
        ys = [y for _, y in changed]
        assert max(ys) - min(ys) < 30, "more than one line of the window changed"
        xs = sorted({x for x, _ in changed})
        clusters = [[xs[0], xs[0]]]
        for x in xs[1:]:
            if x - clusters[-1][1] > 25:
                clusters.append([x, x])
            clusters[-1][1] = x
        return clusters


# --- the phone's side ---------------------------------------------------------------------

def tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Relay:
    """The node's side of the tunnels: each tunnel() asks the program for one more."""

    def __init__(self, node):
        self.node = node
        self.port, self.accepted = node.tunnel_port()

    def tunnel(self):
        self.node.send({"action": "createtunnel", "content": f"phone:{self.port}"})
        return self.accepted.get(timeout=15)


class TunnelPhone:
    """A phone app away from home: HTTPS to the program over a relay tunnel, kept between
    requests like a phone's connection pool keeps it."""

    def __init__(self, relay, user, devid):
        self.relay, self.user, self.devid = relay, user, devid
        self.conn = None

    def headers(self, **extra):
        h = {"User-Agent": user_agent(self.devid), "authuser": self.user,
             "authkey": login_proof(self.user, device_token())}
        h.update(extra)
        return h

    def connection(self):
        if self.conn is None:
            self.conn = phone_over(self.relay.tunnel())
        return self.conn

    def drop(self):
        """The phone loses its connection (a tunnel, a radio hand-over)."""
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def request(self, method, path, body=b"", headers=None):
        conn = self.connection()
        conn.request(method, path, body=body, headers=headers or self.headers())
        r = conn.getresponse()
        self.last_headers = dict(r.getheaders())
        return r.status, r.read()

    def post(self, path, form=None):
        body = urllib.parse.urlencode(form or {}).encode()
        status, data = self.request("POST", path, body, self.headers(
            **{"Content-Type": "application/x-www-form-urlencoded"}))
        assert status == 200, (path, status, data)
        return json.loads(data)

    def get(self, path):
        return self.request("GET", path)

    def upload(self, headers, body, sent=None, halfway=None):
        """A data request of the resumable upload. With `sent`, only that many bytes of the body
        go out before the connection drops; otherwise `halfway` runs with half of it sent."""
        conn = self.connection()
        conn.putrequest("POST", "/uploadprocess", skip_accept_encoding=True)
        for k, v in {**headers, "Content-Length": str(len(body))}.items():
            conn.putheader(k, v)
        conn.endheaders()
        if sent is not None:
            conn.send(body[:sent])
            return self.drop()
        conn.send(body[:len(body) // 2])
        if halfway:
            halfway()
        conn.send(body[len(body) // 2:])
        return json.loads(conn.getresponse().read())


def upload_headers(phone, name, fid):
    return phone.headers(fname=name, fid=str(fid),
                         **{"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})


def long_connection(relay, user, devid):
    """The phone's WebSocket, on a TLS connection wrapped around a fresh tunnel."""
    return websockets.connect(
        "wss://127.0.0.1:4430/longconnect", sock=relay.tunnel(), ssl=tls(), server_hostname="127.0.0.1",
        extra_headers={"User-Agent": user_agent(devid), "authuser": user,
                       "authkey": login_proof(user, device_token())},
        compression=None, ping_interval=None, max_size=None)


async def ask(ws, message):
    await ws.send(json.dumps(message))
    return json.loads(await asyncio.wait_for(ws.recv(), 10))


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


def share_link(entry_id, user, devid):
    q = urllib.parse.quote
    return "/file?u=%s&f=%s&a=%s" % (q(b64(user_agent(devid)), safe=""), q(b64(FIV + str(entry_id)), safe=""),
                                     q(login_proof(user, device_token()), safe=""))


def titles(reply):
    if reply["errCode"] == "1002":
        return []
    assert reply["errCode"] == "0", reply
    return [f["title"] for f in reply["data"]["files"]]


def one(box, sql, args=()):
    with box.db() as con:
        return con.execute(sql, args).fetchall()


# --- the day ------------------------------------------------------------------------------

def start_and_connect(box, node, window_display, sessions):
    box.start()
    node.wait_connections(sessions, timeout=30)
    assert node.frames_of("login", connection=sessions)[0]["usertag"] == USERTAG
    assert wait_until(lambda: box.log_text().count("Connected to node successfully") >= sessions, timeout=10)
    window = Window(window_display) if window_display else None
    if window:
        assert window.status_is(STARTED_GREEN), "the window does not say Started"
    return window


VARIANTS = {
    # The connection breaks in the middle of the video; the copy stays in the share space
    # while the video is in the trash.
    "break mid-body, plain trash": dict(cut=0.5, drop_session=False, trash="trashfile"),
    # Nothing of the body arrives before the break, and the node's control session drops while
    # the rest travels: the open tunnel carries on. The sharing trash removes the share copy.
    "break before the body, session drops, share-aware trash": dict(cut=0.0, drop_session=True,
                                                                    trash="trashfilev2"),
}


@pytest.mark.parametrize("variant", VARIANTS.values(), ids=VARIANTS.keys())
def test_a_phones_day(make_instance, cloud, pki, node, screen, variant):
    away_from_hour_end()
    env = {"ORVANELKT_CENTER_SERVICE": cloud.url, "ORVANELKT_CA_FILE": str(pki.cert),
           "ORVANELKT_REPORT_INTERVAL_MS": "300"}
    if screen:
        env.update({"QT_QPA_PLATFORM": "xcb", "DISPLAY": screen, "LANGUAGE": "en_US", "LC_ALL": "",
                    "LANG": "C.UTF-8"})
    box = make_instance(env_extra=env)
    assert not (box.bindir / "sn.ini").exists()

    # Morning: the program starts on a fresh data folder, registers and turns "Started".
    window = start_and_connect(box, node, screen, sessions=1)
    assert len(cloud.requests_for("registerdev")) == 1
    sn_file = (box.bindir / "sn.ini").read_bytes()
    identity_key = hashlib.md5(b"kqm.4v").hexdigest().encode()
    assert rc4(identity_key, sn_file).decode() == f"{USERTAG},{machine_id()}"

    # Pairing: the phone reads the SN off the QR image and computes its login.
    if have_tools("zbarimg"):
        assert wait_until(lambda: (box.bindir / "snqr.png").exists())
        scanned = subprocess.run(["zbarimg", "-q", "--raw", str(box.bindir / "snqr.png")],
                                 capture_output=True, text=True, check=True).stdout.strip()
        assert scanned == device_sn()
    assert cloud.wait_for("registerdev").form["sn"] == device_sn()

    relay = Relay(node)
    alice = TunnelPhone(relay, *ALICE)
    assert alice.post("/getstatus") == {"data": None, "errCode": "0", "errMessage": "sucess"}

    # The long connection, through a tunnel: the phone is online, from loopback ("Transparent").
    before = window.rows() if window else None

    async def come_online():
        async with long_connection(relay, *ALICE) as ws:
            pong = await ask(ws, {"action": "ping", "sn": device_sn()})
            assert (pong["action"], pong["content"], pong["version"]) == ("pong", device_sn(), "1.0.28")
            if window:
                await asyncio.sleep(2.5)  # one refresh of the window
                return window.terminal_row(before, await asyncio.to_thread(window.rows))
    row = asyncio.run(come_online())
    assert one(box, "SELECT username, uuid, model, clientip FROM devices") == \
        [("alice", "phone-alice", "Pixel 8", "127.0.0.1")]
    if window:
        assert row is not None and len(row) == 4, f"no terminal row of four columns: {row}"
        assert row[3][0] > 0.6 * CHART_WIDTH, "the address column is the last one"
        assert wait_until(lambda: window.terminal_row(before, window.rows()) is None, timeout=10, step=0.5), \
            "the phone stays listed after it left"

    # Folders: the phone's own and a top share folder for the family.
    made = alice.post("/createdir", {"parent": "Root/Videos", "dirname": "2024", "secret": "0"})
    assert made["errCode"] == "0", made
    family = alice.post("/createdir", {"parent": "Root/Share", "dirname": "Family", "secret": "0"})
    assert alice.post("/updateauthusers", {"fileid": family["data"]["lastid"], "authusers": "alice,bob"}) == \
        {"data": None, "errCode": "0", "errMessage": "sucess"}
    assert titles(alice.post("/getnasfilev2", {"parent": "Root/Videos", "secret": "0"})) == ["2024"]

    # The large video, resumably, with the connection breaking off in the middle.
    info = {"dstfname": "", "parent": "Root/Videos/2024", "ftype": "video", "avatar": "video.png", "secret": 0,
            "fsize": len(VIDEO), "title": "Holiday", "extname": ".mp4", "fkey": "k", "fiv": FIV, "sfver": "1.0"}
    first = alice.post("/uploadreqv2", {"fileinfo": json.dumps(info)})
    assert first["errCode"] == "0" and first["data"]["uploadsize"] == 0, first
    name, fid = first["data"]["fname"], int(first["data"]["fid"])
    body = part(VIDEO)
    head_len = len(part(b"")) - len(f"\r\n--{BOUNDARY}--\r\n")
    alice.upload(upload_headers(alice, name, fid), body, sent=head_len + int(variant["cut"] * len(VIDEO)))
    assert wait_until(lambda: one(box, "SELECT errcode FROM logger WHERE action = 'FileUploadProcess'") ==
                      [("1007",)], timeout=20), "the broken request did not end"
    again = alice.post("/uploadreqv2", {"fileinfo": json.dumps(dict(info, dstfname=name))})
    have = again["data"]["uploadsize"]
    assert again["data"]["fid"] == str(fid) and 0 <= have < len(VIDEO)
    if variant["cut"]:
        assert have > 0
    stored = box.bindir / hashlib.md5(b"alice").hexdigest() / name
    assert stored.read_bytes() == VIDEO[:have], "only bytes that were surely data are kept"
    pending = alice.post("/getnasfilev2", {"parent": "Root/Videos/2024", "secret": "0"})["data"]["files"]
    assert [(f["title"], f["delflag"]) for f in pending] == [("Holiday", "2")], "listed as upload pending"

    def drop_the_session():
        node.close_current()
        assert wait_until(lambda: "The node has closed the connection" in box.log_text(), timeout=10)
    done = alice.upload(upload_headers(alice, name, fid), part(VIDEO[have:]),
                        halfway=drop_the_session if variant["drop_session"] else None)
    assert done["errCode"] == "0", done
    assert sha(stored.read_bytes()) == sha(VIDEO)
    if variant["drop_session"]:
        # The window's refresh starts a new session; the window turns "Started" again.
        node.wait_connections(2, timeout=30)
        if window:
            assert window.status_is(STARTED_GREEN)

    # Listing (on the tunnel that outlived the session, in the second variant).
    listed = alice.post("/getnasfilev2", {"parent": "Root/Videos/2024", "secret": "0"})["data"]["files"]
    assert [(f["title"], f["fsize"], f["delflag"], f["ftype"]) for f in listed] == \
        [("Holiday", str(len(VIDEO)), "0", "video")]

    # Sharing into the family folder; the second user sees the copy and downloads it by link.
    shared = alice.post("/fileshare", {"parent": "Root/Share/Family/2024", "fileid": fid, "livetime": "7"})
    assert shared["errCode"] == "0", shared
    copy = shared["data"]["lastid"]
    bob = TunnelPhone(relay, *BOB)
    seen = bob.post("/getnasfilev2", {"parent": "Root/Share/Family/2024", "secret": "0"})["data"]["files"]
    assert [(f["id"], f["title"], f["source"], f["owner"]) for f in seen] == [(str(copy), "Holiday", "share", "alice")]
    assert one(box, "SELECT authusers FROM filebox WHERE title = '2024' AND parent = 'Root/Share/Family'") == \
        [("alice,bob",)]
    status, data = bob.get(share_link(copy, *BOB))
    assert status == 200 and sha(data) == sha(VIDEO)
    assert bob.last_headers["Content-Disposition"] == "attachment; filename=Holiday.mp4"
    assert one(box, "SELECT fid, username, devid FROM sharedown") == [(copy, "bob", "phone-bob")]

    # Trash and back, over the long connection.
    async def trash_and_recover():
        async with long_connection(relay, *ALICE) as ws:
            r = await ask(ws, {"action": variant["trash"], "actionid": "t", "content": {"fileid": fid}})
            assert r == {"action": "response", "actionid": "t", "content": 1, "status": 2}
            trash = await asyncio.to_thread(alice.post, "/gettrashfile", {"secret": "0"})
            assert titles(trash) == ["Holiday"]
            copy_kept = await asyncio.to_thread(bob.get, share_link(copy, *BOB))
            r = await ask(ws, {"action": "recoverfile", "content": {"fileid": fid}})
            assert r["status"] == 2
            return copy_kept
    copy_status, copy_body = asyncio.run(trash_and_recover())
    if variant["trash"] == "trashfilev2":
        assert copy_body == b'{"data":null,"errCode":"1002","errMessage":"file not found"}'
        assert one(box, "SELECT id FROM filebox WHERE id = ?", (copy,)) == []
    else:
        assert copy_status == 200 and sha(copy_body) == sha(VIDEO)
    assert titles(alice.post("/getnasfilev2", {"parent": "Root/Videos/2024", "secret": "0"})) == ["Holiday"]
    assert alice.post("/gettrashfile", {"secret": "0"})["errCode"] == "1002"

    # Notes and accounts, pushed on the long connection and fetched back.
    own_stats = {"contenttype": "video", "tnumber": "1", "tsize": str(len(VIDEO)), "username": "alice"}

    async def sync():
        async with long_connection(relay, *ALICE) as ws:
            # The pong carries the phone's storage statistics once the maintenance loop counted.
            for _ in range(60):
                if own_stats in (await ask(ws, {"action": "ping"}))["filedata"]:
                    break
                await asyncio.sleep(0.25)
            else:
                pytest.fail("the pong never carried the video's statistics")
            n = await ask(ws, {"action": "syncnote", "content": {
                "noteid": 1, "createtime": 10, "modifytime": 20, "secret": 0, "title": "Packing", "sfver": "1",
                "content": "tent, stove"}})
            a = await ask(ws, {"action": "syncaccount", "content": {
                "accountid": 2, "tags": "acc-1", "createtime": 30, "modifytime": 40, "secret": 0, "title": "bank",
                "sfver": "1", "username": "me", "password": b64("pw"), "url": "https://bank", "bz": ""}})
            return n, a
    note_reply, account_reply = asyncio.run(sync())
    assert (note_reply["action"], note_reply["status"]) == ("sysncnote", 2)
    assert account_reply["content"] == {"accountid": 2, "tags": "acc-1", "synctime": 30}  # its createtime
    tags = note_reply["content"]["tags"]
    notes = alice.post("/getnotes", {"lasttime": "0"})["data"]["notes"]
    assert [(n["title"], n["tags"]) for n in notes] == [("Packing", tags)]
    assert [a["title"] for a in alice.post("/getaccounts", {"lasttime": "0"})["data"]["accounts"]] == ["bank"]

    # The report carries the tunnelled traffic; the storage figures show the video.
    def proxy_records():
        return {(r["username"], r["uuid"]): r for req in cloud.requests_for("uploadvelmstatus")
                for r in req.json["hourtj"] if r["network"] == "proxy"}
    def carried():
        records = proxy_records()
        alice_in, bob_out = records.get(("alice", "phone-alice")), records.get(("bob", "phone-bob"))
        return alice_in and bob_out and alice_in["rcvd"] >= len(VIDEO) and bob_out["sent"] >= len(VIDEO)
    assert wait_until(carried, timeout=20), proxy_records()
    records = proxy_records()
    assert {r["node"] for r in records.values()} == {"127.0.0.1"}

    def figures():
        return alice.post("/getuserdata")["data"]
    assert wait_until(lambda: figures()["usedisk"] == len(VIDEO), timeout=20), figures()
    assert figures()["totaldisk"] == BOX_SPACE
    expected_bar = round(CHART_WIDTH * len(VIDEO) / BOX_SPACE)
    if window:
        assert wait_until(lambda: abs(window.used_bar() - expected_bar) <= 3, timeout=10, step=0.5), \
            (window.used_bar(), expected_bar)

    # Evening: the program is ended and started again; everything is still there.
    alice.drop()
    bob.drop()
    sessions = node.connections
    assert box.stop() == 0
    window = start_and_connect(box, node, screen, sessions=sessions + 1)
    assert len(cloud.requests_for("registerdev")) == 1, "a registered box does not register again"
    relay = Relay(node)
    alice, bob = TunnelPhone(relay, *ALICE), TunnelPhone(relay, *BOB)
    listed = alice.post("/getnasfilev2", {"parent": "Root/Videos/2024", "secret": "0"})["data"]["files"]
    assert [(f["title"], f["fsize"]) for f in listed] == [("Holiday", str(len(VIDEO)))]
    status, data = alice.get(f"/fdown?fid={fid}")
    assert status == 200 and sha(data) == sha(VIDEO)
    if variant["trash"] == "trashfile":
        status, data = bob.get(share_link(copy, *BOB))
        assert status == 200 and sha(data) == sha(VIDEO)
    assert [n["tags"] for n in alice.post("/getnotes", {"lasttime": "0"})["data"]["notes"]] == [tags]
    assert wait_until(lambda: figures()["usedisk"] == len(VIDEO) and figures()["totaldisk"] == BOX_SPACE,
                      timeout=20), figures()
    if window:
        assert wait_until(lambda: abs(window.used_bar() - expected_bar) <= 3, timeout=10, step=0.5)
    alice.drop()
    bob.drop()
    assert box.stop() == 0
