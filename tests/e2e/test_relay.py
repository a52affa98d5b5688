"""The relay session and its tunnels against a fake cloud service and fake relay nodes."""
import hashlib
import http.client
import json
import ssl
import struct
import time

import pytest

from fakes.relay import NO_REPLY, FakeNode, frame, proxys_reply
from phone import device_token, login_proof, user_agent
from conftest import wait_until


def relay_env(cloud, pki):
    return {"ORVANELKT_CENTER_SERVICE": cloud.url, "ORVANELKT_CA_FILE": str(pki.cert)}


def start_with_nodes(make_instance, cloud, pki, nodes):
    cloud.set_reply("getproxy", proxys_reply([n.entry() for n in nodes]))
    return make_instance(env_extra=relay_env(cloud, pki)).start()


def phone_tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def phone_over(sock):
    """An HTTPS connection whose TCP stream is the node side of a tunnel."""
    ctx = phone_tls()
    conn = http.client.HTTPSConnection("127.0.0.1", 4430, context=ctx, timeout=30)
    conn.sock = ctx.wrap_socket(sock, server_hostname="127.0.0.1")
    return conn


def phone_headers(user="alice"):
    return {"User-Agent": user_agent("phone-relay"), "authuser": user, "authkey": login_proof(user)}


def test_login_frame_proof_and_heartbeat(make_instance, cloud, pki):
    node = FakeNode(*pki.issue("node")).start()
    box = start_with_nodes(make_instance, cloud, pki, [node])
    try:
        login = node.wait_frame("login", timeout=30)
        assert (box.bindir / "sn.ini").exists(), "first run registers"
        assert set(login) == {"autime", "svrinfo", "type", "userkey", "usertag"}
        assert login["usertag"] == "fake-usertag-0001"
        status = json.loads(login["svrinfo"])
        assert set(status) == {"connects", "cpupercent", "inerip", "totaldisk", "totalmem", "usedisk", "usedmem"}
        assert status["inerip"] == "127.0.0.1"
        proof = hashlib.md5((device_token() + "|" + login["autime"]).encode()).hexdigest()
        assert login["userkey"] == proof
        wait_until(lambda: "Connected to node successfully" in box.log_text(), timeout=10)
        node.send({"action": "msgrcvd"})
        ping = node.wait_frame("ping", timeout=15)
        assert set(ping["content"]) == set(status)
    finally:
        box.stop()
        node.stop()


def test_probe_times_choose_the_fastest_node(make_instance, cloud, pki):
    cert = pki.issue("node")
    # Probe times on loopback jitter by a few milliseconds, so the nodes are well apart.
    slow = FakeNode(*cert, accept_delay=0.3).start()
    fast = FakeNode(*cert, accept_delay=0.05).start()
    tie = FakeNode(*cert, accept_delay=0.2).start()
    dead = {"hostname": "127.0.0.1", "port": "1"}
    cloud.set_reply("getproxy", proxys_reply([slow.entry(), dead, fast.entry(), tie.entry()]))
    box = make_instance(env_extra=relay_env(cloud, pki)).start()
    try:
        fast.wait_frame("login", timeout=30)
        assert slow.connections == 0 and tie.connections == 0
        assert "node is 127.0.0.1" in box.stdout_path.read_text()
    finally:
        box.stop()
        for n in (slow, fast, tie):
            n.stop()


@pytest.mark.parametrize("reply, logged", [
    ({"action": "nope"}, "Node authentication failed"),
    ([frame({"action": "logon"})[:3], frame({"action": "logon"})[3:]], "Invalid data, discarded."),
    (frame({"action": "logon"}) + frame({"action": "msgrcvd"}), "Invalid data, discarded."),
    (frame(b"not json"), "Invalid data, discarded."),
])
def test_bad_login_replies_end_the_session_and_it_reconnects(make_instance, cloud, pki, reply, logged):
    node = FakeNode(*pki.issue("node"), login_reply=reply).start()
    box = start_with_nodes(make_instance, cloud, pki, [node])
    try:
        assert wait_until(lambda: logged in box.log_text(), timeout=30)
        assert wait_until(lambda: "The node has closed the connection" in box.log_text(), timeout=10)
        node.wait_connections(2, timeout=30)  # the window's refresh starts a new session
    finally:
        box.stop()
        node.stop()


@pytest.mark.parametrize("login_reply, ends_within", [
    # No login reply: the login step gives up after 10 s, as the dial does.
    (NO_REPLY, 25),
    # Logged on, then silent: no acknowledgement, so the heartbeat ends it after 20 s.
    ({"action": "logon"}, 45),
])
def test_a_silent_node_is_left_and_the_next_node_used(make_instance, cloud, pki, login_reply, ends_within):
    cert = pki.issue("node")
    silent = FakeNode(*cert, login_reply=login_reply).start()
    healthy = FakeNode(*cert).start()
    box = start_with_nodes(make_instance, cloud, pki, [silent])
    try:
        silent.wait_frame("login", timeout=30)
        cloud.set_reply("getproxy", proxys_reply([healthy.entry()]))
        assert wait_until(lambda: "The node has closed the connection" in box.log_text(), timeout=ends_within)
        healthy.wait_frame("login", timeout=30)
        logons = 1 if login_reply is NO_REPLY else 2
        assert wait_until(lambda: box.log_text().count("Connected to node successfully") >= logons, timeout=10)
    finally:
        box.stop()
        silent.stop()
        healthy.stop()


def test_node_frames_split_joined_large_and_wrong(make_instance, cloud, pki):
    node = FakeNode(*pki.issue("node")).start()
    box = start_with_nodes(make_instance, cloud, pki, [node])
    try:
        node.wait_frame("login", timeout=30)
        assert wait_until(lambda: "Connected to node successfully" in box.log_text(), timeout=10)
        port, accepted = node.tunnel_port()
        # Two frames in one read: both handled in order.
        node.send(frame({"action": "msgrcvd"}) + frame({"action": "createtunnel", "content": f"a:{port}"}))
        accepted.get(timeout=15).close()
        # A 20,000-byte frame in three reads, then a tunnel order with a third field.
        big = frame({"action": "jsonerr", "pad": "x" * 19960})
        assert len(big) > 20000 - 100
        for piece in (big[:7000], big[7000:14000], big[14000:]):
            node.send(piece)
            time.sleep(0.2)
        node.send({"action": "createtunnel", "content": f"a:{port}:b"})
        accepted.get(timeout=15).close()
        node.send({"action": "createtunnel", "content": "8001"})
        assert wait_until(lambda: box.log_text().count("Invalid data, discarded.") >= 2, timeout=10)
        node.send({"action": "logon"})
        assert wait_until(lambda: "Wrong command." in box.log_text(), timeout=10)
        node.wait_connections(2, timeout=30)
    finally:
        box.stop()
        node.stop()


def test_bad_length_ends_the_session(make_instance, cloud, pki):
    node = FakeNode(*pki.issue("node")).start()
    box = start_with_nodes(make_instance, cloud, pki, [node])
    try:
        node.wait_frame("login", timeout=30)
        assert wait_until(lambda: "Connected to node successfully" in box.log_text(), timeout=10)
        # On a loaded machine the session may already have been replaced by a new one: send
        # on whichever control connection is current.
        for _ in range(3):
            seen = node.connections
            try:
                node.send(struct.pack(">I", 2))
                break
            except (OSError, ssl.SSLError):
                node.wait_connections(seen + 1, timeout=30)
                time.sleep(1)
        node.wait_connections(seen + 1, timeout=30)
    finally:
        box.stop()
        node.stop()


def test_phone_through_a_tunnel_and_the_session_dropping_mid_download(make_instance, cloud, pki):
    node = FakeNode(*pki.issue("node")).start()
    box = start_with_nodes(make_instance, cloud, pki, [node])
    try:
        node.wait_frame("login", timeout=30)
        assert wait_until(lambda: "Connected to node successfully" in box.log_text(), timeout=10)
        port, accepted = node.tunnel_port()
        node.send({"action": "createtunnel", "content": f"a:{port}"})
        conn = phone_over(accepted.get(timeout=15))
        conn.request("POST", "/getstatus", body=b"", headers=phone_headers())
        r = conn.getresponse()
        assert r.status == 200
        assert r.read() == b'{"data":null,"errCode":"0","errMessage":"sucess"}'
        # The session drops; the tunnel stays and carries the next request.
        node.close_current()
        assert wait_until(lambda: "The node has closed the connection" in box.log_text(), timeout=10)
        conn.request("POST", "/getstatus", body=b"", headers=phone_headers())
        assert conn.getresponse().read().endswith(b'"sucess"}')
        conn.close()

        def clientips():
            with box.db() as con:
                return con.execute("SELECT DISTINCT clientip FROM flowtj").fetchall()
        assert wait_until(lambda: clientips() != [], timeout=5)
        assert clientips() == [("127.0.0.1",)]
    finally:
        box.stop()
        node.stop()


def test_no_node_and_unreachable_node(make_instance, cloud, pki):
    box = make_instance(env_extra=relay_env(cloud, pki)).start()
    try:
        assert wait_until(lambda: "no node to use" in box.stdout_path.read_text(), timeout=30)
    finally:
        box.stop()


def lan_getstatus(timeout=5):
    """One "/getstatus" on a fresh connection, as a phone on the LAN opens it."""
    conn = http.client.HTTPSConnection("127.0.0.1", 4430, context=phone_tls(), timeout=timeout)
    try:
        conn.request("POST", "/getstatus", body=b"", headers=phone_headers())
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def test_a_flood_of_tunnel_orders_leaves_the_box_reachable(make_instance, cloud, pki):
    node = FakeNode(*pki.issue("node")).start()
    cloud.set_reply("getproxy", proxys_reply([node.entry()]))
    box = make_instance(env_extra=relay_env(cloud, pki))
    # The descriptors of a desktop session, which start-up may not raise.
    box.start(command=["prlimit", "--nofile=1024:1024", str(box.exe)])
    try:
        node.wait_frame("login", timeout=30)
        assert wait_until(lambda: "Connected to node successfully" in box.log_text(), timeout=10)
        # The node's side of every tunnel accepts and then holds it, saying nothing.
        port, accepted = node.tunnel_port()
        node.send(frame({"action": "createtunnel", "content": f"a:{port}"}) * 400 + frame({"action": "msgrcvd"}))
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            status, body = lan_getstatus()
            assert status == 200 and body.endswith(b'"sucess"}')
            time.sleep(0.2)
        held = accepted.qsize()
        assert 0 < held <= 64
        # The session goes on: an acknowledgement still keeps it, and the heartbeat still runs.
        pings = len(node.frames_of("ping", connection=1))
        node.send({"action": "msgrcvd"})
        node.wait_frame("ping", count=pings + 1, timeout=15, connection=1)
        assert box.log_text().count("createtunnel refused") == 1
    finally:
        box.stop()
        node.stop()
