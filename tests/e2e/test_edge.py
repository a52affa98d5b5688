"""The edge of the service against a hostile or careless peer: header shapes that the field
container cannot hold, a WebSocket frame in the same write as the upgrade, early replies to
clients that send their whole body before reading, and TCP keep-alive noticing a peer that
vanished without closing."""
import hashlib
import json
import os
import select
import socket
import ssl
import subprocess
import sys

import pytest

from conftest import Instance, need, need_tools, wait_until
from phone import Phone, login_proof, user_agent

ENVELOPE_OK = '{"data":null,"errCode":"0","errMessage":"sucess"}'
FORM_LIMIT = 10_485_760
BOUNDARY = "orvEdgeBoundary7c1e"


def tls_connect(host="127.0.0.1", timeout=30):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(socket.create_connection((host, 4430), timeout=timeout))


def login_headers(user="alice", devid="phone-1"):
    return {"User-Agent": user_agent(devid), "authuser": user, "authkey": login_proof(user)}


def request_bytes(method, target, headers, body=b"", extra=b""):
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1:4430"]
    lines += [f"{k}: {v}" for k, v in headers.items()]
    return ("\r\n".join(lines) + "\r\n").encode() + extra + b"\r\n" + body


def read_response(tls):
    """Status line and body of one reply with a Content-Length; ("", b"") when the connection
    closed before a whole reply."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = tls.recv(65536)
        if not got:
            return "", b""
        data += got
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        got = tls.recv(65536)
        if not got:
            return "", b""
        body += got
    return head.split(b"\r\n", 1)[0].decode(), body[:length]


def exchange(raw):
    with tls_connect() as tls:
        tls.sendall(raw)
        return read_response(tls)


def header_shape_cases():
    auth = login_headers()
    many = "".join(f"X-F{i:04d}: {'f' * 89}\r\n" for i in range(1100))
    assert len(f"X-F0000: {'f' * 89}\r\n") == 100
    trailer = b"0\r\nX-Pad: " + b"t" * 70_000 + b"\r\n\r\n"
    return [
        ("70,000-byte value", request_bytes("POST", "/getstatus", {**auth, "X-Pad": "v" * 70_000}),
         "HTTP/1.1 431 Request Header Fields Too Large", None),
        ("70,000-byte name", request_bytes("POST", "/getstatus", {**auth, "N" * 70_000: "v"}),
         "HTTP/1.1 431 Request Header Fields Too Large", None),
        ("1,100 fields of 100 bytes", request_bytes("POST", "/getstatus", auth, extra=many.encode()),
         "HTTP/1.1 200 OK", ENVELOPE_OK),
        ("long trailer field",
         request_bytes("POST", "/getnotes", {**auth, "Transfer-Encoding": "chunked",
                                             "Content-Type": "application/x-www-form-urlencoded"},
                       body=b"a\r\nlasttime=0\r\n" + trailer),
         "HTTP/1.1 431 Request Header Fields Too Large", None),
        ("70 KB target", request_bytes("POST", "/getstatus?pad=" + "p" * 70_000, auth),
         "HTTP/1.1 200 OK", ENVELOPE_OK),
    ]


def test_header_shapes_are_answered_and_the_service_goes_on(box):
    for name, raw, status, body in header_shape_cases():
        got_status, got_body = exchange(raw)
        assert got_status == status, name
        if body is not None:
            assert got_body.decode() == body, name
        assert Phone().post("/getstatus").text == ENVELOPE_OK, f"after {name}"
        assert box.proc.poll() is None, name


CHUNKED_BODY = b"5\r\nhello\r\n0\r\n\r\n"


@pytest.mark.parametrize("fields, accepted", [
    ({"Transfer-Encoding": "chunked"}, True),
    ({"Transfer-Encoding": "gzip, chunked"}, True),
    ({"Transfer-Encoding": "chunked,"}, True),
    ({"Transfer-Encoding": "chunked, gzip"}, False),
    ({"Transfer-Encoding": "gzip"}, False),
    ({"Transfer-Encoding": "gzip", "Content-Length": str(len(CHUNKED_BODY))}, False),
])
def test_a_body_whose_last_transfer_coding_is_not_chunked_is_refused(box, fields, accepted):
    # Its length cannot be known: read as no body, the body would be taken for the next request.
    first = request_bytes("POST", "/getstatus", {**login_headers(), **fields}, body=CHUNKED_BODY)
    second = request_bytes("POST", "/getstatus", login_headers())
    with tls_connect() as tls:
        tls.sendall(first + second)
        replies = [read_response(tls), read_response(tls)]
    if accepted:
        assert replies == [("HTTP/1.1 200 OK", ENVELOPE_OK.encode())] * 2
    else:
        assert replies == [("HTTP/1.1 400 Bad Request", b"400 Bad Request"), ("", b"")]


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    assert len(payload) < 126
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + \
        bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_frame(tls, pending):
    """One server frame (unmasked) as (opcode, payload, rest of the bytes)."""
    def need(n):
        nonlocal pending
        while len(pending) < n:
            got = tls.recv(65536)
            assert got, "connection closed before a whole frame"
            pending += got
    need(2)
    opcode, length, at = pending[0] & 0x0F, pending[1] & 0x7F, 2
    if length == 126:
        need(4)
        length, at = int.from_bytes(pending[2:4], "big"), 4
    elif length == 127:
        need(10)
        length, at = int.from_bytes(pending[2:10], "big"), 10
    need(at + length)
    return opcode, pending[at:at + length], pending[at + length:]


def longconnect(host="127.0.0.1", sn="one-write", one_write=True):
    """Opens a long connection and sends a ping, in the upgrade request's write or after the
    upgrade reply; gives the socket and the pong."""
    upgrade = request_bytes("GET", "/longconnect", {
        **login_headers(), "Upgrade": "websocket", "Connection": "Upgrade",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13"})
    ping = masked_frame(1, json.dumps({"action": "ping", "sn": sn}).encode())
    tls = tls_connect(host)
    tls.sendall(upgrade + ping if one_write else upgrade)
    data = b""
    while b"\r\n\r\n" not in data:
        got = tls.recv(65536)
        assert got, "closed before the upgrade reply"
        data += got
    head, rest = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 101 "), head
    if not one_write:
        tls.sendall(ping)
    opcode, payload, _ = read_frame(tls, rest)
    assert opcode == 1
    return tls, json.loads(payload)


def test_frame_sent_with_the_upgrade_is_answered(box):
    tls, pong = longconnect()
    with tls:
        assert pong["action"] == "pong" and pong["content"] == "one-write"


def multipart(parts, boundary=BOUNDARY):
    out = b""
    for head, data in parts:
        out += f"--{boundary}\r\n{head}\r\n\r\n".encode() + data + b"\r\n"
    return out + f"--{boundary}--\r\n".encode()


def big_body_with_text_first(text, total, boundary=BOUNDARY):
    """A multipart body of exactly `total` bytes: a small text field, then a file part that fills it."""
    def body(filler):
        return multipart([('Content-Disposition: form-data; name="note"', text),
                          ('Content-Disposition: form-data; name="file"; filename="big.bin"\r\n'
                           "Content-Type: application/octet-stream", b"z" * filler)], boundary)
    data = body(0)
    data = body(total - len(data))
    assert len(data) == total
    return data


def fileinfo():
    return json.dumps({"title": "Edge", "parent": "Root", "ftype": "doc", "avatar": "doc.png",
                       "fsize": 10, "secret": 0, "extname": ".txt"})


def test_early_replies_reach_clients_that_send_the_whole_body_first(box):
    # Python's requests writes the whole body before it reads anything.
    phone = Phone()
    body = big_body_with_text_first(b"hello-edge", FORM_LIMIT + 1)
    # The streamed upload stores the first part (here the text field) and answers at once.
    r = phone.post("/uploadfile", data=body, headers=phone.headers(
        fileinfo=fileinfo(), **{"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}))
    assert r.json()["errCode"] == "0", r.text
    with box.db() as con:
        (fname,), = con.execute("SELECT fname FROM filebox WHERE ftype = 'doc'").fetchall()
    user_dir = box.bindir / hashlib.md5(b"alice").hexdigest()
    assert (user_dir / fname).read_bytes() == b"hello-edge"
    # A quoted boundary is taken with its quotes and never found: refused before the body is read.
    r = phone.post("/uploadfile", data=body, headers=phone.headers(
        fileinfo=fileinfo(), **{"Content-Type": f'multipart/form-data; boundary="{BOUNDARY}"'}))
    assert r.json()["errCode"] == "1007", r.text
    assert Phone().post("/getstatus").text == ENVELOPE_OK


def server_side_connections(netns=None):
    """Established connections of local port 4430 from /proc/net/tcp and tcp6: (remote port,
    timer kind, timer ticks); kind 2 is the keep-alive timer."""
    out = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        command = ["cat", name] if netns is None else ["ip", "netns", "exec", netns, "cat", name]
        text = subprocess.run(command, capture_output=True, text=True).stdout
        for line in text.splitlines()[1:]:
            fields = line.split()
            local, remote, state, timer = fields[1], fields[2], fields[3], fields[5]
            if int(local.rsplit(":", 1)[1], 16) != 4430 or state != "01":
                continue
            kind, ticks = timer.split(":")
            out.append((int(remote.rsplit(":", 1)[1], 16), int(kind, 16), int(ticks, 16)))
    return out


def test_accepted_connections_probe_after_15_seconds_of_silence(box):
    with tls_connect() as tls:
        tls.sendall(request_bytes("POST", "/getstatus", login_headers()))
        assert read_response(tls)[1].decode() == ENVELOPE_OK
        def mine():
            return [c for c in server_side_connections() if c[0] == tls.getsockname()[1]]
        # Once the reply is acknowledged (until then the retransmission timer shows), the
        # keep-alive timer runs, due within 15 s (in 1/100 s) where the system's default would
        # wait two hours.
        assert wait_until(lambda: [c[1] for c in mine()] == [2], timeout=10), mine()
        _, _, ticks = mine()[0]
        assert 0 < ticks <= 1500, mine()


# The phone side of the vanished-peer test: one long connection with a ping answered, then
# silence while the connection stays open.
PHONE_SCRIPT = """
import sys, time
sys.path.insert(0, {here!r})
from test_edge import longconnect
tls, pong = longconnect({host!r}, "before", one_write=False)
print(pong["action"], flush=True)
time.sleep(600)
"""


def test_session_of_a_vanished_peer_ends(exe, tmp_path):
    need(os.geteuid() == 0, "network namespaces need root")
    need_tools("ip", "ss")
    tag = f"orv{os.getpid() % 100000}"
    box_ns, phone_ns = tag + "box", tag + "ph"
    box_if, phone_if = tag + "b", tag + "p"

    def run(*command, netns=None):
        prefix = [] if netns is None else ["ip", "netns", "exec", netns]
        subprocess.run(prefix + list(command), check=True, capture_output=True)

    def set_up(*command, netns=None):
        # Root may still be refused namespaces (a container, a user namespace, no veth driver):
        # the machine cannot run the test, which is no fault of the program.
        try:
            run(*command, netns=netns)
        except subprocess.CalledProcessError as e:
            need(False, f"network namespaces refused here: {' '.join(e.cmd)}: "
                        f"{e.stderr.decode(errors='replace').strip()}")

    inst = phone = None
    try:
        # The box and the phone in namespaces of their own, joined by a virtual cable.
        set_up("ip", "netns", "add", box_ns)
        set_up("ip", "netns", "add", phone_ns)
        set_up("ip", "link", "add", box_if, "netns", box_ns, "type", "veth", "peer", "name", phone_if,
               "netns", phone_ns)
        for ns, link, address in ((box_ns, box_if, "10.249.0.1/30"), (phone_ns, phone_if, "10.249.0.2/30")):
            set_up("ip", "addr", "add", address, "dev", link, netns=ns)
            set_up("ip", "link", "set", link, "up", netns=ns)
            set_up("ip", "link", "set", "lo", "up", netns=ns)
        # Two unanswered probes end a connection (the sysctl is the namespace's own).
        set_up("sh", "-c", "echo 2 > /proc/sys/net/ipv4/tcp_keepalive_probes", netns=box_ns)

        inst = Instance(exe, tmp_path / "box")
        inst.start(command=["ip", "netns", "exec", box_ns, str(inst.exe)], wait=False)
        assert wait_until(lambda: inst.proc.poll() is not None or "Database loaded successfully" in inst.log_text())
        assert inst.proc.poll() is None, inst.stderr_path.read_text()
        assert wait_until(lambda: b":4430" in subprocess.run(
            ["ip", "netns", "exec", box_ns, "ss", "-Htln"], capture_output=True).stdout)

        here = os.path.dirname(os.path.abspath(__file__))
        phone = subprocess.Popen(["ip", "netns", "exec", phone_ns, sys.executable, "-c",
                                  PHONE_SCRIPT.format(here=here, host="10.249.0.1")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=here)
        ready, _, _ = select.select([phone.stdout], [], [], 30)
        assert ready and phone.stdout.readline().strip() == b"pong", phone.stderr.read1().decode()
        # One session, its pong acknowledged, its keep-alive timer running.
        assert wait_until(lambda: [c[1] for c in server_side_connections(box_ns)] == [2], timeout=10), \
            server_side_connections(box_ns)

        # The phone leaves: its side of the cable goes down, nothing of it answers any more.
        run("ip", "link", "set", phone_if, "down", netns=phone_ns)
        # 15 s of silence and two probes 15 s apart; a minute and a half at most.
        assert wait_until(lambda: not server_side_connections(box_ns), timeout=90, step=1), \
            server_side_connections(box_ns)
        assert inst.proc.poll() is None
    finally:
        if phone is not None:
            phone.kill()
            phone.wait()
        if inst is not None and inst.proc is not None and inst.proc.poll() is None:
            inst.proc.kill()
            inst.proc.wait()
        for ns in (phone_ns, box_ns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
