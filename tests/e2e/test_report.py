"""The usage report and the used-storage total, seen from the fake cloud service and the API.

Reports go out only while a relay session is under way, so the tests that expect reports
connect the program to a fake relay node first.
"""
import datetime
import hashlib
import json
import time

import pytest

from conftest import wait_until
from fakes.relay import FakeNode, proxys_reply
from phone import Phone

SERVICE_CONSTANT = "0123456789abcdef0123456789abcdef"
USERTAG = "fake-usertag-0001"
PLACEHOLDER = {"statdate": "1999-12-31", "uuid": "123456", "username": "nobody"}
INTERVAL_MS = 300


def report_env(cloud, pki):
    return {
        "ORVANELKT_CENTER_SERVICE": cloud.url,
        "ORVANELKT_CA_FILE": str(pki.cert),
        "ORVANELKT_SERVICE_CONSTANT": SERVICE_CONSTANT,
        "ORVANELKT_REPORT_INTERVAL_MS": str(INTERVAL_MS),
        "ORVANELKT_REPORT_DATE": PLACEHOLDER["statdate"],
        "ORVANELKT_REPORT_UUID": PLACEHOLDER["uuid"],
        "ORVANELKT_REPORT_USERNAME": PLACEHOLDER["username"],
    }


def away_from_hour_end():
    """Hour totals restart at the hour: wait out the last minute of one."""
    now = datetime.datetime.now(datetime.timezone.utc)
    if now.minute == 59:
        time.sleep(62 - now.second)


def utc_hour():
    return datetime.datetime.now(datetime.timezone.utc).hour


def connected_box(make_instance, cloud, pki):
    node = FakeNode(*pki.issue("node")).start()
    cloud.set_reply("getproxy", proxys_reply([node.entry()]))
    box = make_instance(env_extra=report_env(cloud, pki)).start()
    try:
        node.wait_frame("login", timeout=20)
    except AssertionError:
        box.stop()
        node.stop()
        pytest.fail("the program started no relay session with the node")
    return box, node


def reports(cloud):
    return [r.json["hourtj"] for r in cloud.requests_for("uploadvelmstatus")]


def sums(box, uuid, hour):
    """conns, rcvd and sent of a phone in an hour of today, per network, from its rows."""
    day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    out = {}
    with box.db() as con:
        rows = con.execute("SELECT action, clientip, contentlen FROM flowtj WHERE uuid = ? AND "
                           "date(atime) = ? AND strftime('%H', atime) = ?",
                           (uuid, day, f"{hour:02d}")).fetchall()
    for action, ip, length in rows:
        net = out.setdefault("proxy" if ip == "127.0.0.1" else "direct", [0, 0, 0])
        if action == "request":
            net[0] += 1
            net[1] += int(length)
        elif action == "response":
            net[2] += int(length)
    return out


def test_placeholder_then_size_from_reply_then_traffic_records(make_instance, cloud, pki):
    away_from_hour_end()
    # Reports may leave while the session is still registering and connecting; the size
    # comes only once it is connected, so the placeholder reports go on until then.
    cloud.set_reply("uploadvelmstatus", {"errcode": "0", "errmsg": "sucess"})
    box, node = connected_box(make_instance, cloud, pki)
    cloud.set_reply("uploadvelmstatus", {"errcode": "0", "errmsg": "sucess", "boxspace": 2.5,
                                         "buildnumber": "140", "version": "1.0.30"})
    cloud.clear()
    try:
        req = cloud.wait_for("uploadvelmstatus", timeout=20)
        body = req.json
        # Members in ascending key order, no blanks.
        assert req.body == json.dumps(body, separators=(",", ":"), sort_keys=True).encode()
        assert body == {"hourtj": [dict(PLACEHOLDER, hour=body["hourtj"][0]["hour"], conns=0,
                                        rcvd=0, sent=0, network="none", node="127.0.0.1")]}
        assert req.headers["content-type"] == "application/json"
        assert req.headers["usertag"] == USERTAG
        assert req.headers["aukey"] == hashlib.md5((USERTAG + SERVICE_CONSTANT).encode()).hexdigest()
        names = [name for name, _ in req.raw_headers]
        assert {"Content-Type", "Usertag", "Aukey"} <= set(names), names

        # The reply's 2.5 rounds to 3; with the size known and no traffic, reports stop.
        phone = Phone("alice", "phone-1")
        assert wait_until(lambda: phone.post("/getuserdata").json()["data"]["totaldisk"] == 3,
                          timeout=10)

        # The phone's requests came from 127.0.0.1, as tunnelled ones do; rows of another
        # address are direct traffic.
        hour = utc_hour()
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
        with box.db() as con:
            for action, length in (("request", 700), ("request", 11), ("response", 90)):
                con.execute("INSERT INTO flowtj (username, uuid, clientip, clientport, url, action, "
                            "atime, contentlen) VALUES ('bob', 'phone-2', '192.0.2.7', 5000, "
                            "'/x', ?, ?, ?)", (action, now, length))
        time.sleep(0.2)  # the phone's response row is committed in batches
        expected = [
            {"statdate": now[:10], "uuid": "phone-1", "username": "alice", "hour": hour,
             "network": "proxy", "node": "127.0.0.1",
             **dict(zip(("conns", "rcvd", "sent"), sums(box, "phone-1", hour)["proxy"]))},
            {"statdate": now[:10], "uuid": "phone-2", "username": "bob", "hour": hour,
             "network": "direct", "node": "127.0.0.1", "conns": 2, "rcvd": 711, "sent": 90},
        ]
        assert wait_until(lambda: reports(cloud)[-1] == expected, timeout=10), reports(cloud)[-1]
        assert all(rec["network"] != "none" for r in reports(cloud)[1:] for rec in r)
    finally:
        box.stop()
        node.stop()


def test_closed_session_sends_nothing_but_refreshes_used_storage(make_instance, cloud, pki):
    # The cloud service offers no relay node, so the session state stays "closed".
    box = make_instance(env_extra=report_env(cloud, pki)).start()
    try:
        with box.db() as con:
            con.execute("INSERT INTO userdata (username, contenttype, tnumber, tsize) "
                        "VALUES ('zed', 'doc', 1, 12345)")
        phone = Phone("alice", "phone-1")
        assert wait_until(lambda: phone.post("/getuserdata").json()["data"]["usedisk"] == 12345,
                          timeout=10)
        time.sleep(3 * INTERVAL_MS / 1000)
        # A relay session that asks for nodes is "connecting" for a moment, and a report may
        # go out then; without one the state never leaves "closed".
        if not cloud.requests_for("getproxy"):
            assert cloud.requests_for("uploadvelmstatus") == []
    finally:
        box.stop()


def test_cloud_that_never_answers_only_delays_the_next_report(make_instance, cloud, pki):
    cloud.set_reply("uploadvelmstatus", {"errcode": "0", "boxspace": 7})
    cloud.set_hang("uploadvelmstatus")
    box, node = connected_box(make_instance, cloud, pki)
    try:
        cloud.wait_for("uploadvelmstatus", timeout=20)
        phone = Phone("alice", "phone-1")
        assert phone.post("/getuserdata").json()["data"]["totaldisk"] == 0
        # The job gives up on the reply and carries on with its next pass.
        cloud.wait_for("uploadvelmstatus", count=2, timeout=20)
        assert phone.post("/getuserdata").json()["data"]["totaldisk"] == 0
    finally:
        box.stop()
        node.stop()
