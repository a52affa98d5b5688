"""A fake of the vendor's cloud service: HTTPS on a loopback port, every request recorded, and
the reply of each call word ("registerdev", "getproxy", "uploadvelmstatus", "setspacesize")
chosen by the test.

In pytest:

    ca = TestCA(tmp_path / "pki")
    with FakeCloud(*ca.issue("cloud")) as cloud:
        env["ORVANELKT_CENTER_SERVICE"] = cloud.url
        env["ORVANELKT_CA_FILE"] = str(ca.cert)
        cloud.set_registerdev("no_data")
        ...
        req = cloud.wait_for("registerdev")
        assert req.form["sn"] == ...

As a program (for tests written in other languages):

    python3 cloud.py --pki DIR

prints "CA <root certificate>" and "PORT <port>", then one "REQUEST <json>" line per request
received (before it is answered). Lines on standard input change the replies:
"registerdev <mode> [usertag]", "reply <word> <json body>", "raw <word> <body text>" (sent
as it is, for bodies that are no valid JSON or too deep for Python's parser) or
"hang <word>"; each is acknowledged with "OK".
It serves until standard input closes or it receives SIGTERM.
"""
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from certs import TestCA  # noqa: E402
else:
    from .certs import TestCA  # noqa: E402

DEFAULT_USERTAG = "fake-usertag-0001"

# Seconds the "hang" mode keeps the caller waiting: longer than the program's 10-second limit.
HANG_SECONDS = 11.0


class Reply:
    """One reply: a JSON value (dict, list...) or raw bytes/text, after an optional delay."""

    def __init__(self, body, status=200, delay=0.0, content_type="application/json"):
        self.body = body
        self.status = status
        self.delay = delay
        self.content_type = content_type

    def payload(self):
        if isinstance(self.body, bytes):
            return self.body
        if isinstance(self.body, str):
            return self.body.encode()
        return json.dumps(self.body, separators=(",", ":"), sort_keys=True).encode()


def registerdev_reply(mode, usertag=DEFAULT_USERTAG):
    """The registration replies a test can choose, by name."""
    ok = {"data": {"usertag": usertag}, "errCode": "0", "errMessage": "sucess"}
    modes = {
        "success": Reply(ok),
        # Lower-case code member: the program looks for "errCode" only.
        "errcode_lower": Reply({"data": {"usertag": usertag}, "errcode": "0",
                                "errMessage": "sucess"}),
        # The code as the number 0 rather than the text "0".
        "number_zero": Reply({"data": {"usertag": usertag}, "errCode": 0,
                              "errMessage": "sucess"}),
        "no_data": Reply({"errCode": "0", "errMessage": "sucess"}),
        "data_null": Reply({"data": None, "errCode": "0", "errMessage": "sucess"}),
        "usertag_number": Reply({"data": {"usertag": 12345}, "errCode": "0",
                                 "errMessage": "sucess"}),
        "refused": Reply({"data": None, "errCode": "1001", "errMessage": "params is invalid"}),
        "not_json": Reply("<html>bad gateway</html>", status=502, content_type="text/html"),
        "hang": Reply(ok, delay=HANG_SECONDS),
    }
    if mode not in modes:
        raise ValueError(f"unknown registerdev mode {mode!r}; known: {sorted(modes)}")
    return modes[mode]


def default_replies():
    return {
        "registerdev": registerdev_reply("success"),
        "getproxy": Reply({"data": {"proxys": []}, "errCode": "0", "errMessage": "sucess"}),
        "uploadvelmstatus": Reply({"errcode": "0", "errmsg": "sucess"}),
        "setspacesize": Reply({"errCode": "0", "errMessage": "sucess"}),
    }


class Request:
    """One request as the fake received it."""

    def __init__(self, method, path, raw_headers, body, peer=None):
        self.method = method
        self.peer = peer  # (host, port) of the client's connection
        self.path = path
        self.word = urllib.parse.urlsplit(path).path.lstrip("/")
        self.raw_headers = raw_headers  # [(name as sent, value)] in order
        self.headers = {k.lower(): v for k, v in raw_headers}
        self.body = body
        self.time = time.monotonic()

    @property
    def form(self):
        """Form fields in the order sent, as a dict."""
        return dict(self.form_items)

    @property
    def form_items(self):
        return urllib.parse.parse_qsl(self.body.decode("utf-8", "replace"),
                                      keep_blank_values=True)

    @property
    def json(self):
        return json.loads(self.body)

    def to_dict(self):
        return {"method": self.method, "path": self.path, "word": self.word,
                "headers": [list(h) for h in self.raw_headers],
                "body": self.body.decode("utf-8", "replace"),
                "peer": list(self.peer) if self.peer else None}

    def __repr__(self):
        return f"Request({self.method} {self.path} {self.body[:80]!r})"


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, fake):
        self.fake = fake
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client that never
        # completes it holds up nobody else.
        try:
            request.settimeout(30)
            tls = self.fake.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.fake.tls_failures.append(repr(e))
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass  # a client that went away (time-out) is not a fault of the test


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps connections, for clients that reuse them

    def log_message(self, format, *args):
        pass

    def do_POST(self):
        self._serve()

    def do_GET(self):
        self._serve()

    def _serve(self):
        fake = self.server.fake
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        req = Request(self.command, self.path, list(self.headers.raw_items()), body,
                      self.client_address)
        reply = fake._record(req)
        if reply.delay > 0 and fake._stopping.wait(reply.delay):
            return
        payload = reply.payload()
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


class FakeCloud:
    """The fake cloud service; use as a context manager or call start() and stop()."""

    def __init__(self, certfile, keyfile, host="127.0.0.1", port=0, on_request=None):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(str(certfile), str(keyfile))
        self.host = host
        self._port = port
        self._lock = threading.Condition()
        self._replies = default_replies()
        self._stopping = threading.Event()
        self._on_request = on_request
        self.requests = []
        self.tls_failures = []
        self._server = None
        self._thread = None

    # --- life cycle
    def start(self):
        self._server = _Server((self.host, self._port), self)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        """The base address, as ORVANELKT_CENTER_SERVICE wants it (ends in "/")."""
        return f"https://{self.host}:{self.port}/"

    # --- replies
    def set_reply(self, word, reply):
        """reply: a Reply, or a JSON value / raw text sent with status 200."""
        with self._lock:
            self._replies[word] = reply if isinstance(reply, Reply) else Reply(reply)

    def set_registerdev(self, mode, usertag=DEFAULT_USERTAG):
        self.set_reply("registerdev", registerdev_reply(mode, usertag))

    def set_hang(self, word):
        """The word's current reply, held back longer than the program's time-out."""
        with self._lock:
            current = self._replies[word]
            self._replies[word] = Reply(current.body, current.status, HANG_SECONDS,
                                        current.content_type)

    # --- what was received
    def _record(self, req):
        with self._lock:
            self.requests.append(req)
            reply = self._replies.get(req.word) or Reply("404 page not found", status=404,
                                                          content_type="text/plain")
            self._lock.notify_all()
        if self._on_request is not None:
            self._on_request(req)
        return reply

    def requests_for(self, word):
        with self._lock:
            return [r for r in self.requests if r.word == word]

    def wait_for(self, word, count=1, timeout=30.0):
        """The count-th request for the word, waiting for it; AssertionError on time-out."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                got = [r for r in self.requests if r.word == word]
                if len(got) >= count:
                    return got[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no request #{count} for {word!r} within {timeout} s; "
                                         f"got {self.requests}")
                self._lock.wait(left)

    def clear(self):
        with self._lock:
            self.requests.clear()


def _main(argv):
    import argparse

    parser = argparse.ArgumentParser(description="fake cloud service")
    parser.add_argument("--pki", required=True, help="folder for the test root and certificate")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)

    ca = TestCA(args.pki)
    cert, key = ca.issue("cloud")
    out_lock = threading.Lock()

    def emit(line):
        with out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    fake = FakeCloud(cert, key, port=args.port,
                     on_request=lambda r: emit("REQUEST " + json.dumps(r.to_dict())))
    fake.start()
    # Ends at once: stopping the server from the handler could wait for the very thread that
    # the signal interrupted (a shutdown or an output line under way), and hang for good.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    emit(f"CA {ca.cert}")
    emit(f"PORT {fake.port}")
    for line in sys.stdin:
        parts = line.strip().split(" ", 2)
        try:
            if parts[0] == "registerdev" and len(parts) >= 2:
                fake.set_registerdev(parts[1], *(parts[2:3] or []))
            elif parts[0] == "reply" and len(parts) == 3:
                fake.set_reply(parts[1], json.loads(parts[2]))
            elif parts[0] == "raw" and len(parts) == 3:
                fake.set_reply(parts[1], parts[2])
            elif parts[0] == "hang" and len(parts) == 2 and parts[1] in fake._replies:
                fake.set_hang(parts[1])
            else:
                raise ValueError(f"unknown command {line.strip()!r}")
            emit("OK")
        except ValueError as e:
            emit(f"ERROR {e}")
    fake.stop()
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
