"""The relay session and its tunnels against a fake cloud service and fake relay nodes."""
import concurrent.futures
import hashlib
import http.client
import json
import os
import re
import socket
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


def log_bytes(box):
    return sum(p.stat().st_size for p in box.log_dir.glob("orvanelkt_*.log"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_flood_of_invalid_frames_is_summed_up_in_the_log(make_instance, cloud, pki):
    """48 MiB of 6-byte frames that are no JSON: each is dropped and the session goes on, but
    the log holds the first few lines of each window and then one count."""
    node = FakeNode(*pki.issue("node")).start()
    cloud.set_reply("getproxy", proxys_reply([node.entry()]))
    box = make_instance(env_extra={**relay_env(cloud, pki), "ORVANELKT_LOG_REPEAT_WINDOW_MS": "2000"}).start()
    try:
        node.wait_frame("login", timeout=30)
        assert wait_until(lambda: "Connected to node successfully" in box.log_text(), timeout=10)
        before = log_bytes(box)
        cpu_before = cpu_seconds(box.proc.pid)
        bad = frame(b"no")
        per_mib = (1 << 20) // len(bad)
        piece = bad * per_mib
        frames = 0
        while frames * len(bad) < 48 << 20:
            # Acknowledged all along, so only the frames can end the session.
            node.send(piece + frame({"action": "msgrcvd"}))
            frames += per_mib
        node.send({"action": "msgrcvd"})
        pings = len(node.frames_of("ping", connection=1))
        node.wait_frame("ping", count=pings + 1, timeout=30, connection=1)
        print(f"flood of {frames} frames: {cpu_seconds(box.proc.pid) - cpu_before:.1f} s CPU")
        assert node.connections == 1, "the session went on"

        def summed():
            lines = box.log_text().splitlines()
            written = sum(1 for line in lines if line.endswith(" Invalid data, discarded."))
            counted = [re.search(r"(\d+) more lines of relay frame from node 127\.0\.0\.1:\d+ not written", line)
                       for line in lines]
            return written + sum(int(m.group(1)) for m in counted if m)
        # The last window's count comes once it has ended.
        assert wait_until(lambda: summed() == frames, timeout=10), summed()
        print(f"log grew by {log_bytes(box) - before} bytes")
        assert log_bytes(box) - before < 64 << 10
    finally:
        box.stop()
        node.stop()


STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def logged_on(box, node, sessions=1):
    node.wait_frame("login", count=sessions, timeout=30)
    assert wait_until(lambda: box.log_text().count("Connected to node successfully") >= sessions, timeout=10)


def stranger_over(sock):
    """A client without a valid login through a tunnel: TLS and one "/getstatus", answered
    "1003"; then it stays, idle."""
    conn = phone_over(sock)
    conn.request("POST", "/getstatus", body=b"",
                 headers={"User-Agent": user_agent("stranger"), "authuser": "alice", "authkey": "wrong"})
    assert b'"errCode":"1003"' in conn.getresponse().read()
    return conn


def phone_answered(conn):
    conn.request("POST", "/getstatus", body=b"", headers=phone_headers())
    return conn.getresponse().read().endswith(b'"sucess"}')


def test_idle_strangers_tunnels_never_keep_a_phone_out(make_instance, cloud, pki):
    node = FakeNode(*pki.issue("node")).start()
    box = start_with_nodes(make_instance, cloud, pki, [node])
    try:
        logged_on(box, node)
        stranger_port, strangers_accepted = node.tunnel_port()
        phone_port, phones_accepted = node.tunnel_port()

        def tunnel(port, accepted):
            node.send({"action": "createtunnel", "content": f"a:{port}"})
            return accepted.get(timeout=15)

        # Every place a stranger's, idle after one request without a login.
        strangers = [stranger_over(tunnel(stranger_port, strangers_accepted)) for _ in range(64)]
        # At each check a phone's new tunnel gets in, and a stranger fills the place again
        # after it.
        for _ in range(3):
            time.sleep(0.1)  # within the rate of new tunnels
            conn = phone_over(tunnel(phone_port, phones_accepted))
            assert phone_answered(conn)
            conn.close()
            strangers.append(stranger_over(tunnel(stranger_port, strangers_accepted)))
        # A tunnel with a login is never displaced, not even as the least active of all.
        kept = phone_over(tunnel(phone_port, phones_accepted))
        assert phone_answered(kept)
        live = []
        for conn in strangers:
            try:
                conn.request("POST", "/getstatus", body=b"", headers={"User-Agent": user_agent("stranger")})
                conn.getresponse().read()
                live.append(conn)
            except (OSError, http.client.HTTPException):
                conn.close()  # displaced before
        assert len(live) == 63
        for _ in range(8):
            time.sleep(0.1)
            live.append(stranger_over(tunnel(stranger_port, strangers_accepted)))
        assert phone_answered(kept)
        strangers = live
        for conn in strangers:
            conn.close()
        kept.close()
    finally:
        box.stop()
        node.stop()


def test_tunnel_ports_that_are_none_take_no_place_and_no_line_of_their_making(make_instance, cloud, pki):
    node = FakeNode(*pki.issue("node")).start()
    cloud.set_reply("getproxy", proxys_reply([node.entry()]))
    box = make_instance(env_extra={**relay_env(cloud, pki), "ORVANELKT_LOG_REPEAT_WINDOW_MS": "2000"}).start()
    try:
        logged_on(box, node)
        port, accepted = node.tunnel_port()
        bad = ["a:0", "a:65536", "a:-80", "a: 80", "a:80 ", "a:8o", "a:", "a:0x50", "a:+80", "a:" + "9" * 30,
               f"a:{port}\n2027/01/01 00:00:00 a line of the node's making",
               f"a:{port}\r\x1b[2J"]
        # One port text of about 16 MiB, as large as a frame may be, then the others.
        huge = frame({"action": "createtunnel", "content": "a:"})
        orders = [frame({"action": "createtunnel", "content": "a:" + "7" * ((16 << 20) - len(huge))})]
        assert len(orders[0]) == 16 << 20
        orders += [frame({"action": "createtunnel", "content": text}) for text in bad] * 10
        # None of them took a place or the rate: a tunnel ordered right after still opens.
        node.send(b"".join(orders) + frame({"action": "createtunnel", "content": f"a:{port}"}))
        accepted.get(timeout=15).close()
        assert accepted.qsize() == 0, "nothing else was dialled"

        def invalid():
            lines = box.log_text().splitlines()
            written = sum(1 for line in lines if line.endswith(" Invalid data, discarded."))
            counted = [re.search(r"(\d+) more lines of relay frame from node [^ ]+ not written", line) for line in lines]
            return written + sum(int(m.group(1)) for m in counted if m)
        assert wait_until(lambda: invalid() == len(orders), timeout=15), invalid()
        # The next session's lines are written.
        node.close_current()
        logged_on(box, node, sessions=2)
        text = box.log_text()
        for line in ("The node has closed the connection", "Reconnect node", "strat to connect node..."):
            assert line in text
        assert all(STAMP.match(line) for line in text.splitlines()), "every line has its time stamp"
        assert "of the node's making" not in text
        assert log_bytes(box) < 64 << 10
    finally:
        box.stop()
        node.stop()


def test_a_relay_node_adds_at_most_64_kib_of_log_a_minute(make_instance, cloud, pki):
    """A flood of varied frames for a few seconds, sessions ended and begun again among them:
    the log grows by less than a minute's bound."""
    node = FakeNode(*pki.issue("node")).start()
    box = start_with_nodes(make_instance, cloud, pki, [node])
    try:
        logged_on(box, node)
        before = log_bytes(box)
        started = time.monotonic()
        closed_port = node.tunnel_port()[0]
        node._tunnel_listeners[-1].close()  # a port that refuses: every dial fails
        big = "x" * (3 << 20)
        varied = [frame(b"no json"), frame({"action": "jsonerr", "content": big}),
                  frame({"action": "createtunnel", "content": "a:" + big}),
                  frame({"action": "createtunnel", "content": f"a:{closed_port}:{big}"}),
                  frame({"action": "createtunnel", "content": f"{big}:{closed_port}"}),
                  frame({"action": "msgrcvd", "content": big})]
        sessions = 1
        while time.monotonic() - started < 8:
            try:
                node.send(b"".join(varied * 2))
                # An order the node does not know ends the session; the window starts the next.
                node.send({"action": big[:1 << 20]})
            except (OSError, ssl.SSLError, AttributeError):
                pass
            sessions += 1
            try:
                node.wait_frame("login", count=sessions, timeout=30)
            except AssertionError:
                sessions -= 1
        assert sessions >= 3
        grown = log_bytes(box) - before
        print(f"{sessions} sessions in {time.monotonic() - started:.1f} s: the log grew by {grown} bytes")
        assert time.monotonic() - started < 60
        assert grown <= 64 << 10
    finally:
        box.stop()
        node.stop()


def open_and_drop_long_connection(source):
    raw = socket.create_connection(("127.0.0.1", 4430), timeout=15, source_address=(source, 0))
    with phone_tls().wrap_socket(raw, server_hostname="127.0.0.1") as tls:
        tls.sendall(("GET /longconnect HTTP/1.1\r\nHost: 127.0.0.1:4430\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n" +
                     "".join(f"{k}: {v}\r\n" for k, v in phone_headers().items()) + "\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            piece = tls.recv(4096)
            assert piece, "the upgrade was answered"
            head += piece
        assert head.startswith(b"HTTP/1.1 101")


def test_long_connections_of_many_addresses_never_fold_the_relays_lines(make_instance, cloud, pki):
    node = FakeNode(*pki.issue("node")).start()
    box = start_with_nodes(make_instance, cloud, pki, [node])
    try:
        logged_on(box, node)
        # 1,100 long connections from 1,100 addresses, opened and dropped: more kinds and
        # peers than the log counts apart.
        sources = [f"127.1.{i // 200}.{1 + i % 200}" for i in range(1100)]
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(open_and_drop_long_connection, sources))
        assert wait_until(lambda: box.log_text().count("\n") > 1024, timeout=20)
        node.close_current()
        logged_on(box, node, sessions=2)
        text = box.log_text()
        for line in ("The node has closed the connection", "Reconnect node"):
            assert line in text
        assert text.count("strat to connect node...") == 2
    finally:
        box.stop()
        node.stop()
