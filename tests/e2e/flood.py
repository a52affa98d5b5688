"""Strangers' floods from many loopback addresses, run by processes of their own, and a phone
client whose every flight waits one round trip."""
import json
import multiprocessing
import re
import resource
import socket
import ssl
import time

PORT = 4430
FLOOD_ADDRESSES = [f"127.0.0.{i}" for i in range(2, 201)]  # 199 addresses
KEEP = 400  # connections each flood process keeps open at once


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def client_hello():
    """The first flight of a TLS client, to be replayed as is."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_context().wrap_bio(inc, out, server_hostname="127.0.0.1")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def _flood(kind, addresses, rate, seconds, counter):
    raise_file_limit()
    hello = client_hello() if kind == "hello" else b""
    ctx = client_context()
    kept = []
    sent = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        due = int((time.monotonic() - start) * rate)
        while sent < due and time.monotonic() - start < seconds:
            address = addresses[sent % len(addresses)]
            sent += 1
            raw = socket.socket()
            try:
                raw.bind((address, 0))
                if kind == "full":
                    raw.settimeout(0.5)
                    raw.connect(("127.0.0.1", PORT))
                    raw = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
                else:
                    raw.setblocking(False)
                    raw.connect_ex(("127.0.0.1", PORT))
                    if hello:
                        time.sleep(0)
                        try:
                            raw.send(hello)
                        except OSError:
                            pass
            except OSError:
                raw.close()
                continue
            kept.append(raw)
            if len(kept) > KEEP:
                kept.pop(0).close()
        time.sleep(0.002)
    with counter.get_lock():
        counter.value += sent
    for s in kept:
        s.close()


class Flood:
    """kind: "bare" (connects that send nothing), "hello" (a replayed ClientHello, then
    nothing), "full" (TLS done, no request). `rate` connections a second in all."""

    def __init__(self, kind, rate, seconds, addresses=FLOOD_ADDRESSES, processes=None):
        processes = processes or min(8, max(1, rate // 250))
        self.counter = multiprocessing.Value("l", 0)
        self.seconds = seconds
        self.procs = [multiprocessing.Process(
            target=_flood, args=(kind, addresses[i::processes], rate / processes, seconds, self.counter), daemon=True)
            for i in range(processes)]

    def __enter__(self):
        for p in self.procs:
            p.start()
        self.started = time.monotonic()
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.join(self.seconds + 30)
            if p.is_alive():
                p.kill()
        self.rate = self.counter.value / max(self.seconds, 0.001)


def _reply(obj, sock, inc, deadline):
    got = b""
    while True:
        try:
            got += obj.read(65536)
        except ssl.SSLWantReadError:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            data = sock.recv(65536)
            if not data:
                raise ConnectionError("closed")
            inc.write(data)
            continue
        head, sep, rest = got.partition(b"\r\n\r\n")
        if sep:
            m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
            if m and len(rest) >= int(m.group(1)):
                return head, rest[: int(m.group(1))]


def paced_request(rtt, path, headers, body=b"", source="127.0.0.1", within=2.0):
    """One request on a new connection whose client waits one round trip before each of its
    flights (connect, ClientHello, Finished with the request), as a phone on a slow link does.
    Gives the reply's JSON, or the failure as text."""
    deadline = time.monotonic() + within
    sock = socket.socket()
    try:
        time.sleep(rtt)  # the TCP handshake
        sock.bind((source, 0))
        sock.settimeout(within)
        sock.connect(("127.0.0.1", PORT))
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = client_context().wrap_bio(inc, out, server_hostname="127.0.0.1")
        while True:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                if out.pending:
                    sock.sendall(out.read())
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                data = sock.recv(65536)
                if not data:
                    raise ConnectionError("closed in the handshake")
                inc.write(data)
        time.sleep(rtt)  # the server's flight reaches us, ours reaches it
        lines = [f"POST {path} HTTP/1.1", "Host: 127.0.0.1:4430", f"Content-Length: {len(body)}",
                 "Content-Type: " + headers.pop("Content-Type", "application/x-www-form-urlencoded")]
        lines += [f"{k}: {v}" for k, v in headers.items()]
        obj.write(("\r\n".join(lines) + "\r\n\r\n").encode())
        sock.sendall(out.read())
        for i in range(0, len(body), 256 * 1024):
            obj.write(body[i:i + 256 * 1024])
            sock.sendall(out.read())
        _, reply = _reply(obj, sock, inc, deadline)
        if time.monotonic() > deadline:
            return "late"
        return json.loads(reply)
    except Exception as e:  # noqa: BLE001 - any failure to answer is what is counted
        return repr(e)
    finally:
        sock.close()
